// The metadata readers' fuzz targets: the engine's suites started once, and one read under
// the loader rules (a document only on success, a message with -1, no escaped exception).
#pragma once

#include "fuzz/FuzzInput.h"

#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <cstddef>
#include <cstdint>

namespace fuzz {

inline void StartMetadataHost()
{
    static const bool started = [] {
        InitMediaModel();
        InitPipe();
        oxsdk::AdoptScriptHost(InitSuites());
        return oxsdk::Host() != nullptr;
    }();
    Check(started, "the host object is there");
}

template <class Reader>
void ReadMetadataOnce(Reader reader, const uint8_t* data, size_t size)
{
    Util::MemStream stream(data, size);
    XmlDocument* doc = nullptr;
    wchar_t* error = nullptr;
    const int code = reader(stream, &doc, &error);
    Check(code == 0 || doc == nullptr, "no document from a failed read");
    Check(code != -1 || (error && *error), "an exception's result carries its message");
    Check(code != int(kErrUnknownException), "no unexpected exception");
    oxsdk::FreeHostMemory(error);
    if (doc)
        oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>()->Destroy(doc);
}

} // namespace fuzz
