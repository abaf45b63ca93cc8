// The IDE's Media class: the C media exports for handles that travel as longs. A layer
// picks 0 to a media's layer count - 1, layer 0 of any other object; a read clears the
// raster's iteration mark as the C exports do.
#include "com_ostrand_ide_engine_Media.h"
#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/devicehost/HuekeeperSuite.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/server/embedding/MediaHandles.h"
#include "pixmill/server/embedding/MediaPick.h"
#include "pixmill/server/embedding/java/JavaText.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace {

// The integer answer when there is no raster to read or the array given does not fit. The
// getMediaData methods return it beside the engine's own error codes, with 0 for success.
constexpr jint kNone = -1;
constexpr jint kNoColourEngine = 54; // "The Color Management Plugin is not installed"

// A handle travels as its pointer value. The step through intptr_t keeps the two conversions
// symmetrical where pointers are narrower than a jlong.
MediaHandle* HandleOf(jlong value) { return reinterpret_cast<MediaHandle*>(static_cast<intptr_t>(value)); }
jlong LongOf(MediaHandle* handle) { return static_cast<jlong>(reinterpret_cast<intptr_t>(handle)); }

// The layer pick of a handle, with its raster (null when it has none).
struct LayerPick {
    // The root is the handle's own object and the pick is the layer or frame chosen in it. A pick
    // can be there without a raster, so methods that need only names or flags test the pick.
    PipeObj* root = nullptr;
    PipeObj* pick = nullptr;
    Raster* raster = nullptr;
};

// An unreadable handle leaves all three pointers null; a negative layer leaves only the root set.
LayerPick PickLayer(jlong handle, jint layer)
{
    LayerPick found;
    found.root = ReadableObject(HandleOf(handle));
    if (!found.root || layer < 0)
        return found;
    found.pick = PickLayerOrFrame(found.root, layer, 1);
    found.raster = RasterOfPick(found.pick);
    return found;
}

// Runs body on the pick's raster, the iteration mark cleared afterwards; none without one.
template <class T, class Body>
T WithRaster(jlong handle, jint layer, T none, Body&& body)
{
    // The caller's none value stands for a missing raster and for an exception thrown by the body
    // alike.
    return Util::GuardValue<T>(none, [&]() -> T {
        const LayerPick found = PickLayer(handle, layer);
        // The mark is set up before the body runs, so its destructor does its work on a normal
        // return and on an exception.
        RasterReadMark mark(found.raster);
        return found.raster ? body(*found.raster, found) : none;
    });
}

jstring Text(JNIEnv* env, const std::wstring& text) { return WideToJava(env, text); }

// A failed lookup leaves a NoSuchFieldError pending, which has to be gone before the next JNI
// call. The callers go on with their other fields whatever the answer.
bool SetIntField(JNIEnv* env, jobject object, jclass type, const char* name, jint value)
{
    jfieldID field = env->GetFieldID(type, name, "I");
    if (!field) {
        env->ExceptionClear(); // an info class without the field keeps it unset
        return false;
    }
    env->SetIntField(object, field, value);
    return true;
}

// Rows read as RGBA-32 into the array, row by row: the last load's code.
jint CopyConvertedRows(JNIEnv* env, Raster& raster, jintArray pixels)
{
    ScopedRasterSeg segment;
    // The segment is asked for RGBA-32 whatever type the raster has, so the conversion happens in
    // the load and the loop below sees four bytes a pixel.
    if (const ErrorCode opened = RasterSegInit(&raster, kSegRead, kRasterTypeRGBA32, &segment.segment); opened != 0)
        return opened;
    // One int for each pixel: a width of 100 copies 400 bytes a row.
    std::vector<jint> row(static_cast<size_t>(raster.width));
    for (int32_t y = 0; y < raster.height; ++y) {
        uint8_t* loaded = nullptr;
        // A load that reports success but gives no memory counts as kNone. Rows copied before a
        // failure stay in the array.
        if (const ErrorCode code = segment->load(0, y, raster.width - 1, y, &loaded); code != 0 || !loaded)
            return code != 0 ? code : kNone;
        // B, G, R, A in memory read as a little-endian int: 0xAARRGGBB.
        std::memcpy(row.data(), loaded, row.size() * sizeof(jint));
        // Rows are packed without padding, so row 2 of a raster 100 wide starts at index 200. The
        // offset is multiplied in 64 bits, and the caller has already checked that the array holds
        // width times height.
        env->SetIntArrayRegion(pixels, static_cast<jsize>(static_cast<int64_t>(y) * raster.width),
                               static_cast<jsize>(row.size()), row.data());
    }
    return 0;
}

} // namespace

jint Java_com_ostrand_ide_engine_Media_getWidth(JNIEnv*, jclass, jlong handle, jint layer)
{
    return WithRaster<jint>(handle, layer, kNone, [](Raster& raster, const LayerPick&) { return raster.width; });
}

jint Java_com_ostrand_ide_engine_Media_getHeight(JNIEnv*, jclass, jlong handle, jint layer)
{
    return WithRaster<jint>(handle, layer, kNone, [](Raster& raster, const LayerPick&) { return raster.height; });
}

jboolean Java_com_ostrand_ide_engine_Media_getInfo(JNIEnv* env, jclass, jlong handle, jobject info, jint layer)
{
    // Tested before anything else because GetObjectClass needs a real object.
    if (!info)
        return JNI_FALSE;
    return WithRaster<jboolean>(handle, layer, JNI_FALSE, [&](Raster& raster, const LayerPick&) {
        IdeRasterInfo read{};
        // Only bitsPerPixel is taken from this call; the other values come from the raster picked
        // above. The struct starts zeroed because the call's result is not looked at.
        GetRasterInfo(HandleOf(handle), layer, 1, &read); // the same fields as the C twin
        LocalRef<jclass> type(env, env->GetObjectClass(info));
        SetIntField(env, info, type.get(), "rasterType", raster.rasterType);
        SetIntField(env, info, type.get(), "height", raster.height);
        SetIntField(env, info, type.get(), "width", raster.width);
        SetIntField(env, info, type.get(), "rowBytes", raster.rowBytes);
        SetIntField(env, info, type.get(), "bitsPerPixel", read.bitsPerPixel);
        // Without a palette the field is not written, so an info object that is used again keeps
        // its earlier size.
        if (raster.palette)
            SetIntField(env, info, type.get(), "colorTableSize", raster.palette->count);
        return JNI_TRUE;
    });
}

jint Java_com_ostrand_ide_engine_Media_getMediaType(JNIEnv*, jclass, jlong handle)
{
    // The type belongs to the root object, so no layer is picked and no raster is needed.
    return Util::GuardValue<jint>(kNone, [&]() -> jint {
        PipeObj* object = ReadableObject(HandleOf(handle));
        return object ? object->type : kNone;
    });
}

jdouble Java_com_ostrand_ide_engine_Media_getXResolution(JNIEnv*, jclass, jlong handle, jint layer)
{
    return WithRaster<jdouble>(handle, layer, -1.0, [](Raster& raster, const LayerPick&) { return raster.xDpi; });
}

jdouble Java_com_ostrand_ide_engine_Media_getYResolution(JNIEnv*, jclass, jlong handle, jint layer)
{
    return WithRaster<jdouble>(handle, layer, -1.0, [](Raster& raster, const LayerPick&) { return raster.yDpi; });
}

jobject Java_com_ostrand_ide_engine_Media_getColor(JNIEnv* env, jclass, jlong handle, jint layer, jint x, jint y)
{
    // This method calls the C export directly and does not pass through PickLayer, so it has to
    // refuse negative layers itself.
    if (layer < 0)
        return nullptr;
    int32_t red = 0, green = 0, blue = 0, alpha = 0;
    if (GetColor(HandleOf(handle), layer, 1, x, y, &red, &green, &blue, &alpha) != 0)
        return nullptr;
    LocalRef<jclass> type(env, env->FindClass("java/awt/Color"));
    // The four ints of this constructor are red, green, blue and alpha, in that order.
    jmethodID make = type ? env->GetMethodID(type.get(), "<init>", "(IIII)V") : nullptr;
    if (!make) {
        env->ExceptionClear();
        return nullptr;
    }
    jobject colour = env->NewObject(type.get(), make, red, green, blue, alpha);
    // Java's Color throws for a component outside 0 to 255. The exception is cleared here and the
    // IDE gets null.
    ClearJavaException(env);
    return colour;
}

jstring Java_com_ostrand_ide_engine_Media_getBlend(JNIEnv* env, jclass, jlong handle, jint layer)
{
    return WithRaster<jstring>(handle, layer, nullptr,
                               [&](Raster& raster, const LayerPick&) { return Text(env, raster.blend); });
}

jint Java_com_ostrand_ide_engine_Media_getOpacity(JNIEnv*, jclass, jlong handle, jint layer)
{
    return WithRaster<jint>(handle, layer, kNone, [](Raster& raster, const LayerPick&) { return raster.opacity; });
}

jboolean Java_com_ostrand_ide_engine_Media_isVisible(JNIEnv*, jclass, jlong handle, jint layer)
{
    // Visibility is a flag of the pick, so this does not go through WithRaster: an object without
    // a raster can still be visible. No pick counts as not visible.
    return Util::GuardValue<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const LayerPick found = PickLayer(handle, layer);
        RasterReadMark mark(found.raster);
        return found.pick && !(found.pick->flags & kPipeObjHidden) ? JNI_TRUE : JNI_FALSE;
    });
}

jint Java_com_ostrand_ide_engine_Media_getMediaData__JI_3I(JNIEnv* env, jclass, jlong handle, jint layer,
                                                           jintArray pixels)
{
    if (!pixels)
        return kNone;
    const int64_t length = env->GetArrayLength(pixels);
    // There are three ways through: a Pal8 raster gives its palette, a CMYK raster is converted by
    // the colour engine first, and the rest are read directly as RGBA-32.
    return WithRaster<jint>(handle, layer, kNone, [&](Raster& raster, const LayerPick&) -> jint {
        if (raster.rasterType == kRasterTypePal8) {
            // The palette instead of pixels; the byte[] overload gives the indices.
            const int32_t count = raster.palette ? raster.palette->count : 0;
            // A longer array is accepted, and its elements past the palette are left as they were.
            if (length < count)
                return kNone;
            for (int32_t i = 0; i < count; ++i) {
                // Entries are three bytes each, so entry 2 starts at byte 6. Bytes 0x12, 0x34,
                // 0x56 become 0x123456; the top byte stays 0, unlike the pixels of the other
                // types, which carry alpha there.
                const uint8_t* entry = raster.palette->entries + 3 * i;
                const jint colour = entry[0] << 16 | entry[1] << 8 | entry[2];
                env->SetIntArrayRegion(pixels, i, 1, &colour);
            }
            return 0;
        }
        // The product is taken in 64 bits: 50000 by 50000 is 2,500,000,000, which does not fit a
        // 32-bit int and would spoil the comparison.
        if (length < static_cast<int64_t>(raster.width) * raster.height)
            return kNone;
        if (raster.colorModel() != kColorModelCMYK)
            return CopyConvertedRows(env, raster, pixels);
        // The conversion is looked up on each call, and a CMYK raster cannot be read without it.
        ColorConvertFunction convert = FindHuekeeperConversion();
        if (!convert)
            return kNoColourEngine;
        Raster* out = nullptr;
        const int result = convert(nullptr, &raster, &out, 1);
        // Ownership is taken before the result is judged, so the new raster is deleted on every
        // return below.
        std::unique_ptr<PipeObj> converted(out); // the caller deletes the new raster
        if (!out)
            return result != 0 ? result : kNone; // no raster: nothing written
        // The array was measured against the source raster. A converted raster of another size
        // could run past its end or shift the rows.
        if (out->width != raster.width || out->height != raster.height)
            return kNone;
        return CopyConvertedRows(env, *out, pixels);
    });
}

jint Java_com_ostrand_ide_engine_Media_getMediaData__JI_3B(JNIEnv* env, jclass, jlong handle, jint layer,
                                                           jbyteArray data)
{
    if (!data)
        return kNone;
    const int64_t length = env->GetArrayLength(data);
    return WithRaster<jint>(handle, layer, kNone, [&](Raster& raster, const LayerPick&) -> jint {
        // Only these two types are handed out as raw bytes: palette indices or grey values, with
        // no conversion.
        if (raster.rasterType != kRasterTypePal8 && raster.rasterType != kRasterTypeGray8)
            return kNone;
        const uint64_t bytes = raster.bufferBytes();
        // The array is measured against the whole buffer and not against width times height,
        // because the buffer is copied in one piece. The check also means the byte count fits the
        // jsize cast below.
        if (static_cast<uint64_t>(length) < bytes || !raster.pixels)
            return kNone;
        env->SetByteArrayRegion(data, 0, static_cast<jsize>(bytes),
                                reinterpret_cast<const jbyte*>(static_cast<uint8_t*>(raster.pixels)));
        return 0;
    });
}

jlong Java_com_ostrand_ide_engine_Media_runScript(JNIEnv* env, jclass, jlong handle, jstring commandLine)
{
    MediaHandle* current = HandleOf(handle);
    // The catch is written out here instead of using GuardValue, because the script may already
    // have changed the current handle when something throws, and Java must get that handle and not
    // a fixed value.
    try {
        // Zero is allowed and starts the script without a media; any other value must be a handle
        // the engine knows.
        if (handle != 0 && !KnownHandle(current))
            return 0; // a made-up handle is none
        const std::wstring line = JavaToWide(env, commandLine).value_or(L"");
        RunScript(&current, line.c_str());
        return LongOf(current);
    } catch (...) {
        return LongOf(current);
    }
}

jint Java_com_ostrand_ide_engine_Media_getLayerCount(JNIEnv*, jclass, jlong handle)
{
    return Util::GuardValue<jint>(0, [&]() -> jint {
        PipeObj* object = ReadableObject(HandleOf(handle));
        if (!object)
            return 0;
        // An object that is not a Media counts as one layer, which matches layer 0 being its only
        // valid pick. An unreadable handle gives 0.
        return object->type == kPipeObjMedia ? static_cast<Media*>(object)->layerCount() : 1;
    });
}

jstring Java_com_ostrand_ide_engine_Media_getLayerName(JNIEnv* env, jclass, jlong handle, jint layer)
{
    return Util::GuardValue<jstring>(nullptr, [&]() -> jstring {
        const LayerPick found = PickLayer(handle, layer);
        RasterReadMark mark(found.raster);
        if (!found.pick)
            return nullptr;
        // An unnamed layer is called by its number, so layer 2 without a name gives "2". Null is
        // kept for a layer that cannot be picked.
        return Text(env, found.pick->name[0] ? std::wstring(found.pick->name) : std::to_wstring(layer));
    });
}

jlong Java_com_ostrand_ide_engine_Media_getIcon(JNIEnv*, jclass, jlong handle, jint layer, jint width, jint height)
{
    return WithRaster<jlong>(handle, layer, 0, [&](Raster& raster, const LayerPick&) -> jlong {
        // The icon is scaled from a copy, so the media being shown is not changed.
        OwnedPipeObj copy(raster.clone(0));
        if (!copy)
            return 0;
        // The new handle takes over the copy and goes to Java, which has to give it back through
        // Media.free.
        MediaHandle* icon = NewMediaHandle(copy.release(), -1);
        wchar_t line[96];
        // A width of 64 and a height of 48 give "scale( Xs=64 Ys=48 Constrain=true)". Even the
        // longest ints leave room in the 96 characters.
        std::swprintf(line, 96, L"scale( Xs=%d Ys=%d Constrain=true)", width, height);
        // The command gets the address of the handle's object pointer, so it can put its result in
        // place of the copy.
        RunCommandLineFor(*icon, &icon->object, line);
        return LongOf(icon);
    });
}

jboolean Java_com_ostrand_ide_engine_Media_mediaDifferent(JNIEnv*, jclass, jlong a, jlong b)
{
    return IsMediaDifferent(HandleOf(a), HandleOf(b)) ? JNI_TRUE : JNI_FALSE;
}

jboolean Java_com_ostrand_ide_engine_Media_scriptObject(JNIEnv*, jclass, jlong handle)
{
    return IsOwnedByScript(HandleOf(handle)) ? JNI_TRUE : JNI_FALSE;
}

jint Java_com_ostrand_ide_engine_Media_getChangeCount(JNIEnv*, jclass, jlong handle)
{
    return GetChangeCount(HandleOf(handle));
}

jint Java_com_ostrand_ide_engine_Media_getErrorCode(JNIEnv*, jclass, jlong handle)
{
    return GetErrorCode(HandleOf(handle));
}

jstring Java_com_ostrand_ide_engine_Media_getErrorString(JNIEnv* env, jclass, jlong handle)
{
    // TakeEngineText frees the text after the conversion, and a null text reaches Java as null.
    return Util::GuardValue<jstring>(nullptr, [&] { return TakeEngineText(env, GetErrorString(HandleOf(handle))); });
}

jstring Java_com_ostrand_ide_engine_Media_makeSourceString(JNIEnv* env, jclass, jlong handle)
{
    return Util::GuardValue<jstring>(nullptr, [&] { return TakeEngineText(env, MakeSourceString(HandleOf(handle))); });
}

jstring Java_com_ostrand_ide_engine_Media_extensionToFileType(JNIEnv* env, jclass, jstring extension)
{
    return Util::GuardValue<jstring>(nullptr, [&]() -> jstring {
        const std::optional<std::wstring> text = JavaToWide(env, extension);
        // A null extension is passed on as null and not as an empty text, so the C export can tell
        // the two apart.
        return TakeEngineText(env, ConvertExtensionToFileType(text ? text->c_str() : nullptr));
    });
}

jlong Java_com_ostrand_ide_engine_Media_clone(JNIEnv*, jclass, jlong handle) { return LongOf(Clone(HandleOf(handle))); }

// Handles given to Java by getIcon or inside a Variable end here. The long must not be used
// afterwards, since it is only the old pointer value.
void Java_com_ostrand_ide_engine_Media_free(JNIEnv*, jclass, jlong handle) { Free(HandleOf(handle)); }
