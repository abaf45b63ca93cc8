// The common base of every image object (Media, Raster, Track): size, kind, flags,
// name, parent link and named attachments, plus the virtual operations through which
// iterations, commands and plug-ins walk a tree without knowing the concrete class.
#pragma once

#include "pixmill/foundation/ErrorBoundary.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeObj.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

class AttachmentMap;
class ParamSet;
class PipeIter;

class PipeObj {
public:
    static constexpr size_t kNameRoom = 128; // wide characters, terminator included

    PipeObj& operator=(const PipeObj&) = delete;

    // The slot order below is shared with plug-ins; new operations go after the last.
    virtual ~PipeObj();
    virtual PipeObj* clone(int flags) const = 0;
    virtual void dump(std::wstring& text, unsigned flags, int indent) const;
    virtual PipeObj* selectNext(PipeIter* iter, PipeObj** maskOut, int depth);
    virtual void clearSelection(PipeIter* iter);
    virtual void endIteration(PipeIter* iter);
    virtual PipeObj* findDescendant(const wchar_t* path);
    virtual PipeObj* getChild(int index);
    virtual int getChildCount();
    virtual int countSelected(const wchar_t* level);
    virtual int replaceChild(PipeObj* old, PipeObj* replacement);
    virtual int removeChild(PipeObj* child);
    virtual int getOriginX();
    virtual int getOriginY();
    virtual int getWidth();
    virtual int getHeight();

    // Stores at most 127 characters; null stores the empty name.
    void setName(const wchar_t* text);

    int32_t width = 0;
    int32_t height = 0;
    uint16_t type = kPipeObjAny;
    uint16_t flags = 0;
    wchar_t name[kNameRoom] = {};
    PipeObj* parent = nullptr;            // not owning
    AttachmentMap* attachments = nullptr; // owned, null until the first attachment
    uint32_t reservedA = 0;
    uint64_t reservedB = 0;

protected:
    PipeObj(uint16_t objectType, int32_t objectWidth, int32_t objectHeight);
    // Copies everything but the parent; attachments are deep-copied.
    PipeObj(const PipeObj& other);
};

// Dump flags.
enum : unsigned {
    kDumpNoHeader = 0x1,
    kDumpNoChildren = 0x2,
    kDumpBrief = 0x8,
    kDumpPalette = 0x10,
};

// Appends one dump line: indent blanks, then the formatted text.
void DumpLine(std::wstring& text, int indent, const wchar_t* format, ...);

// A container copy's clone (flags 0) of one child, its parent set to the copy; null for a
// null source. A clone that fails leaves as Util::PipeException(1).
std::unique_ptr<PipeObj> PipeObjCloneChild(const PipeObj* source, PipeObj* parent);

ErrorCode DeletePipeObj(PipeObj* object);
// The owner of a pipe object that no container holds, in every layer (deleting a pipe
// object is its virtual destructor, as DeletePipeObj does).
using OwnedPipeObj = std::unique_ptr<PipeObj>;
ErrorCode PipeObjDisposeAndClear(PipeObj** holder);

// The root itself for type 0 or its own type, else the first object of that type in a
// parents-before-children walk; null when there is none.
PipeObj* PipeObjFindByType(PipeObj* root, int type);

// The text by which scripts name a live object in a "source" parameter.
std::wstring PipeObjSourceText(const PipeObj* object);

// The second object some commands work with: the live object that "source" names
// (borrowed), or the object that loading "name" gives (owned by the caller, *loaded set).
// A load that fails leaves the load command's message (naming the file by its virtual
// path and mount) in *message when one is given.
ErrorCode ObjectFromSourceOrName(PipeObj** out, ParamSet* params, bool* loaded, std::wstring* message = nullptr);

// How ObjectFromSourceOrName loads by name: runs the load command through the command
// registry on a copy of the parameters. Until a registry installs one, loading answers
// 17 "Command Not Found".
typedef ErrorCode (*PipeObjLoadFunction)(const ParamSet* params, PipeObj** out, std::wstring* message);
void PipeObjSetLoadFunction(PipeObjLoadFunction function);

// The work of the built-in "discard" command on its context's target holder:
// 21 when there is no target, else the target is deleted and the holder cleared.
ErrorCode PipeObjDiscard(PipeObj** target);
