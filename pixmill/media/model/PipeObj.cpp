/*
 * Holds the state shared by the objects of an image tree and gives the virtual operations the
 * behaviour of an object without children. Constructors enter each object in PipeObjRegistry and
 * the destructor takes it out, so an address given as text can be resolved by lookup. The
 * iteration operations hand over to the PipeIter functions, which do the walking. The free
 * functions dump, clone, search and delete objects, and ObjectFromSourceOrName obtains a command's
 * second object either from the registry or through the installed load function.
 */
#include "pixmill/media/model/PipeObj.h"

#include "pixmill/foundation/StringFormat.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PipeObjRegistry.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cwchar>

namespace {

// A "source" text is read up to this many characters.
constexpr size_t kSourceChars = 32;
// Texts this short, and addresses this low, cannot name an object.
constexpr size_t kSourceMinChars = 3;
constexpr uint64_t kLowestObjectAddress = 0x100000;

// The starting value of g_loadFunction, so the pointer is never null and can be called without a
// test.
ErrorCode LoadCommandNotBuilt(const ParamSet*, PipeObj**, std::wstring*) { return kErrCommandNotFound; }

std::atomic<PipeObjLoadFunction> g_loadFunction{LoadCommandNotBuilt};

void CopyName(wchar_t* target, const wchar_t* source)
{
    // The target must have kNameRoom places. One of them is kept for the terminator, so a source
    // of 200 characters is cut to 127.
    size_t length = source ? std::min(std::wcslen(source), PipeObj::kNameRoom - 1) : 0;
    if (length)
        std::wmemcpy(target, source, length);
    target[length] = L'\0';
}

} // namespace

PipeObj::PipeObj(uint16_t objectType, int32_t objectWidth, int32_t objectHeight)
    : width(objectWidth), height(objectHeight), type(objectType)
{
    PipeObjRegistry::add(this);
}

// The parent link stays null, because the copy does not yet belong to any container;
// PipeObjCloneChild sets it afterwards.
PipeObj::PipeObj(const PipeObj& other)
    : width(other.width), height(other.height), type(other.type), flags(other.flags), reservedA(other.reservedA),
      reservedB(other.reservedB)
{
    CopyName(name, other.name);
    if (other.attachments) {
        try {
            attachments = CopyAttachmentMap(*other.attachments).release();
        } catch (const std::bad_alloc&) {
            // Callers see running out of memory as the library's own exception with an error code,
            // not as bad_alloc.
            throw Util::PipeException(kErrInsufficientMemory);
        }
    }
    // Registration comes last because a constructor that throws never runs its destructor: an
    // entry made before the attachment copy would stay in the registry after the storage was gone.
    PipeObjRegistry::add(this);
}

PipeObj::~PipeObj()
{
    // Leaves the registry before anything is torn down, so a lookup cannot find the object while
    // its attachments are being deleted.
    PipeObjRegistry::remove(this);
    DeleteAttachmentMap(&attachments);
}

void PipeObj::setName(const wchar_t* text) { CopyName(name, text); }

void PipeObj::dump(std::wstring& text, unsigned dumpFlags, int indent) const
{
    if (!(dumpFlags & kDumpNoHeader))
        DumpLine(text, indent, L"Pipe PipeObj:\n");
    DumpLine(text, indent, L"  name:    %ls\n", name);
    // A brief dump ends after the name and therefore holds no addresses.
    if (dumpFlags & kDumpBrief)
        return;
    // Addresses are printed as sixteen upper-case hex digits, the form scripts read back.
    DumpLine(text, indent, L"  address: %016llX\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    DumpLine(text, indent, L"  parent:  %016llX\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(parent)));
    DumpLine(text, indent, L"  type   : %x\n", static_cast<unsigned>(type));
}

// The iteration step is the same for every class; an object without children (a Raster)
// simply gives nothing.
PipeObj* PipeObj::selectNext(PipeIter* iter, PipeObj** maskOut, int depth)
{
    return PipeIterSelectNext(this, iter, maskOut, depth);
}
void PipeObj::clearSelection(PipeIter* iter) { PipeIterClearSelection(iter); }
// Calls the virtual clearSelection, so a class that overrides only that one also gets its own
// version at the end of an iteration.
void PipeObj::endIteration(PipeIter* iter) { clearSelection(iter); }
PipeObj* PipeObj::findDescendant(const wchar_t*) { return nullptr; }
PipeObj* PipeObj::getChild(int) { return nullptr; }
int PipeObj::getChildCount() { return 0; }
int PipeObj::countSelected(const wchar_t* level) { return PipeIterCountSelected(this, level); }
int PipeObj::replaceChild(PipeObj*, PipeObj*) { return kErrObjectNotFound; }
int PipeObj::removeChild(PipeObj*) { return kErrObjectNotFound; }
int PipeObj::getOriginX() { return 0; }
int PipeObj::getOriginY() { return 0; }
int PipeObj::getWidth() { return width; }
int PipeObj::getHeight() { return height; }

void DumpLine(std::wstring& text, int indent, const wchar_t* format, ...)
{
    // A negative indent counts as 0; converted to size_t unchanged it would ask for a huge number
    // of blanks.
    text.append(static_cast<size_t>(std::max(indent, 0)), L' ');
    va_list args;
    va_start(args, format);
    WStringAppendFormatV(text, format, args);
    va_end(args);
}

std::unique_ptr<PipeObj> PipeObjCloneChild(const PipeObj* source, PipeObj* parent)
{
    if (!source)
        return nullptr;
    std::unique_ptr<PipeObj> copy(source->clone(0));
    // A clone that returns null is turned into an exception here, so a null result of this
    // function only ever means a null source.
    if (!copy)
        throw Util::PipeException(kErrInsufficientMemory);
    copy->parent = parent;
    return copy;
}

ErrorCode DeletePipeObj(PipeObj* object)
{
    delete object;
    return kErrNone;
}

ErrorCode PipeObjDisposeAndClear(PipeObj** holder)
{
    if (holder) {
        delete *holder;
        *holder = nullptr;
    }
    return kErrNone;
}

namespace {

// Parents before children, as an iteration with the include-root flag and no selection.
PipeObj* FindInChildren(PipeObj* object, int wanted)
{
    // The count is read once, so the tree must not change during the search.
    int count = object->getChildCount();
    for (int i = 0; i < count; ++i) {
        PipeObj* child = object->getChild(i);
        if (!child)
            continue;
        // The child is tested before its subtree, and that subtree is finished before the next
        // sibling. A match deep below child 0 therefore wins over child 1 itself.
        if (child->type == wanted)
            return child;
        if (PipeObj* found = FindInChildren(child, wanted))
            return found;
    }
    return nullptr;
}

} // namespace

PipeObj* PipeObjFindByType(PipeObj* root, int wanted)
{
    if (!root)
        return nullptr;
    if (wanted == kPipeObjAny || wanted == root->type)
        return root;
    return FindInChildren(root, wanted);
}

std::wstring PipeObjSourceText(const PipeObj* object)
{
    wchar_t text[kSourceChars];
    // Sixteen digits and the terminator take 17 of the 32 places. The zero padding also keeps a
    // null pointer's text above the minimum length.
    std::swprintf(text, kSourceChars, L"%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
    return text;
}

namespace {

// The text is checked as an address would be, then only looked up among live objects:
// a number never becomes a pointer.
ErrorCode ObjectFromSourceText(const wchar_t* text, PipeObj** out)
{
    // Only the first 32 characters are examined; the rest of a longer text is ignored.
    std::wstring head(text, std::min(std::wcslen(text), kSourceChars));
    if (head.size() < kSourceMinChars)
        return kErrParameterBad;
    uint64_t address = std::wcstoull(head.c_str(), nullptr, 16);
    // Zero also results when the text does not start with a hex number, so "xyz" gives
    // kErrObjectNotFound and not kErrParameterBad.
    if (address == 0)
        return kErrObjectNotFound;
    // UINT64_MAX is what wcstoull returns on overflow. "FFFFF" is one below the lowest address and
    // is refused here, while "100000" goes on to the lookup.
    if (address < kLowestObjectAddress || address == UINT64_MAX)
        return kErrParameterBad;
    PipeObj* object = PipeObjRegistry::find(address);
    if (!object)
        return kErrParameterBad;
    *out = object;
    return kErrNone;
}

} // namespace

ErrorCode ObjectFromSourceOrName(PipeObj** out, ParamSet* params, bool* loaded, std::wstring* message)
{
    if (!out || !loaded)
        return kErrParameterBad;
    *out = nullptr;
    *loaded = false;
    const wchar_t* text = nullptr;
    // A "source" parameter decides alone: when it names no live object, its error is returned and
    // "name" is not tried.
    if (ParamSetFindText(params, L"source", &text))
        return ObjectFromSourceText(text, out);
    if (!ParamSetFindText(params, L"name", &text))
        return kErrParameterMissing;
    *loaded = true;
    // The loaded flag is already set when the load runs, so it is also true after a failed load;
    // the returned code tells the two apart.
    return g_loadFunction.load()(params, out, message);
}

void PipeObjSetLoadFunction(PipeObjLoadFunction function)
{
    // Null puts the default back, which keeps the stored pointer callable.
    g_loadFunction.store(function ? function : LoadCommandNotBuilt);
}

ErrorCode PipeObjDiscard(PipeObj** target)
{
    if (!target || !*target)
        return kErrNoMedia;
    return PipeObjDisposeAndClear(target);
}
