// fontconfig and FreeType opened at their first call, not when the text device is loaded:
// with the PNG and Brotli libraries FreeType needs they were the largest part of the
// device's load, and most runs draw no text. The fonts library calls them by their own
// names; the entry points it uses are defined here and pass each call on to the library
// opened once ("libfontconfig.so.1", "libfreetype.so.6"; RTLD_NOW | RTLD_LOCAL, kept open
// until the process ends, so fontconfig's memory kept past FcFini never points into an
// unmapped library). When a library or one of its calls is missing, its set-up calls fail
// (FcInit answers false, FT_Init_FreeType an error), so no font is found; the other calls,
// reached only after a set-up succeeded, answer zero.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H
#include FT_LCD_FILTER_H
#include FT_BITMAP_H

#include "sdk/glue/OpenedLibrary.h"

#include <cstdarg>
#include <type_traits>

namespace {

// One pointer per fontconfig entry point in use. decltype takes each type from the library's
// header, so a wrong signature fails to compile. A null pointer means the library cannot be used.
struct FontconfigCalls {
    decltype(&FcConfigAppFontAddFile) configAppFontAddFile = nullptr;
    decltype(&FcConfigGetCurrent) configGetCurrent = nullptr;
    decltype(&FcConfigGetFonts) configGetFonts = nullptr;
    decltype(&FcConfigSubstitute) configSubstitute = nullptr;
    decltype(&FcDefaultSubstitute) defaultSubstitute = nullptr;
    decltype(&FcFini) fini = nullptr;
    decltype(&FcFontList) fontList = nullptr;
    decltype(&FcFontMatch) fontMatch = nullptr;
    decltype(&FcFontSetDestroy) fontSetDestroy = nullptr;
    decltype(&FcInit) init = nullptr;
    // The va_list form stands in for FcObjectSetBuild, whose variable arguments cannot be passed
    // on directly.
    decltype(&FcObjectSetVaBuild) objectSetVaBuild = nullptr;
    decltype(&FcObjectSetDestroy) objectSetDestroy = nullptr;
    decltype(&FcPatternAddBool) patternAddBool = nullptr;
    decltype(&FcPatternAddInteger) patternAddInteger = nullptr;
    decltype(&FcPatternAddString) patternAddString = nullptr;
    decltype(&FcPatternCreate) patternCreate = nullptr;
    decltype(&FcPatternDestroy) patternDestroy = nullptr;
    decltype(&FcPatternGetBool) patternGetBool = nullptr;
    decltype(&FcPatternGetInteger) patternGetInteger = nullptr;
    decltype(&FcPatternGetString) patternGetString = nullptr;
    decltype(&FcPatternReference) patternReference = nullptr;
    decltype(&FcWeightFromOpenType) weightFromOpenType = nullptr;
    decltype(&FcWeightToOpenType) weightToOpenType = nullptr;
};

// The same for FreeType. Adding a call takes a member here, a Resolve line in Ft and a forwarding
// definition below.
struct FreetypeCalls {
    decltype(&FT_Attach_File) attachFile = nullptr;
    decltype(&FT_Bitmap_Init) bitmapInit = nullptr;
    decltype(&FT_Done_Face) doneFace = nullptr;
    decltype(&FT_Done_FreeType) doneFreeType = nullptr;
    decltype(&FT_Get_Char_Index) getCharIndex = nullptr;
    decltype(&FT_Get_Kerning) getKerning = nullptr;
    decltype(&FT_Get_Sfnt_Table) getSfntTable = nullptr;
    decltype(&FT_GlyphSlot_Embolden) glyphSlotEmbolden = nullptr;
    decltype(&FT_GlyphSlot_Oblique) glyphSlotOblique = nullptr;
    decltype(&FT_Init_FreeType) initFreeType = nullptr;
    decltype(&FT_Library_SetLcdFilter) librarySetLcdFilter = nullptr;
    decltype(&FT_Load_Glyph) loadGlyph = nullptr;
    decltype(&FT_New_Face) newFace = nullptr;
    decltype(&FT_Outline_Done) outlineDone = nullptr;
    decltype(&FT_Outline_Get_Bitmap) outlineGetBitmap = nullptr;
    decltype(&FT_Outline_Get_CBox) outlineGetCBox = nullptr;
    decltype(&FT_Outline_New) outlineNew = nullptr;
    decltype(&FT_Outline_Transform) outlineTransform = nullptr;
    decltype(&FT_Outline_Translate) outlineTranslate = nullptr;
    decltype(&FT_Render_Glyph) renderGlyph = nullptr;
    decltype(&FT_Set_Pixel_Sizes) setPixelSizes = nullptr;
};

// The calls of the library, all null when it or one of them is missing.
template <class Calls, class Fill>
Calls Open(const char* fileName, Fill fill)
{
    // Static, so the library stays open after the return and the pointers stay valid. Each pair of
    // Calls and Fill gets its own instance, so fontconfig and FreeType do not share this one.
    static oxsdk::OpenedLibrary library(fileName);
    Calls calls;
    fill(library, calls);
    // All or nothing: a single missing entry point empties the whole set. Otherwise a caller could
    // create an object that it has no call to release.
    return library.failure().empty() ? calls : Calls{};
}

// The static is set once, at the first call, and other threads arriving meanwhile wait for it. A
// failure is kept as well, so the library is not tried again in this process.
const FontconfigCalls& Fc()
{
    static const FontconfigCalls calls =
        Open<FontconfigCalls>("libfontconfig.so.1", [](oxsdk::OpenedLibrary& library, FontconfigCalls& c) {
            // The string must be the exact exported name. A member without a line here stays null
            // although nothing failed, and its forwarding function would then quietly answer as if
            // the library were absent.
            library.Resolve(c.configAppFontAddFile, "FcConfigAppFontAddFile");
            library.Resolve(c.configGetCurrent, "FcConfigGetCurrent");
            library.Resolve(c.configGetFonts, "FcConfigGetFonts");
            library.Resolve(c.configSubstitute, "FcConfigSubstitute");
            library.Resolve(c.defaultSubstitute, "FcDefaultSubstitute");
            library.Resolve(c.fini, "FcFini");
            library.Resolve(c.fontList, "FcFontList");
            library.Resolve(c.fontMatch, "FcFontMatch");
            library.Resolve(c.fontSetDestroy, "FcFontSetDestroy");
            library.Resolve(c.init, "FcInit");
            library.Resolve(c.objectSetVaBuild, "FcObjectSetVaBuild");
            library.Resolve(c.objectSetDestroy, "FcObjectSetDestroy");
            library.Resolve(c.patternAddBool, "FcPatternAddBool");
            library.Resolve(c.patternAddInteger, "FcPatternAddInteger");
            library.Resolve(c.patternAddString, "FcPatternAddString");
            library.Resolve(c.patternCreate, "FcPatternCreate");
            library.Resolve(c.patternDestroy, "FcPatternDestroy");
            library.Resolve(c.patternGetBool, "FcPatternGetBool");
            library.Resolve(c.patternGetInteger, "FcPatternGetInteger");
            library.Resolve(c.patternGetString, "FcPatternGetString");
            library.Resolve(c.patternReference, "FcPatternReference");
            library.Resolve(c.weightFromOpenType, "FcWeightFromOpenType");
            library.Resolve(c.weightToOpenType, "FcWeightToOpenType");
        });
    return calls;
}

// Independent of Fc: either library can be missing while the other works.
const FreetypeCalls& Ft()
{
    static const FreetypeCalls calls =
        Open<FreetypeCalls>("libfreetype.so.6", [](oxsdk::OpenedLibrary& library, FreetypeCalls& c) {
            library.Resolve(c.attachFile, "FT_Attach_File");
            library.Resolve(c.bitmapInit, "FT_Bitmap_Init");
            library.Resolve(c.doneFace, "FT_Done_Face");
            library.Resolve(c.doneFreeType, "FT_Done_FreeType");
            library.Resolve(c.getCharIndex, "FT_Get_Char_Index");
            library.Resolve(c.getKerning, "FT_Get_Kerning");
            library.Resolve(c.getSfntTable, "FT_Get_Sfnt_Table");
            library.Resolve(c.glyphSlotEmbolden, "FT_GlyphSlot_Embolden");
            library.Resolve(c.glyphSlotOblique, "FT_GlyphSlot_Oblique");
            library.Resolve(c.initFreeType, "FT_Init_FreeType");
            library.Resolve(c.librarySetLcdFilter, "FT_Library_SetLcdFilter");
            library.Resolve(c.loadGlyph, "FT_Load_Glyph");
            library.Resolve(c.newFace, "FT_New_Face");
            library.Resolve(c.outlineDone, "FT_Outline_Done");
            library.Resolve(c.outlineGetBitmap, "FT_Outline_Get_Bitmap");
            library.Resolve(c.outlineGetCBox, "FT_Outline_Get_CBox");
            library.Resolve(c.outlineNew, "FT_Outline_New");
            library.Resolve(c.outlineTransform, "FT_Outline_Transform");
            library.Resolve(c.outlineTranslate, "FT_Outline_Translate");
            library.Resolve(c.renderGlyph, "FT_Render_Glyph");
            library.Resolve(c.setPixelSizes, "FT_Set_Pixel_Sizes");
        });
    return calls;
}

// The call's answer, or zero of its type when the library is missing.
template <class Fn, class... Args>
auto Pass(Fn* call, Args... args)
{
    using Result = std::invoke_result_t<Fn*, Args...>;
    // Result() also compiles for void, so calls with and without an answer share this path. Zero
    // is right only where it reads as "nothing" or cannot be reached. FcResultMatch and FreeType's
    // success code are zero too, so some functions below test the pointer themselves.
    if (!call)
        return Result();
    return call(args...);
}

} // namespace

extern "C" {

// This and the following functions bear the libraries' own names, so callers link to them. Each
// must go through the resolved pointer; calling the plain name here would call itself again.
FcBool FcConfigAppFontAddFile(FcConfig* config, const FcChar8* file)
{
    return Pass(Fc().configAppFontAddFile, config, file);
}
FcConfig* FcConfigGetCurrent() { return Pass(Fc().configGetCurrent); }
FcFontSet* FcConfigGetFonts(FcConfig* config, FcSetName set) { return Pass(Fc().configGetFonts, config, set); }
FcBool FcConfigSubstitute(FcConfig* config, FcPattern* pattern, FcMatchKind kind)
{
    return Pass(Fc().configSubstitute, config, pattern, kind);
}
void FcDefaultSubstitute(FcPattern* pattern) { Pass(Fc().defaultSubstitute, pattern); }
void FcFini() { Pass(Fc().fini); }
// A null set is a possible answer, which MatchFullName checks before its loop and before
// destroying the set.
FcFontSet* FcFontList(FcConfig* config, FcPattern* pattern, FcObjectSet* objects)
{
    return Pass(Fc().fontList, config, pattern, objects);
}
// Without the library, result keeps the value the caller gave it and the answer is null, which
// MatchFamily treats as no match.
FcPattern* FcFontMatch(FcConfig* config, FcPattern* pattern, FcResult* result)
{
    return Pass(Fc().fontMatch, config, pattern, result);
}
void FcFontSetDestroy(FcFontSet* set) { Pass(Fc().fontSetDestroy, set); }
// Zero is FcFalse here, so a missing library shows as a failed start.
FcBool FcInit() { return Pass(Fc().init); }
FcObjectSet* FcObjectSetBuild(const char* first, ...)
{
    va_list rest;
    va_start(rest, first);
    // The arguments, up to the caller's closing null, travel on as a va_list. The answer is stored
    // first so that va_end runs on both paths.
    FcObjectSet* objects = Fc().objectSetVaBuild ? Fc().objectSetVaBuild(first, rest) : nullptr;
    va_end(rest);
    return objects;
}
void FcObjectSetDestroy(FcObjectSet* objects) { Pass(Fc().objectSetDestroy, objects); }
FcBool FcPatternAddBool(FcPattern* pattern, const char* object, FcBool value)
{
    return Pass(Fc().patternAddBool, pattern, object, value);
}
FcBool FcPatternAddInteger(FcPattern* pattern, const char* object, int value)
{
    return Pass(Fc().patternAddInteger, pattern, object, value);
}
FcBool FcPatternAddString(FcPattern* pattern, const char* object, const FcChar8* value)
{
    return Pass(Fc().patternAddString, pattern, object, value);
}
FcPattern* FcPatternCreate() { return Pass(Fc().patternCreate); }
// Serves as the deleter of the pattern holders, which do not call it for a null pattern.
void FcPatternDestroy(FcPattern* pattern) { Pass(Fc().patternDestroy, pattern); }
// FcResultMatch is zero, so going through Pass would report a hit with value never written.
FcResult FcPatternGetBool(const FcPattern* pattern, const char* object, int n, FcBool* value)
{
    return Fc().patternGetBool ? Fc().patternGetBool(pattern, object, n, value) : FcResultNoMatch;
}
// On no match value is untouched, and callers such as MatchFont go on with the default they set
// before.
FcResult FcPatternGetInteger(const FcPattern* pattern, const char* object, int n, int* value)
{
    return Fc().patternGetInteger ? Fc().patternGetInteger(pattern, object, n, value) : FcResultNoMatch;
}
// The loops over a font's names run until something other than a match comes back; a zero answer
// would keep them going without end.
FcResult FcPatternGetString(const FcPattern* pattern, const char* object, int n, FcChar8** value)
{
    return Fc().patternGetString ? Fc().patternGetString(pattern, object, n, value) : FcResultNoMatch;
}
void FcPatternReference(FcPattern* pattern) { Pass(Fc().patternReference, pattern); }
// Turns the OpenType scale into fontconfig's: 400 becomes 80 and 700 becomes 200. The function
// below goes the other way.
int FcWeightFromOpenType(int weight) { return Pass(Fc().weightFromOpenType, weight); }
int FcWeightToOpenType(int weight) { return Pass(Fc().weightToOpenType, weight); }

FT_Error FT_Attach_File(FT_Face face, const char* path) { return Pass(Ft().attachFile, face, path); }
void FT_Bitmap_Init(FT_Bitmap* bitmap) { Pass(Ft().bitmapInit, bitmap); }
// Zero means success for FT_Error. That does no harm here, since a face exists only after the real
// library made it.
FT_Error FT_Done_Face(FT_Face face) { return Pass(Ft().doneFace, face); }
FT_Error FT_Done_FreeType(FT_Library library) { return Pass(Ft().doneFreeType, library); }
// Zero is also the index of the font's missing-glyph shape.
FT_UInt FT_Get_Char_Index(FT_Face face, FT_ULong code) { return Pass(Ft().getCharIndex, face, code); }
// On a zero answer without the library, kerning keeps the caller's value, which FontFace::Kerning
// sets to (0, 0).
FT_Error FT_Get_Kerning(FT_Face face, FT_UInt left, FT_UInt right, FT_UInt mode, FT_Vector* kerning)
{
    return Pass(Ft().getKerning, face, left, right, mode, kerning);
}
// Callers read null as a face without that table and take their fallback values.
void* FT_Get_Sfnt_Table(FT_Face face, FT_Sfnt_Tag tag) { return Pass(Ft().getSfntTable, face, tag); }
void FT_GlyphSlot_Embolden(FT_GlyphSlot slot) { Pass(Ft().glyphSlotEmbolden, slot); }
void FT_GlyphSlot_Oblique(FT_GlyphSlot slot) { Pass(Ft().glyphSlotOblique, slot); }
// Tested by hand because zero would mean success, and OpenFound would go on with a null library.
FT_Error FT_Init_FreeType(FT_Library* library)
{
    return Ft().initFreeType ? Ft().initFreeType(library) : FT_Err_Cannot_Open_Resource;
}
FT_Error FT_Library_SetLcdFilter(FT_Library library, FT_LcdFilter filter)
{
    return Pass(Ft().librarySetLcdFilter, library, filter);
}
FT_Error FT_Load_Glyph(FT_Face face, FT_UInt glyph, FT_Int32 flags) { return Pass(Ft().loadGlyph, face, glyph, flags); }
// An error for the same reason: a false success would leave the face null, and OpenFound reads
// from it straight away.
FT_Error FT_New_Face(FT_Library library, const char* path, FT_Long index, FT_Face* face)
{
    return Ft().newFace ? Ft().newFace(library, path, index, face) : FT_Err_Cannot_Open_Resource;
}
FT_Error FT_Outline_Done(FT_Library library, FT_Outline* outline) { return Pass(Ft().outlineDone, library, outline); }
FT_Error FT_Outline_Get_Bitmap(FT_Library library, FT_Outline* outline, const FT_Bitmap* bitmap)
{
    return Pass(Ft().outlineGetBitmap, library, outline, bitmap);
}
void FT_Outline_Get_CBox(const FT_Outline* outline, FT_BBox* box) { Pass(Ft().outlineGetCBox, outline, box); }
// A false success would make Bar write its corners into an outline that has no point array.
FT_Error FT_Outline_New(FT_Library library, FT_UInt points, FT_Int contours, FT_Outline* outline)
{
    return Ft().outlineNew ? Ft().outlineNew(library, points, contours, outline) : FT_Err_Out_Of_Memory;
}
// The const covers only the outline's record; the points it refers to are changed in place.
void FT_Outline_Transform(const FT_Outline* outline, const FT_Matrix* matrix)
{
    Pass(Ft().outlineTransform, outline, matrix);
}
void FT_Outline_Translate(const FT_Outline* outline, FT_Pos x, FT_Pos y) { Pass(Ft().outlineTranslate, outline, x, y); }
FT_Error FT_Render_Glyph(FT_GlyphSlot slot, FT_Render_Mode mode) { return Pass(Ft().renderGlyph, slot, mode); }
FT_Error FT_Set_Pixel_Sizes(FT_Face face, FT_UInt width, FT_UInt height)
{
    return Pass(Ft().setPixelSizes, face, width, height);
}

} // extern "C"
