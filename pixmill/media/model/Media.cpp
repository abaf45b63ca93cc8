/*
 * Keeps an ordered stack of Raster layers and finds them by index, name, wildcard or number.
 * Ownership sits in the unique_ptr array while a layer's parent points back at its Media, so
 * append, replace and remove change both together. A path lookup takes the part before the first
 * dot, tries it as a name and then as a number, and hands the rest to the object it found. The
 * free functions create a Media, wrap a single object into one, find a child and choose a raster
 * type for merging.
 */
#include "pixmill/media/model/Media.h"

#include "pixmill/foundation/CuPRegex.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/SelectionList.h"
#include "pixmill/media/model/Track.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

bool IsRaster(const PipeObj* object) { return object && object->type == kPipeObjRaster; }

// Growing here, before a layer is handed over, means the following emplace_back from a raw pointer
// cannot fail. A full array of 256 entries is reserved to at least 512.
void ReserveGrowth(std::vector<std::unique_ptr<PipeObj>>& layers)
{
    if (layers.size() == layers.capacity())
        layers.reserve(layers.capacity() + Media::kGrowth);
}

// A C integer literal as the path and name lookups read it (a leading 0 makes it octal);
// the value saturates instead of wrapping.
long ReadCLiteral(const char* text) { return std::strtol(text, nullptr, 0); }

bool OnlyOf(std::string_view text, std::string_view allowed)
{
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

enum class ColorFamily { None, Rgb, Cmyk };

ColorFamily FamilyOf(const Raster& raster)
{
    switch (raster.colorModel()) {
    case kColorModelRGB:
    case kColorModelGray:
        return ColorFamily::Rgb;
    case kColorModelCMYK:
        return ColorFamily::Cmyk;
    default:
        return ColorFamily::None;
    }
}

RasterType WorkingTypeOf(ColorFamily family)
{
    return family == ColorFamily::Cmyk ? kRasterTypeCMYKA40 : kRasterTypeRGBA32;
}

} // namespace

Media::Media(int32_t canvasWidth, int32_t canvasHeight) : PipeObj(kPipeObjMedia, canvasWidth, canvasHeight) {}

Media::Media(const Media& other) : PipeObj(other), reservedC(other.reservedC)
{
    // Reserving first keeps push_back from reallocating between clones. If a clone fails midway,
    // the layers copied so far are deleted along with layers_.
    try {
        layers_.reserve(std::max(other.layers_.capacity(), other.layers_.size()));
        for (const auto& source : other.layers_)
            layers_.push_back(PipeObjCloneChild(source.get(), this));
    } catch (const std::bad_alloc&) {
        throw Util::PipeException(kErrInsufficientMemory);
    }
}

Media::~Media() = default;

PipeObj* Media::clone(int) const { return new Media(*this); }

void Media::dump(std::wstring& text, unsigned dumpFlags, int indent) const
{
    if (!(dumpFlags & kDumpNoHeader))
        DumpLine(text, indent, L"Media PipeObj:\n");
    PipeObj::dump(text, dumpFlags | kDumpNoHeader, indent);
    if (!(dumpFlags & kDumpBrief))
        DumpLine(text, indent, L"  layers (%d):\n", layerCount());
    if (dumpFlags & kDumpNoChildren)
        return;
    for (const auto& layer : layers_)
        if (layer)
            layer->dump(text, dumpFlags, indent + 4);
}

PipeObj* Media::getChild(int index) { return layer(index); }

int Media::getChildCount() { return layerCount(); }

PipeObj* Media::layer(int index) const
{
    if (index < 0 || index >= layerCount())
        return nullptr;
    return layers_[static_cast<size_t>(index)].get();
}

int Media::indexOf(const PipeObj* object) const
{
    // Without this test a null argument would match an empty slot.
    if (!object)
        return -1;
    for (size_t i = 0; i < layers_.size(); ++i)
        if (layers_[i].get() == object)
            return static_cast<int>(i);
    return -1;
}

void Media::reserveLayers() { ReserveGrowth(layers_); }

int Media::appendLayer(PipeObj* raster)
{
    if (!IsRaster(raster))
        return kErrWrongObjectType;
    ReserveGrowth(layers_);
    layers_.emplace_back(raster);
    raster->parent = this;
    return kErrNone;
}

int Media::replaceChild(PipeObj* old, PipeObj* replacement)
{
    if (!IsRaster(replacement))
        return kErrWrongObjectType;
    const int index = indexOf(old);
    if (index < 0)
        return kErrObjectNotFound;
    // The slot must let go of old, because reset would delete an object that goes back to the
    // caller. Passing one object as both arguments works, since its parent is set again last.
    layers_[static_cast<size_t>(index)].release();
    old->parent = nullptr;
    layers_[static_cast<size_t>(index)].reset(replacement);
    replacement->parent = this;
    return kErrNone;
}

int Media::removeChild(PipeObj* child)
{
    const int index = indexOf(child);
    if (index < 0)
        return kErrObjectNotFound;
    // Released first because erase destroys the slot and would delete the child. Later layers move
    // down by one index.
    layers_[static_cast<size_t>(index)].release();
    child->parent = nullptr;
    layers_.erase(layers_.begin() + index);
    return kErrNone;
}

PipeObj* Media::layerAtName(const std::string& head)
{
    // Only an asterisk turns the text into a pattern; anything else is compared whole, ignoring
    // case. Either way the lowest matching index wins.
    if (head.find('*') != std::string::npos) {
        CuPRegex pattern;
        pattern.Compile(WildcardRegex(head).c_str());
        for (const auto& layer : layers_)
            if (layer && !pattern.Match(CuWideToUtf8String(layer->name), 0).empty())
                return layer.get();
        return nullptr;
    }
    for (const auto& layer : layers_)
        if (layer && strcasecmp(CuWideToUtf8String(layer->name).c_str(), head.c_str()) == 0)
            return layer.get();
    return nullptr;
}

PipeObj* Media::layerAtNumber(const std::string& head)
{
    // Counted from 1: "3" is index 2, and "010" is octal 8, hence index 7. A huge number saturates
    // and then fails the range test.
    if (OnlyOf(head, "0123456789")) {
        const long number = ReadCLiteral(head.c_str());
        return number >= 1 && number <= layerCount() ? layer(static_cast<int>(number - 1)) : nullptr;
    }
    if (!OnlyOf(head, "0123456789-,"))
        return nullptr;
    // Only the first item of a list counts, so "2-4,7" is looked up as "2-4".
    const std::string item = head.substr(0, head.find(','));
    const int64_t index = FirstSelectedIndex(layerCount(), std::wstring(item.begin(), item.end()));
    return index >= 0 ? layer(static_cast<int>(index)) : nullptr;
}

PipeObj* Media::findDescendant(const wchar_t* path)
{
    if (layers_.empty() || !path || !*path)
        return nullptr;
    const std::string text = CuWideToUtf8String(path);
    const size_t dot = text.find('.');
    const std::string head = text.substr(0, dot);
    if (head.empty())
        return nullptr;
    // Names go first, so a layer called "2" hides the second layer from a path starting with 2.
    PipeObj* hit = layerAtName(head);
    if (!hit)
        hit = layerAtNumber(head);
    // A trailing dot is ignored, so "2." gives the layer itself, while "2.mask" asks that layer
    // for "mask".
    if (!hit || dot == std::string::npos || dot + 1 == text.size())
        return hit;
    return hit->findDescendant(CuUtf8ToWideString(std::string_view(text).substr(dot + 1)).c_str());
}

ErrorCode MediaCreate(Media** out, int width, int height)
{
    if (!out)
        return kErrParameterBad;
    // *out must hold null or a Media the caller owns, as its old content is deleted; it stays null
    // if construction fails.
    delete *out;
    *out = nullptr;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        *out = new Media(width, height);
        return kErrNone;
    });
}

ErrorCode MediaAddLayer(PipeObj** media, PipeObj* layer)
{
    if (!media || !IsRaster(layer))
        return kErrWrongObjectType;
    PipeObj* held = *media;
    // A layer that already has an owner would end up deleted twice.
    if (layer == held || layer->parent)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        if (held && held->type == kPipeObjMedia)
            return static_cast<Media*>(held)->appendLayer(layer);
        if (held && !IsRaster(held))
            return kErrWrongObjectType;
        auto wrapper = std::make_unique<Media>(0, 0);
        // Everything that can fail happens before the held object changes hands.
        wrapper->reserveLayers();
        // The held object leaves its old container first, or two owners would delete it. It then
        // becomes index 0 with the new layer at index 1; both fit the reserved array.
        if (held && held->parent)
            held->parent->removeChild(held);
        if (held)
            wrapper->appendLayer(held);
        wrapper->appendLayer(layer);
        *media = wrapper.release();
        return kErrNone;
    });
}

int PipeObjFindChild(PipeObj* object, int type, const wchar_t* name)
{
    if (!object)
        return -1;
    if (object->type == kPipeObjMedia) {
        Media* media = static_cast<Media*>(object);
        for (int i = 0; i < media->layerCount(); ++i) {
            PipeObj* layer = media->layer(i);
            if (layer && (type == kPipeObjAny || layer->type == type) &&
                (!name || CuCompareNoCase(layer->name, name) == 0))
                return i;
        }
        if (!name)
            return -1;
        // No name matched, so the text is read as an index from 0, unlike the paths of
        // findDescendant, which count from 1. Reading stops at a dot, so "2.0" means index 2.
        const std::string digits = CuWideToUtf8String(name);
        if (!OnlyOf(digits, "0123456789."))
            return -1;
        const long number = ReadCLiteral(digits.c_str());
        return number >= 0 && number < media->layerCount() ? static_cast<int>(number) : -1;
    }
    if (object->type != type)
        return -1;
    // A single object acts as its own only child, index 0, found by its name or by a number that
    // reads as 0.
    if (!name || CuCompareNoCase(object->name, name) == 0)
        return 0;
    const std::string digits = CuWideToUtf8String(name);
    return OnlyOf(digits, "0123456789.") && ReadCLiteral(digits.c_str()) == 0 ? 0 : -1;
}

int MediaCheckColorModels(PipeObj* object, std::wstring* message)
{
    if (!object)
        return -1;
    PipeIterPtr iter(new PipeIter(object, nullptr, nullptr, 0, kPipeObjRaster));
    int result = -1;
    bool seenFirst = false;
    ColorFamily remembered = ColorFamily::None;
    PipeObj* found = nullptr;
    while (iter->next(&found, nullptr, nullptr) == kErrNone && found) {
        const Raster& raster = *static_cast<Raster*>(found);
        const ColorFamily family = FamilyOf(raster);
        // The first raster sets the result. A later one of another type but the same family widens
        // it to the working type: gray followed by RGB gives kRasterTypeRGBA32, and a CMYK raster
        // after that ends with -1.
        if (!seenFirst) {
            seenFirst = true;
            result = raster.rasterType;
            remembered = family;
            continue;
        }
        if (raster.rasterType == result || family == ColorFamily::None)
            continue;
        if (remembered == ColorFamily::None) {
            remembered = family;
        } else if (family == remembered) {
            result = WorkingTypeOf(family);
        } else {
            if (message)
                *message = L"Media contains elements in different colorspaces";
            return -1;
        }
    }
    return result;
}
