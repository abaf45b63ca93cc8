/*
 * Flattens the layers of a media into one raster, and builds tracks from rasters, other tracks and
 * flattened media. Flattening prepares an output raster, then for each layer it draws runs the
 * deferred commands attached to it and places the outcome, going on with a new output if a command
 * swaps the old one. The result replaces the media in the context unless the caller supplied the
 * output as second object. Adding a media to a track uses that second way, so the media survives.
 * The remaining commands set a track's time base and store composite settings on a layer.
 */
#include "pixmill/imageops/Collapse.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/Geometry.h"
#include "pixmill/imageops/Placement.h"
#include "pixmill/imageops/TrackFrames.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/SelectionList.h"
#include "pixmill/media/model/Track.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

const ParamTableEntry kCollapseParams[] = {
    {kParamTypeText, L"Layers", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"LikePS", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"VisibleOnly", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// RGBA-16 is named apart, so it counts as having alpha even if its type info gives no alpha byte.
bool HasAlphaChannel(const Raster& raster)
{
    return raster.typeInfo().alphaByte >= 0 || raster.rasterType == kRasterTypeRGBA16;
}

bool HasAttachment(const PipeObj& object, const wchar_t* name)
{
    return object.attachments && object.attachments->entries.count(name) != 0;
}

// Null when nothing is attached at this index, which is how ApplyLayerCommands finds the end. The
// cast is unchecked, so the name must be one that holds parameter sets.
const ParamSet* AttachedSet(const PipeObj& object, const wchar_t* name, int index)
{
    return static_cast<const ParamSet*>(PipeObjGetAttachmentItem(object.attachments, name, index));
}

// Lifts the iteration's taken mark off a layer while a deferred command reads it as its
// source: the command draws only into the collapsed raster, so it may take the layer.
struct MarkLifted {
    PipeObj* layer;
    // The state found at construction: a layer that was not marked is not marked afterwards
    // either.
    bool marked;
    explicit MarkLifted(const Raster* raster)
        : layer(const_cast<Raster*>(raster)), marked((raster->flags & kPipeObjIterationMark) != 0)
    {
        layer->flags &= static_cast<uint16_t>(~kPipeObjIterationMark);
    }
    ~MarkLifted()
    {
        if (marked)
            layer->flags |= kPipeObjIterationMark;
    }
    MarkLifted(const MarkLifted&) = delete;
    MarkLifted& operator=(const MarkLifted&) = delete;
};

// Runs the deferred commands of a layer; *layer ends as the processed copy when one ran.
// Each runs as a direct call would, its parameters declared and checked first.
ErrorCode ApplyLayerCommands(PipeObj** collapsed, const Raster* original, OwnedPipeObj& processed, const Raster** layer)
{
    ErrorCode last = kErrNone;
    // One index runs over both names, and at each index an FXCommand is taken ahead of a
    // CPCommand. With an FXCommand at 0 and a CPCommand at 1, the first changes a copy of the
    // layer, the second draws with that copy as its source, and index 2, holding neither, ends the
    // run.
    for (int k = 0;; ++k) {
        const ParamSet* fx = AttachedSet(*original, L"FXCommand", k);
        const ParamSet* cp = fx ? nullptr : AttachedSet(*original, L"CPCommand", k);
        const ParamSet* item = fx ? fx : cp;
        if (!item)
            return last;
        // The command gets a copy of its parameters because running it may change the set, and the
        // attached one has to serve the next collapse too.
        ParamSet* raw = nullptr;
        if (ParamSetCopy(&raw, item) != kErrNone)
            return last;
        ParamSetPtr params(raw);
        const bool known = FindPipeCommand(item->name()) != nullptr;
        if (fx) {
            // Cloned from the current *layer, not from the original, so effects build on one
            // another and the media's own layer stays untouched.
            OwnedPipeObj copy((*layer)->clone(0));
            if (known) {
                // Ownership is let go for the call because the command may delete the object and
                // put another in target. Keep takes back whatever is there when this block ends,
                // before copy is moved on below.
                PipeObj* target = copy.release();
                // The runner hands back the object the command left, also when it throws.
                struct Keep {
                    OwnedPipeObj& owner;
                    PipeObj*& object;
                    ~Keep() { owner.reset(object); }
                } keep{copy, target};
                last = ExecuteCommand(&target, params.get(), nullptr);
            }
            // This frees the previous copy, which *layer may still point to, so *layer is set anew
            // at once. An unknown command leaves a plain clone here.
            processed = std::move(copy);
            *layer =
                processed && processed->type == kPipeObjRaster ? static_cast<const Raster*>(processed.get()) : nullptr;
            // The effect left no raster to draw. Its own error is passed on if it had one,
            // otherwise kErrBadCast.
            if (!*layer)
                return last != kErrNone ? last : kErrBadCast;
        } else if (known) {
            // A CPCommand finds the layer through this text and draws into *collapsed, which it
            // may replace; Collapse compares the pointers afterwards.
            params->setText(L"Source", PipeObjSourceText(*layer).c_str());
            MarkLifted lifted(*layer);
            last = ExecuteCommand(collapsed, params.get(), nullptr);
        }
        if (last != kErrNone)
            return last;
    }
}

void FillAll(Raster& raster, uint8_t value) { std::memset(raster.pixels, value, raster.bufferBytes()); }

ErrorCode MakeResult(PipeContext* context, Media& media, Raster** out)
{
    std::wstring message;
    int type = MediaCheckColorModels(&media, &message);
    // A negative type means that no common type was found for the layers; the message, if there is
    // one, goes to the context.
    if (type < 0) {
        if (!message.empty())
            PipeContextSetErrorText(context, -1, message.c_str());
        return kErrNoMedia;
    }
    auto* first = static_cast<Raster*>(PipeObjFindByType(&media, kPipeObjRaster));
    if (!first)
        return kErrNoMedia;
    Raster* made = nullptr;
    ErrorCode result = RasterNewFrom(&made, first, media.width, media.height, type);
    if (result != kErrNone)
        return kErrInsufficientMemory;
    // The first layer serves as the pattern, but its position must not carry over: the result
    // covers the media from its origin.
    made->left = made->top = 0;
    // Drops what came from the first layer; Collapse adds the media's own attachments at the end.
    DeleteAttachmentMap(&made->attachments);
    if (made->palette) {
        // Keeps the colour indices inside the palette. With 16 entries, a foreColor of 200 becomes
        // 15 and a backColor of 200 becomes 0; an empty palette gives 0 for both.
        int count = made->palette->count;
        if (made->foreColor >= static_cast<uint64_t>(count))
            made->foreColor = count > 0 ? count - 1 : 0;
        if (made->backColor >= static_cast<uint64_t>(count))
            made->backColor = 0;
    }
    *out = made;
    return kErrNone;
}

ErrorCode PlaceLayer(PipeObj** result, const Raster& layer, bool firstPlaced, bool likePs)
{
    ParamSetPtr params;
    ParamSet* raw = nullptr;
    if (ParamSetNew(&raw) != kErrNone)
        return kErrInsufficientMemory;
    params.reset(raw);
    // Without a handle of its own the layer is held by its top left corner, the point that left
    // and top describe.
    if (layer.handleX[0])
        params->setText(L"HandleX", layer.handleX);
    else
        params->setText(L"HandleX", L"Left");
    if (layer.handleY[0])
        params->setText(L"HandleY", layer.handleY);
    else
        params->setText(L"HandleY", L"Top");
    params->setInt(L"X", layer.left);
    params->setInt(L"Y", layer.top);
    params->setInt(L"Opacity", layer.opacity);
    // The first layer drawn ignores its own blend mode, having just the fill beneath it. Copy puts
    // its pixels down as they are; under LikePS a layer with alpha is blended instead, so the fill
    // shows through where it is transparent.
    if (firstPlaced)
        params->setText(L"Blend", likePs && HasAlphaChannel(layer) ? L"Normal" : L"Copy");
    else
        params->setText(L"Blend", layer.blend[0] ? layer.blend : L"Normal");
    return PlaceRaster(static_cast<Raster*>(*result), const_cast<Raster*>(&layer), nullptr, params.get());
}

ErrorCode Collapse(PipeContext* context)
{
    // The cast relies on ExecuteCollapse having checked the target's type.
    Media& media = *static_cast<Media*>(context->target);
    ParamSet& params = *context->params;
    Raster* output = nullptr;
    // Decides ownership for the rest of the function: a supplied output stays the caller's, one
    // made here belongs to made until the end.
    const bool supplied = context->secondObject != nullptr;
    if (supplied) {
        if (context->secondObject->type != kPipeObjRaster)
            return kErrParameterBad;
        output = static_cast<Raster*>(context->secondObject);
    }
    // A media without layers is left as it is and counts as success.
    if (media.layerCount() == 0)
        return kErrNone;
    bool likePs = params.getBool(L"LikePS");
    bool selected = HasSelectionParam(&params);
    OwnedPipeObj made;
    if (!output) {
        Raster* raw = nullptr;
        if (ErrorCode result = MakeResult(context, media, &raw); result != kErrNone)
            return result;
        made.reset(raw);
        output = raw;
    }
    // All ones is white in RGB but would be full ink in CMYK, so CMYK starts from 0 even under
    // LikePS.
    if (likePs && output->colorModel() != kColorModelCMYK)
        FillAll(*output, 0xFF);
    else
        FillAll(*output, 0);

    // The deferred commands work through this pointer, so a swap shows up as result differing from
    // output.
    PipeObj* result = output;
    ErrorCode code = kErrNone;
    {
        // The iterator lives in this block so that it is gone before the media it walks is deleted
        // below.
        PipeIter* rawIter = nullptr;
        code = PipeIterCreate(&rawIter, &media, &params, 0, kPipeObjRaster);
        PipeIterPtr iter(rawIter);
        bool firstPlaced = true;
        while (code == kErrNone) {
            PipeObj* object = nullptr;
            iter->next(&object, nullptr, nullptr);
            if (!object || object->type != kPipeObjRaster)
                break;
            const auto* layer = static_cast<const Raster*>(object);
            // A hidden layer is drawn if the parameters carry a selection. Layers skipped here or
            // below leave firstPlaced set, so the role of first layer falls to the next one drawn.
            if ((layer->flags & kPipeObjHidden) && !selected)
                continue;
            if (HasAttachment(*layer, L"ALCommand"))
                continue;
            // Declared inside the loop but ahead of placed, which may point into it: the copy must
            // last until PlaceLayer has drawn it.
            OwnedPipeObj processed;
            const Raster* placed = layer;
            if ((code = ApplyLayerCommands(&result, layer, processed, &placed)) != kErrNone)
                break;
            if (result != output) {
                // A deferred command replaced the result, deleting the one it was given;
                // keep drawing into the new one. A caller that gave the raster takes the
                // new one back in its place.
                if (supplied) {
                    context->secondObject = result;
                } else {
                    (void)made.release();
                    // The old raster is already gone, so made lets go of it without deleting
                    // before taking the new one.
                    made.reset(result);
                }
                // The replacement can be null or some other kind of object, and nothing can be
                // drawn into that.
                output = result && result->type == kPipeObjRaster ? static_cast<Raster*>(result) : nullptr;
                if (!output) {
                    code = kErrBadCast;
                    break;
                }
            }
            if ((code = PlaceLayer(&result, *placed, firstPlaced, likePs)) != kErrNone)
                break;
            // Makes the base opaque before further layers are blended onto it. The media's
            // keep-alpha flag prevents this in any case; its flatten-alpha flag prevents it unless
            // LikePS is set.
            if (firstPlaced && HasAlphaChannel(*output) && !(media.flags & kPipeObjKeepAlpha) &&
                (likePs || !(media.flags & kPipeObjFlattenAlpha)))
                RasterSetAlpha(output, 255);
            firstPlaced = false;
        }
    }
    // After a bad replacement output is null, so there is nothing to copy to.
    if (media.attachments && output)
        CopyAttachments(&output->attachments, media.attachments);
    if (supplied)
        return code;
    // An error in the layer loop also leads here: the media is still replaced, by the result as
    // far as it got, and the code reports the failure. Errors in MakeResult return earlier and
    // leave the media alone.
    DeletePipeObj(&media);
    context->target = made.release();
    return code;
}

// --- frames ---

// The selection rows reach the reading of Name, where a reader may take them (Select is
// which image of a camera raw file): here Select is documented like the other names, so
// this row replaces the selection table's undocumented one; its type and default are the same.
const ParamTableEntry kFrameAddParams[] = {
    {kParamTypeHintText, L"Name", 0, 0, 0, nullptr, L"filename or cachename", 0},
    {kParamTypeInt, L"Duration", 100, 1, 300000, nullptr, nullptr, 0},
    {kParamTypeText, L"Select", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kSetTimebaseParams[] = {
    {kParamTypeText, L"Timebase", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kSetTrackParams[] = {
    {kParamTypeText, L"!Track", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Blend", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Opacity", 255, 0, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"X", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Y", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

ErrorCode FlattenMedia(PipeObj* media, OwnedPipeObj& out)
{
    std::wstring message;
    int type = MediaCheckColorModels(media, &message);
    // Without a message there was nothing to flatten; with one, the layers' colour models do not
    // go together.
    if (type < 0)
        return message.empty() ? kErrNoMedia : kErrMixedColorSpaces;
    PipeContext* raw = nullptr;
    if (PipeContextCreate(&raw, nullptr) != kErrNone)
        return kErrInsufficientMemory;
    PipeContextPtr context(raw);
    Raster* result = nullptr;
    if (MakeResult(context.get(), *static_cast<Media*>(media), &result) != kErrNone)
        return kErrInsufficientMemory;
    out.reset(result);
    context->target = media;
    // Supplying the output makes ExecuteCollapse leave the media in place, as it may belong to the
    // caller of TrackAddObject.
    context->secondObject = result;
    ErrorCode code = ExecuteCollapse(0, context.get());
    if (context->secondObject != out.get()) {
        (void)out.release(); // deleted by the deferred command that replaced it
        out.reset(context->secondObject);
    }
    // Both are borrowed: the media is the caller's and the raster is held by out. They are taken
    // out before the context itself is deleted.
    context->target = nullptr;
    context->secondObject = nullptr;
    return code;
}

// A raster this command loaded itself belongs to nothing else: it goes into the track as
// it is instead of as a copy (a copy of each added page cost a fresh buffer and a pass).
ErrorCode AddImage(Track* track, PipeObj* image, OwnedPipeObj& owned, int duration)
{
    // The parent test matters because a raster that sits inside another object cannot be given
    // away alone. Index -1 appends, and the last argument chooses between copying the raster and
    // handing it over.
    if (owned && image->type == kPipeObjRaster && !image->parent)
        return TrackSetFrame(track, -1, static_cast<Raster*>(owned.release()), duration, false);
    return TrackAddObject(track, image, duration);
}

ErrorCode FrameAdd(PipeContext* context)
{
    ParamSet& params = *context->params;
    int duration = params.getInt(L"Duration");
    PipeObj* image = nullptr;
    bool loaded = false;
    std::wstring message;
    ErrorCode result = ObjectFromSourceOrName(&image, &params, &loaded, &message);
    // Wrapped before the result is checked, so the early returns free a loaded image; one found by
    // other means stays with its owner.
    OwnedPipeObj owned(loaded ? image : nullptr);
    if (result != kErrNone)
        return message.empty() ? result : PipeContextSetErrorText(context, result, message.c_str());
    if (!image)
        return kErrParameterMissing;
    auto* track =
        context->target && context->target->type == kPipeObjTrack ? static_cast<Track*>(context->target) : nullptr;
    // An existing track grows in place. Any other target becomes the start of a new track: a
    // raster target plus a raster image gives a track of two frames, which then takes the target's
    // place.
    if (track) {
        if (track->elementType != kPipeObjRaster)
            return kErrParameterBad;
        return AddImage(track, image, owned, duration);
    }
    Track* made = nullptr;
    if ((result = TrackCreate(&made, kPipeObjRaster, L"")) != kErrNone)
        return result;
    OwnedPipeObj newTrack(made);
    // On failure newTrack frees the unfinished track, and the context keeps its old target.
    if (context->target && (result = TrackAddObject(made, context->target, duration)) != kErrNone)
        return result;
    // The image may be the old object or lie inside it: it goes only once the image is in.
    result = AddImage(made, image, owned, duration);
    if (context->target)
        DeletePipeObj(context->target);
    context->target = newTrack.release();
    return result;
}

} // namespace

int DeclareCollapseParams(uint16_t, PipeContext* context)
{
    int result = DeclarePlacementParams(context->params);
    if (result == kErrNone)
        result = DeclareSelectionParams(context->params);
    return result != kErrNone ? result : DeclareParameters(context->params, kCollapseParams);
}

int ExecuteCollapse(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    // A single raster is already flat, so this is success and not an error.
    if (context->target->type == kPipeObjRaster)
        return kErrNone;
    if (context->target->type != kPipeObjMedia)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Collapse(context); });
}

ErrorCode TrackAddObject(Track* track, PipeObj* object, int duration)
{
    switch (object->type) {
    case kPipeObjRaster:
        return TrackSetFrame(track, -1, static_cast<Raster*>(object), duration, true);
    case kPipeObjTrack: {
        auto* from = static_cast<Track*>(object);
        // Counted once: a track added to itself would otherwise grow without end.
        const int count = from->frameCount();
        for (int i = 0; i < count; ++i) {
            PipeObj* frame = from->frameAt(i)->object.get();
            // Frames appended before this one stay in the track; there is no rollback.
            if (frame->type != kPipeObjRaster)
                return kErrParametersClash;
            if (ErrorCode result = TrackSetFrame(track, -1, static_cast<Raster*>(frame), duration, true);
                result != kErrNone)
                return result;
        }
        return kErrNone;
    }
    case kPipeObjMedia: {
        OwnedPipeObj flat;
        ErrorCode result = FlattenMedia(object, flat);
        if (result != kErrNone)
            return result;
        if (!flat || flat->type != kPipeObjRaster)
            return kErrUnknownException;
        // The flattened raster was made for this track, so it is handed over instead of copied.
        return TrackSetFrame(track, -1, static_cast<Raster*>(flat.release()), duration, false);
    }
    default:
        return kErrParametersClash;
    }
}

int DeclareFrameAddParams(uint16_t, PipeContext* context) { return DeclareWithSelection(context, kFrameAddParams); }

int FrameAddExecute(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return FrameAdd(context); });
}

int DeclareSetTimebaseParams(uint16_t, PipeContext* context)
{
    return DeclareWithSelection(context, kSetTimebaseParams);
}

int SetTimebaseExecute(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const wchar_t* text = context->params->getText(L"Timebase");
    // A missing Timebase is stored as 0, not left at its old value.
    int value = text ? ParamTextToInt(text) : 0;
    if (!context->target || context->target->type != kPipeObjTrack)
        return kErrParameterBad;
    static_cast<Track*>(context->target)->timeBase = value;
    return kErrNone;
}

int DeclareSetTrackParams(uint16_t, PipeContext* context) { return DeclareWithSelection(context, kSetTrackParams); }

int SetTrackExecute(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    ParamSet& params = *context->params;
    const wchar_t* name = params.getText(L"Track");
    const wchar_t* blend = params.getText(L"Blend");
    // Tell a given value from a declared default. Opacity defaults to 255, so without its flag a
    // call that sets X alone would turn a stored opacity of 128 into 255.
    bool opacityGiven = false, xGiven = false, yGiven = false;
    int opacity = params.getInt(L"Opacity", &opacityGiven);
    int x = params.getInt(L"X", &xGiven), y = params.getInt(L"Y", &yGiven);
    if (!context->target)
        return kErrNoMedia;
    int index = PipeObjFindChild(context->target, kPipeObjRaster, name);
    if (index < 0)
        return kErrObjectNotFound;
    // Only a media has its layer looked up by index; for another target the search served as a
    // test of the name, and the settings go on the target itself.
    PipeObj* layer = context->target->type == kPipeObjMedia ? context->target->getChild(index) : context->target;
    if (!layer)
        return kErrObjectNotFound;
    ParamSet* raw = nullptr;
    const auto* existing = static_cast<const ParamSet*>(PipeObjGetAttachmentItem(layer->attachments, L"composite", 0));
    // Starting from a copy of the stored settings keeps those that this call does not mention.
    int result = existing ? ParamSetCopy(&raw, existing) : ParamSetNew(&raw);
    if (result != kErrNone)
        return result;
    ParamSetPtr settings(raw);
    if (blend && *blend)
        settings->setString(L"Blend", blend);
    if (opacityGiven)
        settings->setInt(L"Opacity", opacity);
    if (xGiven)
        settings->setInt(L"X", x);
    if (yGiven)
        settings->setInt(L"Y", y);
    // The set is empty when the layer had no settings and the call gave none; null is then passed
    // instead of an empty set.
    return ParamSetAttachToObject(settings->values().empty() ? nullptr : settings.get(), layer, L"composite");
}
