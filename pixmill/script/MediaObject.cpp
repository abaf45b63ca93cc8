/*
 * Gives scripts the Media class: a script object whose attached native data holds one image
 * object, be it a raster, a Media of layers or a Track of frames. A method that works on the image
 * converts its arguments, finds the native data through the current this variable and then acts on
 * the held object. That object belongs to the script Media, so layers and frames are handed out as
 * copies, and a copy is let go by its maker only after the receiver has taken it. When layers,
 * frames or pixels are replaced, the native size is reported to the script engine again.
 */
#include "pixmill/script/MediaObject.h"

#include "pixmill/script/objects/HttpResponse.h"

#include "pixmill/script/objects/ObjectData.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/imageops/TrackFrames.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/formats/FileFormatConfig.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/Track.h"
#include "pixmill/script/MediaPipeCmds.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

// ---- Small value helpers --------------------------------------------------------------

bool PutStringMember(jseContext cx, jseVariable object, const wchar_t* name, const std::wstring& value)
{
    // Makes the member as a string if it can and answers false otherwise, leaving the error report
    // to the caller, which knows what it was building.
    jseVariable member = jseMemberInternal(cx, object, name, jseTypeString, 0);
    if (!member)
        return false;
    // The length is passed along, so the text does not depend on a terminating zero.
    jsePutStringLength(cx, member, value.data(), value.size());
    jseDestroyVariable(cx, member);
    return true;
}

// The one text for a Media without a usable image, shared by the helpers that find nothing held
// and by the one that finds no raster.
const wchar_t* NoMediaText() { return CuGetErrorText(kErrNoMedia); }

// ---- The class's callbacks --------------------------------------------------------------

void FinalizeMedia(jseContext cx, jseVariable object) { ObjectData::Release<ScriptMediaData>(cx, object); }

// Converts a Media to a plain value when a script uses it as one. The hint picks the form: a
// number hint gives a number that is 0 for an empty Media, and every other hint gives the source
// text.
jseVariable MediaDefaultValue(jseContext cx, jseVariable object, int hint)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        ScriptMediaData* data = ObjectData::Get<ScriptMediaData>(cx, object);
        PipeObj* held = data ? data->heldObject : nullptr;
        if (hint == jseTypeNumber)
            return ScriptNumber(cx, static_cast<double>(reinterpret_cast<uintptr_t>(held)));
        // The text a "source" parameter takes: the live-object registry looks it up.
        return ScriptString(cx, PipeObjSourceText(held));
    });
}

// Only the finalizer and the default value are supplied. The finalizer releases the attached data,
// whose destructor deletes the held object, so an image lives no longer than its script object
// unless it is released first.
const jseObjectCallbacks kMediaCallbacks = {nullptr,       nullptr,           nullptr,           nullptr,
                                            FinalizeMedia, MediaDefaultValue, {nullptr, nullptr}};

// ---- Finding the object and what it holds ------------------------------------------------

struct This {
    // The object the method was called on. It need not be a Media, since a script can call a
    // method on another object; data is then null.
    jseVariable self = nullptr;
    // Borrowed from the script object and null when self is no Media or has no data attached, so
    // it is tested before use.
    ScriptMediaData* data = nullptr;
};

// Looks up the object afresh on each call and keeps nothing between calls, because script code
// that runs in between may change what is held.
This CurrentMedia(jseContext cx)
{
    This current;
    current.self = jseGetCurrentThisVariable(cx);
    current.data = ScriptMediaDataOf(cx, current.self);
    return current;
}

// Runs body(this, held object); "No media for function" when nothing is held.
template <class Body>
jseVariable WithHeld(jseContext cx, Body body)
{
    // For methods without arguments to convert. An object that is no Media and a Media that holds
    // nothing get the same report, so a body can rely on both data and held object being there.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        This current = CurrentMedia(cx);
        if (!current.data || !current.data->heldObject) {
            // The text goes through a %ls format, so a percent sign in it could not be taken for a
            // format code.
            ReportScriptError(cx, L"%ls", NoMediaText());
            return nullptr;
        }
        return body(current, current.data->heldObject);
    });
}

// Runs body(this, held object, values) with the values that read() takes from the
// arguments first: converting an argument may run script code (valueOf, toString, a
// getter) that replaces or empties the held object, so it is looked up only afterwards.
template <class Read, class Body>
jseVariable WithHeldAfter(jseContext cx, Read read, Body body)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The values live until the body returns and are passed as an lvalue, so a body may take
        // them by reference, change them, or use a type that can only be moved.
        auto values = read();
        This current = CurrentMedia(cx);
        if (!current.data || !current.data->heldObject) {
            ReportScriptError(cx, L"%ls", NoMediaText());
            return nullptr;
        }
        return body(current, current.data->heldObject, values);
    });
}

// Runs body(first raster of the held object).
template <class Body>
jseVariable WithRaster(jseContext cx, Body body)
{
    // The search starts at the held object, so a Media with layers answers for the first raster
    // found in it. With no raster at all the report is the same as for an empty Media.
    return WithHeld(cx, [&](This&, PipeObj* held) -> jseVariable {
        auto* raster = static_cast<Raster*>(PipeObjFindByType(held, kPipeObjRaster));
        if (!raster) {
            ReportScriptError(cx, L"%ls", NoMediaText());
            return nullptr;
        }
        // Even a plain getter writes here: the iteration mark of the found raster is cleared
        // before the body sees it, while its other flags stay as they are.
        raster->flags &= static_cast<uint16_t>(~kPipeObjIterationMark);
        return body(*raster);
    });
}

// The layer an index addresses: a layer of a held Media, or the held object for index 0.
PipeObj* LayerAt(PipeObj* held, uint32_t index)
{
    // Layer numbers count from 0. In a Media with 3 layers, 0 to 2 are answered and 3 gives null.
    // The index is unsigned, so one comparison covers both ends of the range.
    if (held->type == kPipeObjMedia) {
        auto* media = static_cast<Media*>(held);
        return index < static_cast<uint32_t>(media->layerCount()) ? media->layer(static_cast<int>(index)) : nullptr;
    }
    return index == 0 ? held : nullptr;
}

// The frame a number from 1 addresses: a frame of a held Track, or the held object for 1.
PipeObj* FrameAt(PipeObj* held, uint32_t number)
{
    // Frame numbers count from 1, unlike layer numbers. In a Track of 5 frames, 1 reads entry 0
    // and 5 reads entry 4.
    if (held->type == kPipeObjTrack) {
        auto* track = static_cast<Track*>(held);
        // Zero is refused before the subtraction below, which would otherwise wrap around to a
        // huge unsigned number.
        if (number < 1 || number > static_cast<uint32_t>(track->frameCount()))
            return nullptr;
        const TrackFrame* frame = track->frameAt(static_cast<int>(number - 1));
        // A missing frame entry or one without an object gives null too, so callers report it just
        // like a number out of range.
        return frame ? frame->object.get() : nullptr;
    }
    return number == 1 ? held : nullptr;
}

// Looks at the object's own type only and does not descend into layers or frames. Null in gives
// null out, so a lookup can be passed straight through.
Raster* AsRaster(PipeObj* object)
{
    return object && object->type == kPipeObjRaster ? static_cast<Raster*>(object) : nullptr;
}

OwnedPipeObj CloneOf(const PipeObj* object)
{
    // A clone that comes back null is raised as out of memory, so whoever gets a result from here
    // has a real copy and need not test it.
    OwnedPipeObj copy(object->clone(0));
    if (!copy)
        throw Util::PipeException(kErrInsufficientMemory);
    return copy;
}

// A new Media holding a copy of a layer or frame, with the held object's colour profile.
jseVariable NewMediaFromPart(jseContext cx, PipeObj* held, PipeObj* part)
{
    // The part is copied because the held object goes on owning the original; without the copy two
    // script objects would delete the same image.
    OwnedPipeObj copy = CloneOf(part);
    // A layer or frame gets the colour profile from the object around it. When the part is the
    // held object itself, the clone was made from the profile's own carrier, so nothing is added.
    if (copy.get() != nullptr && part != held)
        CopyColorProfileAttachment(&copy->attachments, held->attachments);
    jseVariable made = nullptr;
    // If the new Media cannot be made, the copy still belongs to its owner here and is deleted on
    // return.
    if (!NewScriptMediaObject(cx, copy.get(), &made)) {
        jseLibSetErrorFlag(cx);
        return nullptr;
    }
    // The new Media owns the copy from here on; leaving it with the local owner as well would
    // delete it twice.
    copy.release();
    return made;
}

// Replaces the held object by replacement (the held object itself is the addressed part):
// its parent, when it has one, takes the copy first. Answers 0 or the parent's code.
int ReplaceHeld(jseContext cx, This& current, OwnedPipeObj replacement)
{
    // Used when the addressed part is the whole held object, such as layer 0 of a plain raster. On
    // a refusal by the parent the Media keeps what it held and the replacement is deleted with its
    // owner.
    PipeObj* held = current.data->heldObject;
    if (held->parent) {
        // The parent must swap its child before the old object is deleted below, or it would be
        // left pointing at freed memory.
        int code = held->parent->replaceChild(held, replacement.get());
        if (code != kErrNone)
            return code;
    }
    // Deletes the old object, takes the new one over and reports its size, so callers must not use
    // their pointer to the old one afterwards.
    ScriptMediaHold(cx, current.self, *current.data, replacement.release());
    return kErrNone;
}

// ---- Methods on the image ----------------------------------------------------------------

jseVariable MediaConstructor(jseContext cx, unsigned, jseVariable*)
{
    // Turns the freshly constructed script object into an empty Media: it gets its class name and
    // a data block that holds no image. An image is put in later, as NewScriptMediaObject does.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        jseVariable self = jseGetCurrentThisVariable(cx);
        // This member is what IsScriptMediaObject tests. It is made read-only, undeletable and
        // hidden from enumeration, so ordinary script code does not change the object's class by
        // accident.
        jseVariable name = jseMemberInternal(cx, self, L"className", jseTypeString, 0);
        if (name) {
            jsePutString(cx, name, L"Media");
            jseSetAttributes(cx, name, jseReadOnly | jseDontEnum | jseDontDelete);
            jseDestroyVariable(cx, name);
        }
        // The callbacks are attached together with the data, which ties the release of the data to
        // the finalizer.
        ObjectData::Attach(cx, self, std::make_unique<ScriptMediaData>(), &kMediaCallbacks);
        jseGarbageCollect(cx, 1);
        return nullptr;
    });
}

jseVariable GetType(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] { return ScriptString(cx, L"Media"); });
}

jseVariable Clone(jseContext cx, unsigned, jseVariable*)
{
    // An empty Media can be cloned as well, which is why this does not use the held-object helper.
    // Arguments collected by addArgument are not carried over to the clone.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        This current = CurrentMedia(cx);
        if (!current.data) {
            ReportScriptError(cx, L"Could not find Media object data");
            return nullptr;
        }
        OwnedPipeObj copy;
        if (current.data->heldObject)
            copy = CloneOf(current.data->heldObject);
        // A null copy is valid here and leaves the new Media empty.
        jseVariable made = nullptr;
        if (!NewScriptMediaObject(cx, copy.get(), &made)) {
            ReportScriptError(cx, L"Could not create new Media object");
            return nullptr;
        }
        copy.release();
        return made;
    });
}

jseVariable AddArgument(jseContext cx, unsigned argc, jseVariable* argv)
{
    // Collects arguments for the next command on this Media. Calls add up: two calls with
    // different members leave both sets of pairs in the text, separated by one space.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        This current = CurrentMedia(cx);
        if (!current.data || argc == 0)
            return nullptr;
        // Arguments written by name arrive as one object made by the engine; otherwise the first
        // argument is taken as that object.
        jseVariable object = jseNamedParamObject(cx);
        if (!object)
            object = argv[0];
        // Anything but an object adds no pairs, yet it still leaves an argument text in place,
        // empty if there was none. Text already collected is kept.
        if (jseGetType(cx, object) != jseTypeObject) {
            if (!current.data->pendingArguments)
                current.data->pendingArguments.emplace();
            return nullptr;
        }
        // Reading the members may run a getter that runs a command on this object and so
        // resets its pending arguments: they are taken up only afterwards.
        // The pairs are kept as the next command's own text: values escaped inside their
        // quotes, so the command reads 50 for {Quality: 50}, not a quoted "50".
        std::wstring pairs = PipeArgumentPairs(cx, object, true);
        // Taken by reference, so the appends below change the stored text itself; a first call
        // creates it empty.
        std::wstring& text =
            current.data->pendingArguments ? *current.data->pendingArguments : current.data->pendingArguments.emplace();
        // The space goes only between two non-empty parts, so an empty object leaves the text
        // unchanged.
        if (!text.empty() && !pairs.empty())
            text += L' ';
        text += pairs;
        return nullptr;
    });
}

jseVariable BitsPerSample(jseContext cx, unsigned, jseVariable*)
{
    // The bits field is reported as it stands, for one sample rather than for the whole pixel;
    // BytesPerPixel multiplies it by the sample count.
    return WithRaster(cx, [&](Raster& r) { return ScriptNumber(cx, r.bits); });
}

jseVariable SamplesPerPixel(jseContext cx, unsigned, jseVariable*)
{
    return WithRaster(cx, [&](Raster& r) { return ScriptNumber(cx, r.samplesPerPixel); });
}

jseVariable BytesPerPixel(jseContext cx, unsigned, jseVariable*)
{
    return WithRaster(cx, [&](Raster& r) {
        // Rounds the bits of a pixel up to whole bytes: 8 bits by 3 samples is 24, and (24 + 7) /
        // 8 gives 3; 1 bit by 1 sample gives 8 / 8, which is 1. The product is widened first so it
        // cannot overflow an int.
        return ScriptNumber(cx, static_cast<double>((static_cast<int64_t>(r.bits) * r.samplesPerPixel + 7) / 8));
    });
}

jseVariable Width(jseContext cx, unsigned, jseVariable*)
{
    // The raster only proves that there is an image. The width asked for is that of the held
    // object, so a Media with layers answers for itself and not for its first layer.
    return WithRaster(cx, [&](Raster&) { return ScriptNumber(cx, CurrentMedia(cx).data->heldObject->getWidth()); });
}

jseVariable Height(jseContext cx, unsigned, jseVariable*)
{
    // As with the width, the answer comes from the held object as a whole, once a raster has been
    // found in it.
    return WithRaster(cx, [&](Raster&) { return ScriptNumber(cx, CurrentMedia(cx).data->heldObject->getHeight()); });
}

jseVariable ResHorizontal(jseContext cx, unsigned, jseVariable*)
{
    // Resolution is read from the first raster, unlike width and height, which the held object
    // answers.
    return WithRaster(cx, [&](Raster& r) { return ScriptNumber(cx, r.xDpi); });
}

jseVariable ResVertical(jseContext cx, unsigned, jseVariable*)
{
    return WithRaster(cx, [&](Raster& r) { return ScriptNumber(cx, r.yDpi); });
}

// The raster type is the index into the names, with slot 0 unused. Types 6 and 11 share one name,
// so the text cannot be turned back into a type. A type outside 1 to 13 gives "Undefined".
const wchar_t* ImageFormatName(RasterType type)
{
    // clang-format off
    static const wchar_t* const kNames[] = {
        nullptr, L"24 Bit", L"32 Bit RGBA", L"CMYK", L"CMYKA", L"8 Bit Palette", L"8 Bit Grayscale",
        L"15 Bit 5-5-5", L"16 Bit 5-6-5", L"16 Bit 1-5-5-5", L"18 Bit 6-6-6", L"8 Bit Grayscale",
        L"32 Bit HLS", L"32 Bit HSV",
    };
    // clang-format on
    return type >= 1 && type <= 13 ? kNames[type] : L"Undefined";
}

jseVariable ImageFormat(jseContext cx, unsigned, jseVariable*)
{
    return WithRaster(cx, [&](Raster& r) { return ScriptString(cx, ImageFormatName(r.rasterType)); });
}

jseVariable PixelFormat(jseContext cx, unsigned, jseVariable*)
{
    return WithRaster(cx, [&](Raster& r) {
        // Takes the first of the names listed for the raster type, and an empty text when that
        // entry has none.
        const wchar_t* name = RasterTypeInfoByIndex(r.rasterType).names[0];
        return ScriptString(cx, name ? name : L"");
    });
}

// Both halves are needed: a palette left on a raster of another type does not count, and a palette
// type without a palette has nothing to read.
bool HasPalette(const Raster& r) { return r.rasterType == kRasterTypePal8 && r.palette; }

jseVariable PaletteSize(jseContext cx, unsigned, jseVariable*)
{
    // An image without a palette is no error here: the answer is 0, in step with the empty array
    // that Palette gives.
    return WithRaster(cx, [&](Raster& r) { return ScriptNumber(cx, HasPalette(r) ? r.palette->count : 0); });
}

jseVariable Palette(jseContext cx, unsigned, jseVariable*)
{
    // Builds a script array with one number per palette entry, in palette order. An image without
    // a palette gives an empty array, so a script can loop over the result without a test.
    return WithRaster(cx, [&](Raster& r) -> jseVariable {
        jseVariable array = nullptr;
        if (!NewEmptyArray(cx, &array)) {
            ReportScriptError(cx, L"Could not create entry for palette array.");
            return nullptr;
        }
        if (!HasPalette(r))
            return array;
        for (int i = 0; i < r.palette->count; ++i) {
            // Entries lie packed at three bytes each, so entry 2 starts at byte 6.
            const uint8_t* entry = r.palette->entries + 3 * i;
            jseVariable slot = jseIndexMemberEx(cx, array, i, jseTypeNumber, 0);
            if (!slot) {
                ReportScriptError(cx, L"Could not create entry for palette array.");
                return nullptr;
            }
            // The first byte becomes the highest: the bytes 255, 128, 0 give 16711680 + 32768 + 0
            // = 16744448, or FF8000 in hex.
            jsePutNumber(cx, slot, static_cast<double>(entry[0] << 16 | entry[1] << 8 | entry[2]));
            jseDestroyVariable(cx, slot);
        }
        return array;
    });
}

jseVariable LayerCount(jseContext cx, unsigned, jseVariable*)
{
    // Whatever is not a Media counts as a single layer, which matches LayerAt taking index 0 for
    // the held object itself.
    return WithHeld(cx, [&](This&, PipeObj* held) {
        return ScriptNumber(cx, held->type == kPipeObjMedia ? static_cast<Media*>(held)->layerCount() : 1);
    });
}

jseVariable FrameCount(jseContext cx, unsigned, jseVariable*)
{
    // Whatever is not a Track counts as a single frame, which matches FrameAt taking number 1 for
    // the held object itself.
    return WithHeld(cx, [&](This&, PipeObj* held) {
        return ScriptNumber(cx, held->type == kPipeObjTrack ? static_cast<Track*>(held)->frameCount() : 1);
    });
}

// ---- Layers and frames ----------------------------------------------------------------

int IndexText(uint32_t index) { return static_cast<int>(index); }

jseVariable GetFrame(jseContext cx, unsigned, jseVariable* argv)
{
    // Answers a new Media with a copy of the frame, so changes a script makes to the result do not
    // reach this Track. A number out of range is reported and gives no value.
    return WithHeldAfter(
        cx, [&] { return jseGetUint32Datum(cx, argv[0], nullptr); },
        [&](This&, PipeObj* held, uint32_t number) -> jseVariable {
            PipeObj* frame = FrameAt(held, number);
            if (!frame) {
                ReportScriptError(cx, L"Frame index %d is out of bounds for getframe()", IndexText(number));
                return nullptr;
            }
            return NewMediaFromPart(cx, held, frame);
        });
}

jseVariable LayerIndex(jseContext cx, unsigned, jseVariable* argv)
{
    // Looks among the held object's children for a raster of this name and passes the number found
    // straight on. The name is converted before the held object is looked up.
    return WithHeldAfter(
        cx, [&] { return ScriptText(cx, argv[0]); },
        [&](This&, PipeObj* held, const std::wstring& name) {
            return ScriptNumber(cx, PipeObjFindChild(held, kPipeObjRaster, name.c_str()));
        });
}

// A method on the layer an index addresses, given the value readValue() takes from the
// other arguments first; outOfBounds gives the method's empty result.
template <class Read, class Body, class Empty>
jseVariable OnLayerWith(jseContext cx, jseVariable* argv, const wchar_t* method, Read readValue, Body body,
                        Empty outOfBounds)
{
    // The common path of the layer methods. Index and value are both converted before the held
    // object is looked up, so script code run by a conversion cannot leave the body with a deleted
    // layer.
    return WithHeldAfter(
        cx,
        [&] {
            // A separate statement fixes the order: the index is converted before the value, and a
            // script can notice that through its own conversion functions.
            uint32_t index = jseGetUint32Datum(cx, argv[0], nullptr);
            return std::make_pair(index, readValue());
        },
        [&](This& current, PipeObj* held, auto& values) -> jseVariable {
            // Looked up only now, from the object held at this moment. The pointer is good as long
            // as the body does not replace the layer.
            PipeObj* layer = LayerAt(held, values.first);
            if (!layer) {
                ReportScriptError(cx, L"Layer index %d is out of bounds for %ls", IndexText(values.first), method);
                return outOfBounds();
            }
            return body(current, layer, values.second);
        });
}

// A method on the layer an index addresses; outOfBounds gives the method's empty result.
template <class Body, class Empty>
jseVariable OnLayer(jseContext cx, jseVariable* argv, const wchar_t* method, Body body, Empty outOfBounds)
{
    // Uses the version with a value and gives it a dummy 0, so that the bounds check and its
    // message exist in one place only.
    return OnLayerWith(
        cx, argv, method, [] { return 0; }, [&](This& current, PipeObj* layer, int) { return body(current, layer); },
        outOfBounds);
}

jseVariable GetLayer(jseContext cx, unsigned, jseVariable* argv)
{
    // The result holds a copy of the layer with the held object's colour profile. To bring edits
    // back, a script passes that Media to setLayer.
    return OnLayer(
        cx, argv, L"getLayer()",
        [&](This& current, PipeObj* layer) { return NewMediaFromPart(cx, current.data->heldObject, layer); },
        []() -> jseVariable { return nullptr; });
}

jseVariable LayerName(jseContext cx, unsigned, jseVariable* argv)
{
    // The name belongs to every kind of object, so no raster is needed here. An index out of range
    // is reported and still gives an empty text.
    return OnLayer(
        cx, argv, L"getLayerName()", [&](This&, PipeObj* layer) { return ScriptString(cx, layer->name); },
        [&] { return ScriptString(cx, L""); });
}

jseVariable LayerEnabled(jseContext cx, unsigned, jseVariable* argv)
{
    // The object stores the opposite, a hidden flag, so the answer is inverted: a layer without
    // the flag is enabled.
    return OnLayer(
        cx, argv, L"getLayerEnabled",
        [&](This&, PipeObj* layer) { return ScriptBoolean(cx, !(layer->flags & kPipeObjHidden)); },
        []() -> jseVariable { return nullptr; });
}

jseVariable SetLayerEnabled(jseContext cx, unsigned, jseVariable* argv)
{
    return OnLayer(
        cx, argv, L"setLayerEnabled",
        [&](This&, PipeObj* layer) {
            // True clears the hidden flag and false sets it. The complement is computed as an int,
            // and the cast brings it back to 16 bits; the layer's other flags are kept.
            if (jseGetBooleanDatum(cx, argv[1], nullptr))
                layer->flags &= static_cast<uint16_t>(~kPipeObjHidden);
            else
                layer->flags |= kPipeObjHidden;
            return ScriptBoolean(cx, true);
        },
        []() -> jseVariable { return nullptr; });
}

// The raster text fields that compositing reads.
wchar_t* TextField(Raster& r, int which) { return which == 0 ? r.blend : which == 1 ? r.handleX : r.handleY; }

// Used in error messages and indexed by the same number as TextField: 0 for the blend, 1 for
// handle X, 2 for handle Y. A new field must take the same place in both name lists and in
// TextField.
const wchar_t* const kTextGetters[] = {L"getLayerBlend", L"getLayerHandleX", L"getLayerHandleY"};
// Same order as the getters' names.
const wchar_t* const kTextSetters[] = {L"setLayerBlend", L"setLayerHandleX", L"setLayerHandleY"};

jseVariable GetTextField(jseContext cx, jseVariable* argv, int which)
{
    // A layer that is not a raster has no such field and gives an empty text without a report; an
    // index out of range gives the same text but is reported.
    return OnLayer(
        cx, argv, kTextGetters[which],
        [&](This&, PipeObj* layer) {
            Raster* r = AsRaster(layer);
            return ScriptString(cx, r ? TextField(*r, which) : L"");
        },
        [&] { return ScriptString(cx, L""); });
}

jseVariable SetTextField(jseContext cx, jseVariable* argv, int which)
{
    // Stores the text as given, without checking that it names a known blend or a valid handle.
    // The answer is false for a layer that is not a raster and for an index out of range.
    return OnLayerWith(
        cx, argv, kTextSetters[which], [&] { return ScriptText(cx, argv[1]); },
        [&](This&, PipeObj* layer, std::wstring& text) {
            Raster* r = AsRaster(layer);
            if (!r)
                return ScriptBoolean(cx, false);
            // The field holds 127 characters; a longer text is cut there.
            if (text.size() > PipeObj::kNameRoom - 1)
                text.resize(PipeObj::kNameRoom - 1);
            // The count includes the terminating zero: a text of 200 characters is cut to 127 and
            // 128 are copied, which just fills the field.
            std::wmemcpy(TextField(*r, which), text.c_str(), text.size() + 1);
            return ScriptBoolean(cx, true);
        },
        [&] { return ScriptBoolean(cx, false); });
}

// This wrapper and the five after it only choose the field number, which must agree with TextField
// and the two name lists.
jseVariable LayerBlend(jseContext cx, unsigned, jseVariable* argv) { return GetTextField(cx, argv, 0); }
jseVariable LayerHandleX(jseContext cx, unsigned, jseVariable* argv) { return GetTextField(cx, argv, 1); }
jseVariable LayerHandleY(jseContext cx, unsigned, jseVariable* argv) { return GetTextField(cx, argv, 2); }
jseVariable SetLayerBlend(jseContext cx, unsigned, jseVariable* argv) { return SetTextField(cx, argv, 0); }
jseVariable SetLayerHandleX(jseContext cx, unsigned, jseVariable* argv) { return SetTextField(cx, argv, 1); }
jseVariable SetLayerHandleY(jseContext cx, unsigned, jseVariable* argv) { return SetTextField(cx, argv, 2); }

// Names the numeric raster fields that one getter and one setter serve. Both treat every value
// other than Opacity and X as Y, so a further field needs its own branch there and in the name
// functions.
enum class NumberField { Opacity, X, Y };

// Gives the script-side method name for the out-of-bounds message.
const wchar_t* NumberGetter(NumberField f)
{
    return f == NumberField::Opacity ? L"getLayerOpacity" : f == NumberField::X ? L"getLayerX" : L"getLayerY";
}
const wchar_t* NumberSetter(NumberField f)
{
    return f == NumberField::Opacity ? L"setLayerOpacity" : f == NumberField::X ? L"setLayerX" : L"setLayerY";
}

jseVariable GetNumberField(jseContext cx, jseVariable* argv, NumberField field)
{
    // Answers 0 both for a layer that is not a raster and for an index out of range, but only the
    // second is reported, so a 0 alone does not prove that the field is 0.
    return OnLayer(
        cx, argv, NumberGetter(field),
        [&](This&, PipeObj* layer) {
            Raster* r = AsRaster(layer);
            double value = !r                              ? 0
                           : field == NumberField::Opacity ? r->opacity
                           : field == NumberField::X       ? r->left
                                                           : r->top;
            return ScriptNumber(cx, value);
        },
        [&] { return ScriptNumber(cx, 0); });
}

jseVariable SetNumberField(jseContext cx, jseVariable* argv, NumberField field)
{
    // The value is converted to a signed integer before the layer is looked up, so a position may
    // be negative and a layer may start left of or above the origin.
    return OnLayerWith(
        cx, argv, NumberSetter(field), [&] { return jseGetInt32Datum(cx, argv[1], nullptr); },
        [&](This&, PipeObj* layer, int32_t value) {
            Raster* r = AsRaster(layer);
            if (!r)
                return ScriptBoolean(cx, false);
            // Opacity is narrowed to 8 bits, so 0 to 255 are stored unchanged; positions keep the
            // full integer.
            if (field == NumberField::Opacity)
                r->opacity = static_cast<uint8_t>(value);
            else if (field == NumberField::X)
                r->left = value;
            else
                r->top = value;
            return ScriptBoolean(cx, true);
        },
        [&] { return ScriptBoolean(cx, false); });
}

jseVariable LayerOpacity(jseContext cx, unsigned, jseVariable* argv)
{
    return GetNumberField(cx, argv, NumberField::Opacity);
}
jseVariable LayerX(jseContext cx, unsigned, jseVariable* argv) { return GetNumberField(cx, argv, NumberField::X); }
jseVariable LayerY(jseContext cx, unsigned, jseVariable* argv) { return GetNumberField(cx, argv, NumberField::Y); }
jseVariable SetLayerOpacity(jseContext cx, unsigned, jseVariable* argv)
{
    return SetNumberField(cx, argv, NumberField::Opacity);
}
jseVariable SetLayerX(jseContext cx, unsigned, jseVariable* argv) { return SetNumberField(cx, argv, NumberField::X); }
jseVariable SetLayerY(jseContext cx, unsigned, jseVariable* argv) { return SetNumberField(cx, argv, NumberField::Y); }

jseVariable SetLayer(jseContext cx, unsigned, jseVariable* argv)
{
    // Puts a copy of another Media's raster in the place of a layer. The checks go from the second
    // argument to the index and then to the source, and nothing changes until all have passed.
    return WithHeldAfter(
        cx, [&] { return jseGetUint32Datum(cx, argv[0], nullptr); },
        [&](This& current, PipeObj* held, uint32_t index) -> jseVariable {
            if (!IsScriptMediaObject(cx, argv[1])) {
                ReportScriptError(cx, L"Second argument of setLayer() is not a Media object");
                return ScriptBoolean(cx, false);
            }
            PipeObj* layer = LayerAt(held, index);
            if (!layer) {
                ReportScriptError(cx, L"Layer index %d is out of bounds for setLayer()", IndexText(index));
                return ScriptBoolean(cx, false);
            }
            ScriptMediaData* other = ScriptMediaDataOf(cx, argv[1]);
            // Only a Media that holds a plain raster qualifies. One with layers or frames is
            // refused, even if it has just one, because AsRaster does not look inside.
            Raster* source = AsRaster(other ? other->heldObject : nullptr);
            if (!source) {
                ReportScriptError(cx, L"Second argument of setLayer() may not have layers or frames.");
                return ScriptBoolean(cx, false);
            }
            // Copied before anything is replaced, so the other Media keeps its image, and passing
            // this same Media as the source works too.
            OwnedPipeObj copy = CloneOf(source);
            int code;
            // True only when the held object is not a Media with layers and index 0 addressed it
            // as a whole. It then has to be swapped in the script object's data rather than in a
            // layer list.
            if (layer == held) {
                code = ReplaceHeld(cx, current, std::move(copy));
            } else {
                code = held->replaceChild(layer, copy.get());
                // Only after the held object accepted the copy is the copy let go and the old
                // layer deleted. On a refusal the layer stays in place and the copy is deleted by
                // its owner.
                if (code == kErrNone) {
                    copy.release();
                    DeletePipeObj(layer);
                    ScriptMediaUpdateMemory(cx, current.self, *current.data);
                }
            }
            // Both ways end here with a code, so a refusal by a parent and one by the held object
            // are reported alike.
            if (code != kErrNone) {
                ReportScriptError(cx, L"In setLayer(): %ls", CuGetErrorText(code));
                return ScriptBoolean(cx, false);
            }
            // Counts this as a command on the Media, the same counter that the suite's
            // GetMediaObject hands to plug-ins.
            ++current.data->commandCount;
            return ScriptBoolean(cx, true);
        });
}

// The target takes the source's size, type, geometry, colours, pixels and palette.
void TakePixels(Raster& target, const Raster& source)
{
    // The clone is the only step here that raises for lack of memory, and it comes first, so the
    // target is then still untouched.
    OwnedPipeObj copy = CloneOf(&source);
    auto& fresh = static_cast<Raster&>(*copy);
    // Size, type and row length describe the pixel buffer and must change together with it; a
    // mismatch would make later code read the new pixels by the old layout. Opacity, position and
    // blend are not assigned, so the layer keeps its place in the composition.
    target.width = source.width;
    target.height = source.height;
    target.rasterType = source.rasterType;
    target.xDpi = source.xDpi;
    target.yDpi = source.yDpi;
    target.bytesPerPixel = source.bytesPerPixel;
    target.bits = source.bits;
    target.samplesPerPixel = source.samplesPerPixel;
    target.rowBytes = source.rowBytes;
    target.backColor = source.backColor;
    target.foreColor = source.foreColor;
    // The copy leaves with the target's old pixels and palette.
    target.swapPixelBuffer(fresh);
    // Palette indexes only make sense with their own palette, so it moves along with the pixels.
    std::swap(target.palette, fresh.palette);
}

jseVariable SetLayerPixels(jseContext cx, unsigned, jseVariable* argv)
{
    // Gives a layer new pixels but keeps the layer object itself, in contrast to setLayer, which
    // puts another object in its place. Pointers to the layer therefore stay good.
    return WithHeldAfter(
        cx, [&] { return jseGetUint32Datum(cx, argv[0], nullptr); },
        [&](This& current, PipeObj* held, uint32_t index) -> jseVariable {
            if (!IsScriptMediaObject(cx, argv[1])) {
                ReportScriptError(cx, L"Second argument of setLayerPixels() is not a Media object");
                return ScriptBoolean(cx, false);
            }
            PipeObj* layer = LayerAt(held, index);
            if (!layer) {
                ReportScriptError(cx, L"Layer index %d is out of bounds for setLayerPixels()", IndexText(index));
                return ScriptBoolean(cx, false);
            }
            ScriptMediaData* other = ScriptMediaDataOf(cx, argv[1]);
            PipeObj* sourceObject = other ? other->heldObject : nullptr;
            // An empty source Media gives false without a report, while the other refusals say
            // what was wrong.
            if (!sourceObject)
                return ScriptBoolean(cx, false);
            Raster* target = AsRaster(layer);
            if (!target) {
                ReportScriptError(cx, L"Can't replace pixels since target layer is not a raster in setLayerPixels()");
                return ScriptBoolean(cx, false);
            }
            // The source may be a raster or a Media with layers, of which layer 0 is used. A
            // Track, or a Media whose first layer is no raster, is refused below.
            Raster* source = AsRaster(sourceObject);
            if (!source && sourceObject->type == kPipeObjMedia && static_cast<Media*>(sourceObject)->layerCount() > 0)
                source = AsRaster(static_cast<Media*>(sourceObject)->layer(0));
            if (!source) {
                ReportScriptError(cx, L"Can't replace pixels since source media is not a raster in setLayerPixels()");
                return ScriptBoolean(cx, false);
            }
            // Source and target can be the same raster when a script passes a Media to itself; the
            // pixels are then already right and the copy is spared. The call still counts as done.
            if (source != target)
                TakePixels(*target, *source);
            // The new pixels may take more or less room than the old, and the script engine learns
            // of that only through this call.
            ScriptMediaUpdateMemory(cx, current.self, *current.data);
            ++current.data->commandCount;
            return ScriptBoolean(cx, true);
        });
}

jseVariable SetFrame(jseContext cx, unsigned, jseVariable* argv)
{
    // Replaces one frame, counted from 1, by the image of another Media. Once the replacement has
    // succeeded the native size is reported, since the new frame may differ from the old one in
    // size.
    return WithHeldAfter(
        cx, [&] { return jseGetUint32Datum(cx, argv[0], nullptr); },
        [&](This& current, PipeObj* held, uint32_t number) -> jseVariable {
            if (!IsScriptMediaObject(cx, argv[1])) {
                ReportScriptError(cx, L"Second argument of setFrame() is not a Media object");
                return ScriptBoolean(cx, false);
            }
            PipeObj* frame = FrameAt(held, number);
            if (!frame) {
                ReportScriptError(cx, L"Frame index %d is out of bounds for setFrame()", IndexText(number));
                return ScriptBoolean(cx, false);
            }
            ScriptMediaData* other = ScriptMediaDataOf(cx, argv[1]);
            PipeObj* source = other ? other->heldObject : nullptr;
            if (!source)
                return ScriptBoolean(cx, false);
            // If the held object is no Track, number 1 means the object as a whole, and a copy of
            // the source takes its place, of whatever type it is. For a real Track the frame
            // number is passed on still counted from 1.
            int code = frame == held ? ReplaceHeld(cx, current, CloneOf(source))
                                     : SetFrameRaster(held, static_cast<int>(number), source);
            if (code != kErrNone) {
                ReportScriptError(cx, L"In setFrame(): %ls", CuGetErrorText(code));
                return ScriptBoolean(cx, false);
            }
            ScriptMediaUpdateMemory(cx, current.self, *current.data);
            return ScriptBoolean(cx, true);
        });
}

// ---- Information, metadata and formats ----------------------------------------------------

// The parameters of getInfo and getXmlInfo: the first argument's text (else "all") = true.
PipeContextPtr InfoContext(jseContext cx, unsigned argc, jseVariable* argv)
{
    // Builds a parameter text from one word: getInfo("Filing") gives Filing="true", and a call
    // without arguments gives all="true".
    std::wstring text = (argc > 0 ? ScriptText(cx, argv[0]) : std::wstring(L"all")) + L"=\"true\"";
    PipeContext* raw = nullptr;
    ErrorCode code = PipeContextCreate(&raw, text.c_str());
    // The owner takes the raw pointer before the code is tested, so a context that was made
    // despite a failure is freed when the exception leaves.
    PipeContextPtr context(raw);
    if (code != kErrNone)
        throw Util::PipeException(code);
    return context;
}

jseVariable Info(jseContext cx, unsigned argc, jseVariable* argv)
{
    return WithHeldAfter(
        cx, [&] { return InfoContext(cx, argc, argv); },
        [&](This&, PipeObj* held, PipeContextPtr& context) {
            // The context only borrows the held object while the text is printed; the Media
            // remains its owner, so the pointer is taken back before the context goes.
            context->target = held;
            std::wstring text;
            PrintEngineInfo(text, context.get());
            context->target = nullptr;
            return ScriptString(cx, text);
        });
}

jseVariable XmlInfo(jseContext cx, unsigned argc, jseVariable* argv)
{
    // Needs a held image like the other methods but does not read it: the listing describes the
    // known file formats. Arguments other than All or Filing give an empty text.
    return WithHeldAfter(
        cx, [&] { return InfoContext(cx, argc, argv); },
        [&](This&, PipeObj*, PipeContextPtr& context) {
            std::wstring text;
            if (context->params->getBool(L"All") || context->params->getBool(L"Filing"))
                ListFileFormatsXml(text);
            return ScriptString(cx, text);
        });
}

jseVariable GetMetadata(jseContext cx, unsigned, jseVariable* argv)
{
    return WithHeldAfter(
        cx, [&] { return ScriptText(cx, argv[0]); },
        [&](This&, PipeObj* held, const std::wstring& kind) -> jseVariable {
            // The first item stored under this kind is read as wide text. Without one the method
            // gives no value, which a script can tell apart from an empty text.
            auto* text = static_cast<const wchar_t*>(PipeObjGetAttachmentItem(held->attachments, kind.c_str(), 0));
            return text ? ScriptString(cx, text) : nullptr;
        });
}

jseVariable SetMetadata(jseContext cx, unsigned argc, jseVariable* argv)
{
    auto read = [&] {
        // The type is noted before the conversions so that a missing, undefined or null second
        // argument becomes an empty text; converting it would store the word "undefined" or
        // "null".
        jseDataType given = argc > 1 ? jseGetType(cx, argv[1]) : jseTypeUndefined;
        std::wstring kind = ScriptText(cx, argv[0]);
        std::wstring text =
            given == jseTypeUndefined || given == jseTypeNull ? std::wstring() : ScriptText(cx, argv[1]);
        return std::make_pair(std::move(kind), std::move(text));
    };
    return WithHeldAfter(cx, read, [&](This&, PipeObj* held, const auto& values) -> jseVariable {
        const std::wstring& kind = values.first;
        const std::wstring& text = values.second;
        // A kind that has no metadata loader is refused before the held object is touched.
        if (!MetadataLoaderExists(kind.c_str())) {
            ReportScriptError(cx, L"Cannot setMetadata with unknown metadata format %ls", kind.c_str());
            return nullptr;
        }
        ErrorCode code = PipeObjSetTextAttachment(held, kind.c_str(), text.c_str());
        if (code != kErrNone)
            throw Util::PipeException(code);
        return nullptr;
    });
}

jseVariable ExtensionFromType(jseContext cx, unsigned, jseVariable* argv)
{
    // Needs no Media object, so it can be called on the class itself. The text starts empty and
    // stays so if the lookup puts nothing in it.
    return ScriptFunctionBody(cx, [&] {
        std::wstring extension;
        FileFormatDefaultExtension(ScriptText(cx, argv[0]).c_str(), extension);
        return ScriptString(cx, extension);
    });
}

jseVariable TypeFromExtension(jseContext cx, unsigned, jseVariable* argv)
{
    // The reverse lookup, from extension to format name, likewise without a held object; an empty
    // answer means that no name was filled in.
    return ScriptFunctionBody(cx, [&] {
        std::wstring name;
        FileFormatNameForExtension(ScriptText(cx, argv[0]).c_str(), name);
        return ScriptString(cx, name);
    });
}

// The bits of a format group's flags in the format listing, as scripts read them.
constexpr double kFormatLoad = 1, kFormatSave = 2, kFormatCmykSave = 4, kFormatExifLoad = 8, kFormatExifSave = 16,
                 kFormatIptcLoad = 32, kFormatIptcSave = 64, kFormatXmpLoad = 128, kFormatXmpSave = 256;
// Scripts see these through the function table below, which keeps their addresses, so they are
// doubles that live as long as the program.
const double kResolutionUnitsNone = 0, kResolutionUnitsInch = 1, kResolutionUnitsCentimeter = 2,
             kResolutionUnitsInvalid = 65535, kTiffTagResolutionUnitNone = 1, kTiffTagResolutionUnitInch = 2,
             kTiffTagResolutionUnitCentimeter = 3;

// Ties a kind of metadata to its listing bits. The load bit depends on a loader being registered
// for the kind and format; the save bit also needs saveFlag among the format's own flags.
struct MetadataBits {
    const wchar_t* kind;
    uint16_t saveFlag;
    double load;
    double save;
};

// clang-format off
const MetadataBits kMetadataBits[] = {
    {L"Exif", FileFormatExifSave, kFormatExifLoad, kFormatExifSave},
    {L"IPTC", FileFormatIptcSave, kFormatIptcLoad, kFormatIptcSave},
    {L"XMP", FileFormatXmpSave, kFormatXmpLoad, kFormatXmpSave},
};
// clang-format on

// Descriptor bits the listing also reads as "not readable" and "not writable".
constexpr uint16_t kListedNoRead = 0x0004, kListedNoWrite = 0x0008;

uint32_t FormatFlags(const FileFormatDescriptor& format)
{
    // Builds the number scripts test against the Format constants. A format that can be read and
    // written, saves CMYK and both loads and saves Exif gives 1 + 2 + 4 + 8 + 16 = 31.
    uint32_t flags = 0;
    auto add = [&flags](double bit) { flags |= static_cast<uint32_t>(bit); };
    // The bits are kept as doubles for the script table, so each is converted back to an integer
    // to be combined.
    if (!(format.flags & (FileFormatNoRead | kListedNoRead)))
        add(kFormatLoad);
    if (!(format.flags & (FileFormatNoWrite | kListedNoWrite)))
        add(kFormatSave);
    if (format.flags & FileFormatCmykSave)
        add(kFormatCmykSave);
    for (const MetadataBits& bits : kMetadataBits) {
        // A format without a name cannot be looked up and gets no metadata bits. Saving is
        // considered only once a loader is found, so a save bit never appears without its load
        // bit.
        if (format.name && MetadataLoaderFind(bits.kind, format.name)) {
            add(bits.load);
            if (format.flags & bits.saveFlag)
                add(bits.save);
        }
    }
    return flags;
}

// One entry of the listing. Several descriptors may share a name, and they end up in one group.
struct FormatGroup {
    std::wstring name;
    std::wstring extensions;
    uint32_t flags = 0;
};

jseVariable FileFormats(jseContext cx, unsigned, jseVariable*)
{
    // Gathers the registered formats by name and then turns the groups into a script array of
    // objects with type, extensions and flags.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        std::map<std::wstring, FormatGroup, CuNoCaseLess> groups;
        const FileFormatRegistry& table = FileFormatRegistry::instance();
        // The registry gives null past its last format, which ends the loop.
        for (size_t index = 0; FileFormatDescriptor* format = table.at(index); ++index) {
            std::wstring name = format->name ? format->name : L"";
            // The first descriptor with a name sets the spelling and the extensions shown. Later
            // ones with an equal name add only their flags: one that can only load and one that
            // can only save give 1 | 2 = 3.
            auto [group, inserted] = groups.try_emplace(name);
            if (inserted) {
                group->second.name = name;
                group->second.extensions = format->extensions ? format->extensions : L"";
            }
            group->second.flags |= FormatFlags(*format);
        }
        jseVariable array = nullptr;
        if (!NewEmptyArray(cx, &array)) {
            ReportScriptError(cx, L"Could not create entry for file format array.");
            return nullptr;
        }
        long index = 0;
        // The map is ordered, so the array comes out sorted by name and not in the order of
        // registration.
        for (const auto& [key, group] : groups) {
            jseVariable entry = jseIndexMemberEx(cx, array, index++, jseTypeObject, 0);
            // The steps are chained so that a failure in any of them leaves flags null, and the
            // single test below covers them all.
            bool made = entry && PutStringMember(cx, entry, L"type", group.name) &&
                        PutStringMember(cx, entry, L"extensions", group.extensions);
            jseVariable flags = made ? jseMemberInternal(cx, entry, L"flags", jseTypeNumber, 0) : nullptr;
            if (!flags) {
                ReportScriptError(cx, L"Could not create entry for file format array.");
                return nullptr;
            }
            jsePutNumber(cx, flags, group.flags);
            jseDestroyVariable(cx, flags);
            jseDestroyVariable(cx, entry);
        }
        return array;
    });
}

jseVariable FileInfo(jseContext cx, unsigned argc, jseVariable* argv)
{
    // Reads information about an image file without a Media object: the arguments become a command
    // text, a load runs on a temporary context, and the entries it collected are returned as
    // members of a new object.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        std::wstring text;
        if (argc > 0) {
            jseVariable object = jseNamedParamObject(cx);
            // Arguments may come by name or as one object. A plain value is refused here, whereas
            // a call without arguments goes on with an empty text.
            if (!object && jseGetType(cx, argv[0]) == jseTypeObject)
                object = argv[0];
            if (!object) {
                ReportScriptError(cx, L"Illegal argument to '%ls' method.", L"getFileInfo");
                return nullptr;
            }
            text = PipeArgumentPairs(cx, object, true);
        }
        PipeContext* raw = nullptr;
        ErrorCode code = PipeContextCreate(&raw, text.c_str());
        PipeContextPtr context(raw);
        if (code != kErrNone)
            throw Util::PipeException(code);
        // Freed by its own function on every way out, including the exceptions below.
        std::unique_ptr<StringDict, decltype(&StringDictFree)> dict(StringDictNew(0), &StringDictFree);
        int result = LoadIntoContext(context.get(), FileInfoWithFormat, dict.get());
        // Whatever image the load left in the context is not wanted. It is deleted before the
        // result is tested, so that a failed load does not leave it behind either.
        DeletePipeObj(context->target);
        context->target = nullptr;
        if (result != kErrNone)
            throw Util::PipeException(static_cast<uint32_t>(result));
        jseVariable object = jseCreateVariable(cx, jseTypeObject);
        // The text values are copied into the script object, which therefore does not depend on
        // the dictionary freed on return.
        for (const auto& [key, value] : dict->map->entries)
            PutStringMember(cx, object, key.c_str(), value);
        return object;
    });
}

jseVariable VlSave(jseContext cx, unsigned, jseVariable* argv)
{
    // Saves by calling the object's own save method, then answers an object that describes the
    // file: its MIME type and, if a name was given, its path.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        jseVariable self = jseGetCurrentThisVariable(cx);
        // The method is looked up by name on the object, so this goes through the same save that a
        // script would call.
        jseVariable save = jseGetFunction(cx, self, L"save", 0);
        if (!save) {
            ReportScriptError(cx, L"Could not find Media save() method");
            return nullptr;
        }
        // The parameters are kept as an object because they are used twice: for the call, and
        // afterwards to find out type and name.
        jseVariable parameters = jseNamedParamObject(cx);
        if (!parameters)
            parameters = argv[0];
        jseStack stack = jseCreateStack(cx);
        jsePush(cx, stack, parameters, 0);
        jseVariable returned = nullptr;
        bool called = jseCallFunctionEx(cx, save, stack, &returned, self, 0);
        jseDestroyStack(cx, stack);
        if (!called)
            return nullptr; // the save reported its own error
        std::wstring type, name;
        bool hasName = false;
        // Parameters that are not an object carry no type or name, so the answer is then an empty
        // object even though the save succeeded.
        if (jseGetType(cx, parameters) == jseTypeObject) {
            if (jseVariable member = FindMemberNoCase(cx, parameters, L"type"))
                type = ScriptText(cx, member);
            if (jseVariable member = FindMemberNoCase(cx, parameters, L"name")) {
                name = ScriptText(cx, member);
                hasName = true;
            }
        }
        std::wstring extension = CuPath(name, L'\\').GetFileExtension();
        // A type given by the script wins. Only without one is the type derived from the name, so
        // {name: "a.png"} is looked up by its extension.
        if (type.empty() && !extension.empty())
            FileFormatNameForExtension(extension.c_str(), type);
        jseVariable result = jseCreateVariable(cx, jseTypeObject);
        // The file has been saved by now, so an unknown type is no error and simply leaves the
        // result without members.
        if (type.empty())
            return result;
        std::wstring mime;
        FileFormatMimeType(type.c_str(), mime);
        // The member is left out, not set to an empty text, when the format has no MIME type.
        if (!mime.empty() && !PutStringMember(cx, result, L"mimeType", mime)) {
            ReportScriptError(cx, L"Could not create mime type member.");
            return nullptr;
        }
        if (hasName) {
            std::wstring path = name;
            if (extension.empty())
                FileFormatDefaultExtension(type.c_str(), path);
            if (!PutStringMember(cx, result, L"path", path)) {
                ReportScriptError(cx, L"Could not create path member.");
                return nullptr;
            }
        }
        return result;
    });
}

// clang-format off
const jseFunctionDescription kMediaTable[] = {
    ScriptClassRow(L"Media", MediaConstructor, 0, -1),
    ScriptMethodRow(L"getType", GetType, 0, -1),
    ScriptMethodRow(L"clone", Clone, 0, -1),
    ScriptMethodRow(L"addArgument", AddArgument, 1, -1),
    ScriptMethodRow(L"getBitsPerSample", BitsPerSample, 0, -1),
    ScriptMethodRow(L"getBytesPerPixel", BytesPerPixel, 0, -1),
    ScriptMethodRow(L"getSamplesPerPixel", SamplesPerPixel, 0, -1),
    ScriptMethodRow(L"getHeight", Height, 0, -1),
    ScriptMethodRow(L"getWidth", Width, 0, -1),
    ScriptMethodRow(L"getImageFormat", ImageFormat, 0, -1),
    ScriptMethodRow(L"getPixelFormat", PixelFormat, 0, -1),
    ScriptMethodRow(L"getPaletteSize", PaletteSize, 0, -1),
    ScriptMethodRow(L"getPalette", Palette, 0, -1),
    ScriptMethodRow(L"getInfo", Info, 0, -1),
    ScriptMethodRow(L"getXmlInfo", XmlInfo, 0, -1),
    ScriptMethodRow(L"getLayer", GetLayer, 1, -1),
    ScriptMethodRow(L"getLayerBlend", LayerBlend, 1, -1),
    ScriptMethodRow(L"getLayerCount", LayerCount, 0, -1),
    ScriptMethodRow(L"getLayerHandleX", LayerHandleX, 1, -1),
    ScriptMethodRow(L"getLayerHandleY", LayerHandleY, 1, -1),
    ScriptMethodRow(L"getLayerIndex", LayerIndex, 1, -1),
    ScriptMethodRow(L"getLayerName", LayerName, 1, -1),
    ScriptMethodRow(L"getLayerOpacity", LayerOpacity, 1, -1),
    ScriptMethodRow(L"getLayerEnabled", LayerEnabled, 1, -1),
    ScriptMethodRow(L"getLayerX", LayerX, 1, -1),
    ScriptMethodRow(L"getLayerY", LayerY, 1, -1),
    ScriptMethodRow(L"getResHorizontal", ResHorizontal, 0, -1),
    ScriptMethodRow(L"getResVertical", ResVertical, 0, -1),
    ScriptMethodRow(L"setLayerX", SetLayerX, 2, -1),
    ScriptMethodRow(L"setLayerY", SetLayerY, 2, -1),
    ScriptMethodRow(L"setLayer", SetLayer, 2, -1),
    ScriptMethodRow(L"setLayerPixels", SetLayerPixels, 2, -1),
    ScriptMethodRow(L"setLayerBlend", SetLayerBlend, 2, -1),
    ScriptMethodRow(L"setLayerHandleX", SetLayerHandleX, 2, -1),
    ScriptMethodRow(L"setLayerHandleY", SetLayerHandleY, 2, -1),
    ScriptMethodRow(L"setLayerOpacity", SetLayerOpacity, 2, -1),
    ScriptMethodRow(L"setLayerEnabled", SetLayerEnabled, 2, -1),
    ScriptMethodRow(L"getMetadata", GetMetadata, 1, -1),
    ScriptMethodRow(L"setMetadata", SetMetadata, 2, -1),
    ScriptFunctionRow(L"getExtensionFromType", ExtensionFromType, 1, -1),
    ScriptFunctionRow(L"getTypeFromExtension", TypeFromExtension, 1, -1),
    ScriptMethodRow(L"getFrame", GetFrame, 1, -1),
    ScriptMethodRow(L"getFrameCount", FrameCount, 0, -1),
    ScriptMethodRow(L"setFrame", SetFrame, 2, -1),
    ScriptMethodRow(L"_VL_save", VlSave, 1, -1),
    ScriptFunctionRow(L"getFileInfo", FileInfo, 0, -1),
    ScriptFunctionRow(L"getFileFormats", FileFormats, 0, -1),
    ScriptConstantRow(L"FormatLoad", &kFormatLoad),
    ScriptConstantRow(L"FormatSave", &kFormatSave),
    ScriptConstantRow(L"FormatCmykSave", &kFormatCmykSave),
    ScriptConstantRow(L"FormatExifLoad", &kFormatExifLoad),
    ScriptConstantRow(L"FormatExifSave", &kFormatExifSave),
    ScriptConstantRow(L"FormatIPTCLoad", &kFormatIptcLoad),
    ScriptConstantRow(L"FormatIPTCSave", &kFormatIptcSave),
    ScriptConstantRow(L"FormatXMPLoad", &kFormatXmpLoad),
    ScriptConstantRow(L"FormatXMPSave", &kFormatXmpSave),
    ScriptConstantRow(L"ResolutionUnitsNone", &kResolutionUnitsNone),
    ScriptConstantRow(L"ResolutionUnitsInch", &kResolutionUnitsInch),
    ScriptConstantRow(L"ResolutionUnitsCentimeter", &kResolutionUnitsCentimeter),
    ScriptConstantRow(L"ResolutionUnitsInvalid", &kResolutionUnitsInvalid),
    ScriptConstantRow(L"TiffTagResolutionUnitNone", &kTiffTagResolutionUnitNone),
    ScriptConstantRow(L"TiffTagResolutionUnitInch", &kTiffTagResolutionUnitInch),
    ScriptConstantRow(L"TiffTagResolutionUnitCentimeter", &kTiffTagResolutionUnitCentimeter),
    kScriptTableEnd,
};
// clang-format on

} // namespace

// ---- Public --------------------------------------------------------------------------------

ScriptMediaData::~ScriptMediaData() { DeletePipeObj(heldObject); }

int AddMediaLibrary(jseContext link, ScriptContext* context)
{
    // Defines the constructor, methods, free functions and constants in one go from the table
    // above. kScriptTableEnd closes that table, so new rows go before it.
    return AddScriptTable(link, nullptr, kMediaTable, context);
}

bool IsScriptMediaObject(jseContext cx, jseVariable var)
{
    // Null and values that are not objects are answered first, so callers can pass an argument
    // unchecked.
    if (!var || jseGetType(cx, var) != jseTypeObject)
        return false;
    // Looked up without creating it, since a mere test must not add a className member to a
    // foreign object.
    jseVariable name = jseMemberInternal(cx, var, L"className", jseTypeUndefined, jseDontCreateMember);
    if (!name)
        return false;
    // Goes by the className text alone and says nothing about attached data or a held image;
    // ScriptMediaDataOf answers the first, and its heldObject the second.
    bool media = jseGetType(cx, name) == jseTypeString && std::wstring(jseGetString(cx, name, nullptr)) == L"Media";
    jseDestroyVariable(cx, name);
    return media;
}

ScriptMediaData* ScriptMediaDataOf(jseContext cx, jseVariable var)
{
    // The class is tested before the data is fetched, so the data of another script class is not
    // read as that of a Media. Null means no usable Media.
    return IsScriptMediaObject(cx, var) ? ObjectData::Get<ScriptMediaData>(cx, var) : nullptr;
}

// Adds up the pixel buffers and palettes of an object and everything below it. An indexed raster
// with a buffer of 30000 bytes and 256 colours counts 30000 + 768 = 30768; a null object counts 0.
size_t PipeObjNativeBytes(PipeObj* object)
{
    size_t bytes = 0;
    // Objects still to be visited are kept in a list instead of calling itself, so deep nesting
    // costs no call stack. The order does not matter for a sum.
    std::vector<PipeObj*> pending;
    if (object)
        pending.push_back(object);
    while (!pending.empty()) {
        PipeObj* next = pending.back();
        pending.pop_back();
        if (Raster* raster = AsRaster(next)) {
            bytes += static_cast<size_t>(raster->bufferBytes());
            if (raster->palette)
                bytes += static_cast<size_t>(raster->palette->count) * 3;
        }
        for (int i = 0, n = next->getChildCount(); i < n; ++i) {
            // Children may be missing, and the empty places are skipped, so nothing taken from the
            // list is null.
            if (PipeObj* child = next->getChild(i))
                pending.push_back(child);
        }
    }
    return bytes;
}

void ScriptMediaUpdateMemory(jseContext cx, jseVariable media, const ScriptMediaData& data)
{
    // The engine cannot see native memory, so this must follow each change of the held pixels or
    // layers. The total is computed anew every time, which makes a repeated call harmless.
    if (media)
        jseSetObjectMemory(cx, media, PipeObjNativeBytes(data.heldObject));
}

void ScriptMediaHold(jseContext cx, jseVariable media, ScriptMediaData& data, PipeObj* object)
{
    // Takes ownership of object and deletes the one held before; null empties the Media. If it is
    // the same object, deleting it would destroy what is to be kept, so only the size below is
    // refreshed.
    if (data.heldObject != object) {
        DeletePipeObj(data.heldObject);
        data.heldObject = object;
    }
    ScriptMediaUpdateMemory(cx, media, data);
}

bool NewScriptMediaObject(jseContext cx, PipeObj* object, jseVariable* out)
{
    *out = nullptr;
    // The class's own constructor is called by its global name, so the new object gets the same
    // class name, data and callbacks as one a script makes.
    jseVariable made = nullptr;
    if (!CallGlobalFunction(cx, L"Media", nullptr, &made))
        return false;
    ScriptMediaData* data = ScriptMediaDataOf(cx, made);
    // Whatever the call returned must really be a Media with data; if not, the variable is
    // released and the caller still owns the image.
    if (!data) {
        jseDestroyVariable(cx, made);
        return false;
    }
    // The image changes hands only here, after everything that can answer false, so a caller
    // releases its own hold when it sees true. A null image leaves the new Media empty.
    if (object)
        ScriptMediaHold(cx, made, *data, object);
    *out = made;
    return true;
}

void MakeMediaTheResponse(jseContext cx, jseVariable content, jseVariable saveParameters)
{
    // Only passes the call on; neither the content nor the save parameters are checked here.
    SetResponseObject(cx, content, saveParameters);
}
