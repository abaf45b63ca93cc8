// The suites the media layer builds into the engine. Each record is constant data defined
// once, in the file named after the suite (UtilSuite.cpp holds "Util"); the media start
// hands them to the suite registry in the registry's order.
#pragma once

#include "pixmill/foundation/ErrorBoundary.h"

#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/OxSDK_FileSuites.h"
#include "sdk/OxSDK_MediaSuites.h"
#include "sdk/OxSDK_PipelineSuites.h"
#include "sdk/OxSDK_ServiceSuites.h"

#include <cstring>
#include <vector>

const OxSDK_UtilSuite& UtilSuite();
const OxSDK_LogSuite& LogSuite();
const OxSDK_PropertiesSuite& PropertiesSuite();
const OxSDK_ModulesSuite& ModulesSuite();
const OxSDK_PipeCmdSuite& PipeCmdSuite();
const OxSDK_PipeSuite& PipeSuite();
const OxSDK_PipeContextSuite& PipeContextSuite();
const OxSDK_PipeObjSuite& PipeObjSuite();
const OxSDK_MediaSuite& MediaSuite();
const OxSDK_TrackSuite& TrackSuite();
const OxSDK_RasterSuite& RasterSuite();
const OxSDK_PixelFillSuite& PixelFillSuite();
const OxSDK_PipeIterSuite& PipeIterSuite();
const OxSDK_ImagePalSuite& ImagePalSuite();
const OxSDK_FXFSuite& FXFSuite();
const OxSDK_PackbitsSuite& PackbitsSuite();
const OxSDK_PiffSuite& PiffSuite();
const OxSDK_FileSysSuite& FileSysSuite();
const OxSDK_CacheSuite& CacheSuite();
const OxSDK_PixmillSuite& PixmillSuite();
const OxSDK_MetadataLoaderSuite& MetadataLoaderSuite();
const OxSDK_XMLMetadataDocSuite& XMLMetadataDocSuite();

// ---- Edge helpers the suites share ----------------------------------------------------

// A slot's pointer argument that must be there: a null one is 13 at the edge.
template <class T>
T& Require(T* pointer)
{
    if (!pointer)
        throw kErrParameterBad;
    return *pointer;
}

// Runs a media-model slot that answers nothing; whatever it throws stays here.
template <class Body>
void Swallow(Body&& body)
{
    Util::GuardValue(Util::kPipeEdge, 0, [&] {
        body();
        return 0;
    });
}

// A record handed in must announce at least the size the slot writes; it is then
// zero-filled and its size field set.
template <class Record>
Record& ExchangeRecord(Record* record)
{
    if (!record || record->size < sizeof(Record))
        throw kErrStructureTooSmall;
    std::memset(static_cast<void*>(record), 0, sizeof(Record));
    record->size = sizeof(Record);
    return *record;
}

// The PipeObj slots that the Media and Raster suites also offer.
int PipeObjDisposeSlot(PipeObj* object);
ErrorCode PipeObjCopySlot(PipeObj** destination, const PipeObj* source);

// ---- Hooks from the layers above ---------------------------------------------------------

// The placement table of PipeCmd slot 27 lives with the image operations, above the media
// layer; that layer hands its declarer over at its init. Until then the slot answers 29.
using PlacementDeclarer = int (*)(ParamSet* set);
void SetPlacementDeclarer(PlacementDeclarer declarer);

// The result cache of Cache slots 2 to 4 belongs to the request server, above the media
// layer; that layer hands its functions over at its init. Each answers a new host-heap
// text or null. Until then (or for a function left null) the slot answers null.
struct ResultCacheFunctions {
    wchar_t* (*getTagPath)(const wchar_t* requestUrl);
    wchar_t* (*getMediaPath)(const wchar_t* requestUrl);
    wchar_t* (*readTag)(const wchar_t* tagPath);
};
void SetResultCacheFunctions(const ResultCacheFunctions* functions);

// The cache handlers registered through the Cache suite, in list order.
std::vector<const CacheHandlerRecord*> CacheHandlerList();

// Raster slot 27 places rasters with the image operations' placement, above the media
// layer; that layer hands it over at its init. Until then the slot answers 29.
using RasterPlacer = ErrorCode (*)(Raster* target, Raster* source, Raster* mask, ParamSet* params);
void SetRasterPlacer(RasterPlacer placer);

// The handler registered for a server command (exact, case-sensitive name), or null; the
// request server's dispatcher asks here before its own commands.
ServerCommandHandler FindServerCommand(const wchar_t* command);
// The extension records in registration order.
size_t ExtensionRecordCount();
ExtensionRecord* ExtensionRecordAt(size_t index);
