/*
 * Runs exiftool on a file and turns the lines it prints into an Exif XML document.
 * ReadExifWithExiftool starts the program with a format that prints one tag per line, splits the
 * output and hands the lines to ExiftoolLinesToXml. There a line is known by its position alone:
 * Line picks the conversion for an index and appends XML text to one of the strings in Sections,
 * which are then wrapped and parsed. The order of kTags, the case numbers in Line and kLineCount
 * therefore change together. A value that cannot be read is logged and left out or replaced by a
 * default, without stopping the others.
 */
#include "pipeDevices/Metadata/ExiftoolExif.h"

#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/XmpPacket.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/ProgramLookup.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "sdk/glue/RegexGroups.h"

namespace exif {

namespace {

// Thrown as the error code when no exiftool program is found.
constexpr int kCantOpenFile = 3;
// In seconds; stands in when the property is unset or gives less than 1.
constexpr int kDefaultTimeout = 60;
// Has to equal the number of names in kTags: a shorter list would leave null pointers at the end
// of the array, and ExiftoolArguments reads them all.
constexpr size_t kLineCount = 62;
// 4 MiB. The size is tested before each read, so the last block can carry the output past this by
// less than one block.
constexpr size_t kMaxOutput = size_t(4) << 20;

// The printed tags in line order.
const char* const kTags[kLineCount] = {"ImageWidth",
                                       "ImageHeight",
                                       "ExifImageWidth",
                                       "ExifImageHeight",
                                       "SamplesPerPixel",
                                       "DateTimeOriginal",
                                       "DateTimeDigitized",
                                       "DateTime",
                                       "Make",
                                       "Model",
                                       "ISO",
                                       "ShutterSpeed",
                                       "Aperture",
                                       "ExposureTime",
                                       "ExposureMode",
                                       "ExposureCompensation",
                                       "ExposureBias",
                                       "ExposureBiasValue",
                                       "ExposureProgram",
                                       "FocalLength",
                                       "MeteringMode",
                                       "LightSource",
                                       "Flash",
                                       "WhiteBalance",
                                       "GPSVersionID",
                                       "GPSLatitude",
                                       "GPSLongitude",
                                       "GPSAltitude",
                                       "GPSTimeStamp",
                                       "GPSDateStamp",
                                       "GPSSatellites",
                                       "GPSStatus",
                                       "GPSMeasureMode",
                                       "GPSDOP",
                                       "GPSSpeed",
                                       "GPSSpeedRef",
                                       "GPSTrack",
                                       "GPSTrackRef",
                                       "GPSImgDirection",
                                       "GPSImgDirectionRef",
                                       "GPSMapDatum",
                                       "GPSDifferential",
                                       "Lens",
                                       "LensType",
                                       "FocusMode",
                                       "AFAreaMode",
                                       "VibrationReduction",
                                       "FlashMode",
                                       "ActiveD-Lighting",
                                       "PictureControlName",
                                       "PictureControlBase",
                                       "PictureControlQuickAdjust",
                                       "Sharpness",
                                       "Contrast",
                                       "Brightness",
                                       "Saturation",
                                       "HueAdjustment",
                                       "FilterEffect",
                                       "ToningEffect",
                                       "OpticalZoomMode",
                                       "Software",
                                       "UserComment"};

// Backslash, CR and LF of every printed value, C-style: the lines stay one a tag.
constexpr wchar_t kFilter[] = L"Filter=s/\\\\/\\\\\\\\/g;s/\\r/\\\\r/g;s/\\n/\\\\n/g";

// A text as exiftool prints it and the Exif number written for it. Several texts may share one
// number.
struct Enumerated {
    const char* text;
    int value;
};

const Enumerated kExposureMode[] = {{"Auto", 0}, {"Manual", 1}, {"Auto bracket", 2}};
const Enumerated kExposureProgram[] = {{"Not Defined", 0},
                                       {"Manual", 1},
                                       {"Program AE", 2},
                                       {"Aperture-priority AE", 3},
                                       {"Shutter speed priority AE", 4},
                                       {"Creative (Slow speed)", 5},
                                       {"Action (High speed)", 6},
                                       {"Portrait", 7},
                                       {"Landscape", 8}};
// Evaluative, ESP and Pattern+AF share 5 with Multi-segment, since the Exif number makes no finer
// distinction.
const Enumerated kMeteringMode[] = {{"Unknown", 0},    {"Average", 1},    {"Center-weighted average", 2},
                                    {"Spot", 3},       {"Multi-spot", 4}, {"Multi-segment", 5},
                                    {"Evaluative", 5}, {"ESP", 5},        {"Pattern+AF", 5},
                                    {"Partial", 6}};
// Different names for one source share its number: Flash and Speedlight are 4, Fine Weather and
// Natural 9.
const Enumerated kLightSource[] = {{"Unknown", 0},
                                   {"Daylight", 1},
                                   {"Fluorescent", 2},
                                   {"Tungsten", 3},
                                   {"Flash", 4},
                                   {"Speedlight", 4},
                                   {"Fine Weather", 9},
                                   {"Natural", 9},
                                   {"Cloudy", 10},
                                   {"Shade", 11},
                                   {"Daylight Fluorescent", 12},
                                   {"Day White Fluorescent", 13},
                                   {"Cool White Fluorescent", 14},
                                   {"White Fluorescent", 15},
                                   {"Standard Light A", 17},
                                   {"Standard Light B", 18},
                                   {"Standard Light C", 19},
                                   {"D55", 20},
                                   {"D65", 21},
                                   {"D75", 22},
                                   {"D50", 23},
                                   {"ISO Studio Tungsten", 24}};
// The numbers are sums of bits: 1 fired, 4 return light not detected, 6 detected, 8 on, 16 off, 24
// auto, 32 no flash function, 64 red-eye reduction. "Auto, Fired, Return detected" is 24 + 1 + 6 =
// 31.
const Enumerated kFlash[] = {{"No Flash", 0},
                             {"Fired", 1},
                             {"Fired, Return not detected", 5},
                             {"Fired, Return detected", 7},
                             {"On, Did not fire", 8},
                             {"On", 9},
                             {"On, Return not detected", 13},
                             {"On, Return detected", 15},
                             {"Off", 16},
                             {"Off, Did not fire", 16},
                             {"Off, Did not fire, Return not detected", 20},
                             {"Auto, Did not fire", 24},
                             {"Auto, Fired", 25},
                             {"Auto, Fired, Return not detected", 29},
                             {"Auto, Fired, Return detected", 31},
                             {"No flash function", 32},
                             {"Off, No flash function", 48},
                             {"Fired, Red-eye reduction", 65},
                             {"Fired, Red-eye reduction, Return not detected", 69},
                             {"Fired, Red-eye reduction, Return detected", 71},
                             {"On, Red-eye reduction", 73},
                             {"On, Red-eye reduction, Return not detected", 77},
                             {"On, Red-eye reduction, Return detected", 79},
                             {"Off, Red-eye reduction", 80},
                             {"Auto, Did not fire, Red-eye reduction", 88},
                             {"Auto, Fired, Red-eye reduction", 89},
                             {"Auto, Fired, Red-eye reduction, Return not detected", 93},
                             {"Auto, Fired, Red-eye reduction, Return detected", 95}};
// The Exif value tells just automatic (0) from manual (1), so each named preset counts as manual.
const Enumerated kWhiteBalance[] = {{"Auto", 0},   {"Manual", 1},     {"Sunny", 1},  {"Daylight", 1},
                                    {"Cloudy", 1}, {"Speedlight", 1}, {"Custom", 1}, {"Flash", 1}};

// Compares whole texts, case included. Null means no row matched, which Enumeration takes as an
// unknown value; otherwise the result points into the static table.
template <size_t N>
const Enumerated* Lookup(const Enumerated (&table)[N], const std::string& text)
{
    for (const Enumerated& row : table)
        if (text == row.text)
            return &row;
    return nullptr;
}

// Undoes kFilter in one pass from left to right. Replacing one escape after another would go wrong
// where an escaped backslash stands before an n: two backslashes and an n have to give one
// backslash and an n, not a line feed.
std::string Unescape(const std::string& line)
{
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        // A backslash at the very end has no partner and is kept.
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        const char next = line[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// A text that is not valid UTF-8 gives an empty string, not the part decoded so far.
std::wstring Wide(const std::string& text)
{
    std::wstring out;
    if (!DecodeUtf8(text, out))
        out.clear();
    return out;
}

// Makes a text fit for element content and for a double-quoted attribute, where ExiftoolLinesToXml
// puts the schema path.
std::wstring Escaped(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
        case L'&':
            out += L"&amp;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        // An XML parser turns a raw carriage return into a line feed; the character reference
        // keeps it.
        case L'\r':
            out += L"&#13;";
            break;
        case L'\t':
        case L'\n':
            out += c;
            break;
        default:
            // Characters XML 1.0 cannot hold (other control characters) are left out.
            if (c >= 0x20 && c != 0xFFFE && c != 0xFFFF)
                out += c;
        }
    }
    return out;
}

// The leading number of a text as C's strtod reads it, in every locale.
double LeadingNumber(const std::string& text)
{
    // from_chars accepts neither leading blanks nor a plus sign, so both are stepped over first.
    // Without a number after them, value keeps its 0. Text behind the number is ignored: "50.0 mm"
    // gives 50.
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    if (at < text.size() && text[at] == '+')
        ++at;
    double value = 0;
    std::from_chars(text.data() + at, text.data() + text.size(), value);
    return value;
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3. NaN and infinity become 0 and large
// values stop at the 32-bit limits, so the cast is defined for every input.
long long RoundHalfAway(double value)
{
    if (!std::isfinite(value))
        return 0;
    const double rounded = value < 0 ? std::ceil(value - 0.5) : std::floor(value + 0.5);
    return static_cast<long long>(std::clamp(rounded, double(INT_MIN), double(INT_MAX)));
}

// "%u/10000"-style values: the scaled number truncated, kept to the 32-bit range.
long long Truncated(double value)
{
    // NaN and infinity have no integer form, so they are taken out before the clamp and the cast.
    if (!std::isfinite(value))
        return 0;
    return static_cast<long long>(std::clamp(std::trunc(value), double(INT_MIN), double(INT_MAX)));
}

// The format needs exactly one %ls, which receives the printed value.
void Warn(const wchar_t* format, const std::string& printed) { oxsdk::LogWarningf(format, Wide(printed).c_str()); }

// XML text gathered for each directory, without the directory's own tags. Because exif starts with
// a version element it is never empty, so a document has an IFDExif even when no tag was found.
struct Sections {
    std::wstring ifd0, exif = L"<ExifVersion>0210</ExifVersion>", gps, makerNote;
};

// Escapes the text but not the name, so a name has to be a valid XML name already.
void Element(std::wstring& section, const std::wstring& name, const std::wstring& text)
{
    section += L"<" + name + L">" + Escaped(text) + L"</" + name + L">";
}

void Element(std::wstring& section, const std::wstring& name, const std::string& printed)
{
    Element(section, name, Wide(printed));
}

// An element of "element" children, each already in value form.
void ListElement(std::wstring& section, const std::wstring& name, const std::vector<std::wstring>& values)
{
    section += L"<" + name + L">";
    for (const std::wstring& value : values)
        Element(section, L"element", value);
    section += L"</" + name + L">";
}

// The denominator is only text here: the caller has to have scaled the numerator by the same
// number.
std::wstring Ratio(long long numerator, const wchar_t* denominator)
{
    return std::to_wstring(numerator) + L"/" + denominator;
}

// Callers check the size of the result before they use it: the whole match comes first, then the
// groups, so a pattern with two groups gives three strings.
std::vector<std::string> Match(const std::string& text, const char* pattern)
{
    return Util::RegexGroups(pattern, text);
}

// Writes the number of the matched row. An unknown value is logged and replaced by fallback; a
// negative fallback leaves the element out.
void Enumeration(std::wstring& section, const wchar_t* name, const std::string& value, const Enumerated* row,
                 const wchar_t* warning, int fallback)
{
    if (row) {
        Element(section, name, std::to_wstring(row->value));
        return;
    }
    Warn(warning, value);
    if (fallback >= 0)
        Element(section, name, std::to_wstring(fallback));
}

// Turns an exposure time n/m into the APEX shutter speed, log2(m / n), in ten-thousandths. "1/250"
// gives log2(250) = 7.96578, so 79658/10000.
void Shutter(Sections& s, std::string value)
{
    const char* pattern = "(\\d+\\.?\\d*)/(\\d+\\.?\\d*)";
    std::vector<std::string> match = Match(value, pattern);
    // A time without a slash is taken as seconds over 1: "0.5" becomes "0.5/1", and log2(1 / 0.5)
    // gives 10000/10000.
    if (match.empty()) {
        value += "/1";
        match = Match(value, pattern);
    }
    const double n = match.size() == 3 ? LeadingNumber(match[1]) : 0;
    const double m = match.size() == 3 ? LeadingNumber(match[2]) : 0;
    // Covers a text that still does not match, because n and m are then 0, and keeps zero away
    // from the division and the logarithm.
    if (n <= 0 || m <= 0) {
        Warn(L"Failed to parse camera raw shutter speed (%ls)\n", value);
        return;
    }
    Element(s.exif, L"ShutterSpeedValue", Ratio(Truncated(std::log2(m / n) * 10000 + 0.5), L"10000"));
}

// Writes one f-number in two forms, the APEX value 2 * log2(n) and the number itself. "2.8" gives
// 29709/10000 for ApertureValue and 28000/10000 for FNumber.
void Aperture(Sections& s, const std::string& value)
{
    const std::vector<std::string> match = Match(value, "(\\d+\\.?\\d*)");
    if (match.size() != 2) {
        Warn(L"Failed to parse camera raw aperture (%ls)", value);
        return;
    }
    const double n = LeadingNumber(match[1]);
    // Zero has no logarithm, so neither element is written, and without a warning.
    if (n <= 0)
        return;
    const double av = 2 * std::log2(n);
    // An f-number below 1 has a negative APEX value; it is held at 0.
    Element(s.exif, L"ApertureValue", Ratio(std::max(0LL, Truncated(av * 10000 + 0.5)), L"10000"));
    Element(s.exif, L"FNumber", Ratio(Truncated(n * 10000 + 0.5), L"10000"));
}

// Reads degrees, minutes, seconds and a direction letter, as in 51 deg 30' 26.50" N. That gives
// 51/1, 30/1 and 95400/3600, since 26.5 * 3600 is 95400, and the letter N goes into the element
// whose name ends in Ref. Four groups and the whole match make the five strings tested for.
void Coordinate(Sections& s, const std::string& value, const wchar_t* name, const wchar_t* warning)
{
    const std::vector<std::string> match =
        Match(value, "(\\d+\\.?\\d*)[\\s+]deg[\\s+](\\d+\\.?\\d*)'[\\s+](\\d+\\.?\\d*)\"[\\s+](.)");
    if (match.size() != 5) {
        Warn(warning, value);
        return;
    }
    ListElement(s.gps, name,
                {DecimalToRational(match[1], 1), DecimalToRational(match[2], 60), DecimalToRational(match[3], 3600)});
    Element(s.gps, std::wstring(name) + L"Ref", match[4]);
}

// Takes the number and the first letter after the unit: "35.2 m Above Sea Level" gives 352/10 and
// reference 0, while "Below" gives 1. Another letter is logged and written as 0.
void Altitude(Sections& s, const std::string& value)
{
    const std::vector<std::string> match = Match(value, "(\\d+\\.?\\d*)[\\s+]m[\\s+](.)");
    if (match.size() != 3) {
        Warn(L"Failed to parse GPS Altitude (%ls)", value);
        return;
    }
    Element(s.gps, L"GPSAltitude", DecimalToRational(match[1], 0));
    const std::string ref = match[2];
    if (ref != "A" && ref != "B")
        Warn(L"Failed to parse GPS AltitudeRef (%ls)", value);
    Element(s.gps, L"GPSAltitudeRef", std::wstring(ref == "B" ? L"1" : L"0"));
}

// Hours and minutes keep their digits over 1, and seconds with a decimal point go to hundredths:
// "14:30:12.5" gives 14/1, 30/1 and 1250/100.
void TimeStamp(Sections& s, const std::string& value)
{
    const std::vector<std::string> match = Match(value, "(\\d+):(\\d+):(\\d+\\.?\\d*)");
    if (match.size() != 4) {
        Warn(L"Failed to parse GPS Timestamp (%ls)", value);
        return;
    }
    ListElement(s.gps, L"GPSTimeStamp",
                {Wide(match[1]) + L"/1", Wide(match[2]) + L"/1", DecimalToRational(match[3], 100)});
}

// A reference that is the text's first character, one of two letters.
void FirstLetter(std::wstring& section, const wchar_t* name, const std::string& value, const char* letters,
                 const wchar_t* warning)
{
    // The empty test has to come first, as it guards the access to value[0]. With the letters
    // "MT", "Magnetic North" is written as M.
    if (value.empty() || (value[0] != letters[0] && value[0] != letters[1])) {
        Warn(warning, value);
        return;
    }
    Element(section, name, value.substr(0, 1));
}

// Converts the value at one index of kTags. It gets the whole list because some tags fall back on
// the value of another; "-" is what exiftool prints for a tag the file lacks.
void Line(Sections& s, size_t index, const std::vector<std::string>& values)
{
    const std::string& v = values[index];
    const bool missing = v == "-";
    switch (index) {
    case 6: // DateTimeDigitized, DateTime: DateTimeOriginal's value when missing
    case 7: {
        std::wstring& section = index == 6 ? s.exif : s.ifd0;
        const wchar_t* name = index == 6 ? L"DateTimeDigitized" : L"DateTime";
        if (!missing)
            Element(section, name, v);
        else if (values[5] != "-")
            Element(section, name, values[5]);
        return;
    }
    // The exposure bias comes from the first one present of ExposureBiasValue,
    // ExposureCompensation and ExposureBias. The plus sign is dropped and a fraction kept, so
    // "+2/3" becomes 2/3, while "0.3" becomes 3/10.
    case 17: { // rule B
        std::string bias = v;
        if (bias == "-")
            bias = values[15] != "-" ? values[15] : values[16];
        if (bias == "-")
            return;
        if (!bias.empty() && bias[0] == '+')
            bias.erase(0, 1);
        Element(s.exif, L"ExposureBiasValue",
                bias.find('/') != std::string::npos ? Wide(bias) : DecimalToRational(bias, 0));
        return;
    }
    default:
        break;
    }
    // Has to stay below the cases above, which find a substitute for a missing value. The tags
    // from here on have none.
    if (missing)
        return;
    switch (index) {
    case 0:
        Element(s.ifd0, L"ImageWidth", v);
        break;
    case 1:
        Element(s.ifd0, L"ImageLength", v);
        break;
    case 2:
        Element(s.ifd0, L"ExifImageWidth", v);
        break;
    case 3:
        Element(s.ifd0, L"ExifImageHeight", v);
        break;
    case 4:
        Element(s.ifd0, L"SamplesPerPixel", v);
        break;
    case 5:
        Element(s.exif, L"DateTimeOriginal", v);
        break;
    case 8:
        Element(s.ifd0, L"Make", v);
        break;
    case 9:
        Element(s.ifd0, L"Model", v);
        break;
    case 10:
        ListElement(s.exif, L"ISOSpeedRatings", {Wide(v), Wide(v)});
        break;
    case 11:
        Shutter(s, v);
        break;
    case 12:
        Aperture(s, v);
        break;
    // A fraction such as "1/250" is kept as printed; plain seconds are scaled, so "2.5" becomes
    // 25000/10000.
    case 13:
        Element(s.exif, L"ExposureTime",
                v.find('/') != std::string::npos ? Wide(v)
                                                 : Ratio(Truncated(LeadingNumber(v) * 10000 + 0.5), L"10000"));
        break;
    case 14:
        Enumeration(s.exif, L"ExposureMode", v, Lookup(kExposureMode, v), L"Unknown ExposureMode encountered (%ls)", 0);
        break;
    case 15:
        Element(s.exif, L"ExposureCompensation", v);
        break;
    case 16:
        Element(s.exif, L"ExposureBias", v);
        break;
    case 18:
        Enumeration(s.exif, L"ExposureProgram", v, Lookup(kExposureProgram, v),
                    L"Unknown ExposureMode encountered (%ls)", 0);
        break;
    case 19:
        Element(s.exif, L"FocalLength", Ratio(Truncated(LeadingNumber(v) * 10000 + 0.5), L"10000"));
        break;
    // "Default" is left out without a warning; other unknown modes become 255, the Exif number for
    // other.
    case 20:
        if (v != "Default")
            Enumeration(s.exif, L"MeteringMode", v, Lookup(kMeteringMode, v), L"Unknown MeteringMode encountered (%ls)",
                        255);
        break;
    case 21:
        Enumeration(s.exif, L"LightSource", v, Lookup(kLightSource, v), L"Unknown LightSource type encountered (%ls)",
                    0);
        break;
    case 22:
        Enumeration(s.exif, L"Flash", v, Lookup(kFlash, v), L"Unknown Flash mode encountered (%ls)", 0);
        break;
    // The fallback of -1 means an unknown setting is logged but gets no element, unlike the
    // enumerations above.
    case 23:
        Enumeration(s.exif, L"WhiteBalance", v, Lookup(kWhiteBalance, v), L"Unknown WhiteBalance encountered (%ls)",
                    -1);
        break;
    case 24:
        if (v.size() < 7)
            Warn(L"Failed to parse GPS version (%ls)", v);
        else
            Element(s.gps, L"GPSVersionID", std::string{v[0], v[2], v[4], v[6]});
        break;
    case 25:
        Coordinate(s, v, L"GPSLatitude", L"Failed to parse GPS Latitude (%ls)");
        break;
    case 26:
        Coordinate(s, v, L"GPSLongitude", L"Failed to parse GPS Longitude (%ls)");
        break;
    case 27:
        Altitude(s, v);
        break;
    case 28:
        TimeStamp(s, v);
        break;
    case 29:
        Element(s.gps, L"GPSDateStamp", v);
        break;
    case 30:
        Element(s.gps, L"GPSSatellites", v);
        break;
    // Index 12 is the first letter after "Measurement ": A in "Measurement Active" and V in
    // "Measurement Void".
    case 31:
        if (v.size() >= 13 && (v[12] == 'A' || v[12] == 'V'))
            Element(s.gps, L"GPSStatus", v.substr(12, 1));
        else
            Warn(L"Unknown GPS Status (%ls)", v);
        break;
    case 32:
        FirstLetter(s.gps, L"GPSMeasureMode", v, "23", L"Unknown GPS Measure Mode (%ls)");
        break;
    case 33:
        Element(s.gps, L"GPSDOP", DecimalToRational(v, 0));
        break;
    case 34:
        Element(s.gps, L"GPSSpeed", DecimalToRational(v, 0));
        break;
    // Three units are known and shortened to the letters K, M and N; others are logged and get no
    // element.
    case 35:
        if (v == "km/h" || v == "mph" || v == "knots")
            Element(s.gps, L"GPSSpeedRef", std::wstring(v == "km/h" ? L"K" : v == "mph" ? L"M" : L"N"));
        else
            Warn(L"Unknown GPS Speed Ref (%ls)", v);
        break;
    case 36:
        Element(s.gps, L"GPSTrack", DecimalToRational(v, 0));
        break;
    case 37:
        FirstLetter(s.gps, L"GPSTrackRef", v, "MT", L"Unknown GPS Track Ref (%ls)");
        break;
    case 38:
        Element(s.gps, L"GPSImgDirection", DecimalToRational(v, 0));
        break;
    case 39:
        FirstLetter(s.gps, L"GPSImgDirectionRef", v, "MT", L"Unknown GPS Img Direction Ref (%ls)");
        break;
    case 40:
        Element(s.gps, L"GPSMapDatum", v);
        break;
    case 41:
        if (v == "No Correction" || v == "Differential Corrected")
            Element(s.gps, L"GPSDifferential", std::wstring(v == "No Correction" ? L"0" : L"1"));
        else
            Warn(L"Unknown GPS Differential (%ls)", v);
        break;
    case 60:
        Element(s.ifd0, L"Software", v);
        break;
    case 61:
        Element(s.exif, L"UserComment", v);
        break;
    default:
        // Lens up to OpticalZoomMode in kTags. These go into the maker note section as printed,
        // under the tag's own name except for the one renamed here.
        if (index >= 42 && index <= 59) {
            std::string name = kTags[index];
            if (name == "ActiveD-Lighting")
                name = "ActiveDLighting";
            Element(s.makerNote, Wide(name), v);
        }
        break;
    }
}

// The limit for one exiftool run, between 1 second and one day. Text without a leading number
// parses as 0 and so gives the default: "abc" means 60, "90" means 90 and "100000" means 86400.
int TimeoutSeconds()
{
    const wchar_t* text = oxsdk::GetPropertyString(L"local.Metadata.ExiftoolTimeout");
    if (!text || !*text)
        return kDefaultTimeout;
    const long value = std::wcstol(text, nullptr, 10);
    return value < 1 ? kDefaultTimeout : value > 86400 ? 86400 : static_cast<int>(value);
}

// The schema by its virtual path, as every Exif document names it: a script never sees
// the host's native folders.
constexpr const wchar_t* kSchemaPath = L"sys:/Exif.xsd";

// Parse returns a nonzero code on failure, and that code is thrown as an int.
void ParseInto(XmlDocument* doc, const std::wstring& text)
{
    if (int code = XmlSuite().Parse(doc, text.c_str()))
        throw code;
}

} // namespace

// Builds one format of the form $ImageWidth$/$ImageHeight$/..., where $/ is exiftool's line break.
// The option -f prints "-" for a missing tag; without it the later lines would no longer stand at
// their index. The file's path is not included, so the caller adds it at the end.
std::vector<std::wstring> ExiftoolArguments()
{
    std::wstring format;
    for (size_t i = 0; i < kLineCount; ++i) {
        format += L"$" + oxsdk::FromUtf8(kTags[i]);
        if (i + 1 < kLineCount)
            format += L"$/";
    }
    return {L"-q", L"-q", L"-f", L"-m", L"-api", kFilter, L"-p", format};
}

// Gives a fraction that is not reduced. Without a decimal point the denominator is 1, whatever the
// scale. With one, a nonzero scale is the denominator, and a scale of 0 takes a power of ten from
// the number of decimals.
std::wstring DecimalToRational(const std::string& text, int scale)
{
    const size_t dot = text.find('.');
    long long denominator = 1;
    if (dot != std::string::npos) {
        if (scale != 0) {
            denominator = scale;
        } else {
            // One to four places: "35.2" gives 352/10, "1.23456" is rounded to 12346/10000, and
            // "5." still counts as one place and gives 50/10.
            const size_t digits = std::clamp<size_t>(text.size() - dot - 1, 1, 4);
            for (size_t i = 0; i < digits; ++i)
                denominator *= 10;
        }
    }
    const long long numerator = RoundHalfAway(LeadingNumber(text) * double(denominator));
    return std::to_wstring(numerator) + L"/" + std::to_wstring(denominator);
}

// Turns lines in the order of kTags into the text of a document. Lines that did not arrive count
// as missing and surplus ones are ignored, so an empty list still gives a document, with just the
// version element.
std::wstring ExiftoolLinesToXml(const std::vector<std::string>& lines, const std::wstring& schemaPath)
{
    // All values are unescaped before the first call of Line, because a case may read the value of
    // another index.
    std::vector<std::string> values(kLineCount, "-");
    for (size_t i = 0; i < kLineCount && i < lines.size(); ++i)
        values[i] = Unescape(lines[i]);
    Sections s;
    for (size_t i = 0; i < kLineCount; ++i)
        Line(s, i, values);
    std::wstring text = L"<Exif xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        L"xsi:noNamespaceSchemaLocation=\"" +
                        Escaped(schemaPath) + L"\">";
    // The directories appear in this order, and one without content is left out.
    const std::pair<const wchar_t*, const std::wstring*> parts[] = {
        {L"IFD0", &s.ifd0}, {L"IFDExif", &s.exif}, {L"IFDGPS", &s.gps}, {L"IFDMakerNote", &s.makerNote}};
    for (const auto& [name, body] : parts)
        if (!body->empty())
            text += std::wstring(L"<") + name + L">" + *body + L"</" + name + L">";
    return text + L"</Exif>";
}

// Needs outDoc and nativePath, while errorText may be null. The function is noexcept, so the work
// that can throw runs inside MetadataEdge. On success the caller owns the document.
int ReadExifWithExiftool(const wchar_t* nativePath, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    if (!outDoc || !nativePath)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    return MetadataEdge(errorText, [&] {
        const std::wstring program = oxsdk::FindProgram(L"exiftool");
        if (program.empty()) {
            // The code thrown next is a bare int and carries no text, so the message is stored
            // first.
            if (errorText)
                *errorText = oxsdk::HostStrDup(L"Could not find exiftool executable");
            throw kCantOpenFile;
        }
        // Absolute, so a name that starts with "-" is never read as an option.
        std::error_code error;
        const std::filesystem::path file = std::filesystem::absolute(oxsdk::ToUtf8(nativePath), error);
        std::vector<std::wstring> arguments = ExiftoolArguments();
        arguments.push_back(oxsdk::FromUtf8(file.string()));
        const int seconds = TimeoutSeconds();
        std::string output;
        {
            // The inner block ends the child's lifetime before the XML work starts, also when the
            // timeout throws.
            Util::ChildProcessPosix child(Util::ChildProcess::kStdOut, program, arguments, {},
                                          {{oxsdk::FromUtf8(file.string())}, {}});
            if (child.Wait(seconds) == Util::ChildProcess::kTimedOut)
                throw Util::BaseException(L"Metadata: exiftool did not finish within %d seconds", seconds);
            char block[16384];
            for (size_t got; output.size() < kMaxOutput && (got = child.GetStdOut()->Read(block, sizeof block)) > 0;)
                output.append(block, got);
        }
        std::vector<std::string> lines;
        size_t at = 0;
        // CR, LF and the pair CR LF each end one line, and an empty line is kept so that later
        // values do not shift: "100", CR LF, LF, "200" gives "100", an empty value and "200".
        // kFilter has escaped the breaks inside values, so none of them splits here.
        while (at < output.size() && lines.size() < kLineCount) {
            size_t end = output.find_first_of("\r\n", at);
            if (end == std::string::npos)
                end = output.size();
            lines.push_back(output.substr(at, end - at));
            at = end;
            if (at < output.size() && output[at] == '\r')
                ++at;
            if (at < output.size() && output[at] == '\n')
                ++at;
        }
        // Until release the holder owns the document, so a failed parse destroys it and the
        // caller's pointer stays null.
        XmlDocumentHolder doc;
        ParseInto(doc.get(), ExiftoolLinesToXml(lines, kSchemaPath));
        *outDoc = doc.release();
    });
}

} // namespace exif
