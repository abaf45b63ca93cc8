/*
 * Holds the process-wide fontconfig state and, on top of it, lists the scalable faces and
 * registers extra font files. Listing and adding both take the one lock and then ask for the
 * configuration, which is initialised on first use and again after a shutdown. The detail
 * accessors do not lock, so their callers must hold the lock. A generation number rises whenever a
 * font is added or the state is torn down, which lets a holder of older results notice the change.
 */
#include "platform/fonts/FontCatalog.h"

#include "platform/fonts/FontSystem.h"

#include <climits>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <memory>
#include <set>

namespace fonts {
namespace detail {

std::mutex& ConfigLock()
{
    static std::mutex lock;
    return lock;
}

namespace {
// Guarded by ConfigLock. It stays false when FcInit fails, so the next Config call tries again.
bool g_initialised = false;
} // namespace

uint64_t& ConfigGeneration()
{
    static uint64_t generation = 0;
    return generation;
}

FcConfig* Config()
{
    if (!g_initialised) {
        // fontconfig itself is opened by this first call (FontLibraries.cpp) and stays
        // mapped until the process ends.
        g_initialised = FcInit() == FcTrue;
    }
    // The pointer belongs to fontconfig and must not be used after Shutdown; null means
    // initialisation failed.
    return g_initialised ? FcConfigGetCurrent() : nullptr;
}

namespace {

// Keyed by the outline path exactly as given to AddPrivateFont, not by its resolved path, so
// lookups must use the same spelling.
std::map<std::string, std::string>& Attachments()
{
    static std::map<std::string, std::string> attachments;
    return attachments;
}

} // namespace

std::string AttachedMetrics(const std::string& outlineFile)
{
    auto found = Attachments().find(outlineFile);
    return found == Attachments().end() ? std::string() : found->second;
}

std::string Utf8(const std::wstring& text)
{
    // Takes each wchar_t as a whole code point. U+20AC, for example, becomes E2 82 AC.
    std::string out;
    for (wchar_t w : text) {
        auto c = static_cast<uint32_t>(w);
        if (c > 0x10FFFF)
            c = 0xFFFD;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring Wide(const char* utf8)
{
    std::wstring out;
    if (!utf8)
        return out;
    for (const auto* p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
        uint32_t c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Strips the length marker from the lead byte: C3 A9 has one byte to follow, C3 is masked
        // to 3, and 3 * 64 + 0x29 gives U+00E9.
        if (more)
            c &= 0x3F >> more;
        // Stops at the first byte that does not continue the sequence, the terminator included, so
        // a cut sequence gives one U+FFFD and never reads past the end.
        for (; more > 0 && (*p & 0xC0) == 0x80; --more)
            c = (c << 6) | (*p++ & 0x3F);
        out += more ? wchar_t(0xFFFD) : wchar_t(c);
    }
    return out;
}

} // namespace detail

namespace {

using namespace detail;

// Names differing only in case count as equal, so a set keeps the first one inserted. A prefix
// sorts before the longer name.
struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const
    {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const wint_t x = std::towlower(static_cast<wint_t>(a[i]));
            const wint_t y = std::towlower(static_cast<wint_t>(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

std::string String(FcPattern* pattern, const char* object)
{
    // The pattern owns the value, so it is copied out; a missing property gives an empty string.
    FcChar8* value = nullptr;
    return FcPatternGetString(pattern, object, 0, &value) == FcResultMatch ? reinterpret_cast<char*>(value) : "";
}

std::wstring FullName(FcPattern* font)
{
    std::string name = String(font, FC_FULLNAME);
    if (name.empty()) {
        name = String(font, FC_FAMILY);
        const std::string style = String(font, FC_STYLE);
        if (!style.empty())
            name += " " + style;
    }
    return Wide(name.c_str());
}

// Real paths of the files the system configuration lists, made once.
const std::set<std::string>& SystemFiles(FcConfig* config)
{
    // The config argument matters on the first call only. Symbolic links are resolved so that
    // different paths to one file compare equal.
    static std::set<std::string> files = [config] {
        std::set<std::string> paths;
        FcFontSet* set = FcConfigGetFonts(config, FcSetSystem);
        for (int i = 0; set && i < set->nfont; ++i) {
            char resolved[PATH_MAX];
            const std::string file = String(set->fonts[i], FC_FILE);
            if (!file.empty() && realpath(file.c_str(), resolved))
                paths.insert(resolved);
        }
        return paths;
    }();
    return files;
}

bool EndsWithNoCase(const std::string& text, const char* ending)
{
    const std::string end = ending;
    if (text.size() < end.size())
        return false;
    // Only the text is lowered, so the ending must be given in lower case.
    for (size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i])
            return false;
    return true;
}

} // namespace

void ListFaces(const std::function<void(const std::wstring&)>& callback)
{
    std::set<std::wstring, NoCaseLess> names;
    {
        std::lock_guard guard(ConfigLock());
        FcConfig* config = Config();
        if (!config)
            return;
        std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
        FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
        std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
            FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_FULLNAME, nullptr), FcObjectSetDestroy);
        // The list is a new set that must be destroyed here, unlike the one SystemFiles reads,
        // which the configuration owns.
        FcFontSet* set = FcFontList(config, pattern.get(), objects.get());
        for (int i = 0; set && i < set->nfont; ++i) {
            const std::wstring name = FullName(set->fonts[i]);
            if (!name.empty())
                names.insert(name);
        }
        if (set)
            FcFontSetDestroy(set);
    }
    // Runs after the lock is released: the mutex is not recursive, so a callback that used this
    // module would otherwise deadlock.
    for (const std::wstring& name : names)
        callback(name);
}

void Shutdown()
{
    std::lock_guard guard(ConfigLock());
    // FcFini drops the added fonts, so their metrics entries go too.
    detail::Attachments().clear();
    if (detail::g_initialised)
        FcFini();
    ++detail::ConfigGeneration();
    detail::g_initialised = false;
}

bool AddPrivateFont(const std::string& resource)
{
    std::string metrics, outline = resource;
    // "a.pfm|a.pfb" splits into metrics a.pfm and outline a.pfb; without a bar the whole text is
    // the outline.
    if (const size_t bar = resource.find('|'); bar != std::string::npos) {
        metrics = resource.substr(0, bar);
        outline = resource.substr(bar + 1);
    }
    if (EndsWithNoCase(outline, ".pfm"))
        return false;
    char resolved[PATH_MAX];
    if (!realpath(outline.c_str(), resolved))
        return false;
    std::lock_guard guard(ConfigLock());
    FcConfig* config = Config();
    // A font the system already lists is turned down, and its metrics are not recorded.
    if (!config || SystemFiles(config).count(resolved))
        return false;
    if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(outline.c_str())) != FcTrue)
        return false;
    // Recorded only once fontconfig has accepted the outline; a later add of the same path
    // replaces the entry.
    if (!metrics.empty())
        detail::Attachments()[outline] = metrics;
    ++detail::ConfigGeneration();
    return true;
}

} // namespace fonts
