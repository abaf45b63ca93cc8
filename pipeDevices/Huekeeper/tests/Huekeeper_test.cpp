// The colour management device's profiles and transforms, run in process against the
// engine's own suites as the loaded device reaches them: profiles read as Pillow reads them,
// listings as a walk of the same folders gives, colours and rows as LittleCMS's transicc and
// tificc convert them, black point tables as the model (huekeeper_tools.py) rewrites them,
// and damaged input refused with the device's messages.
#include "pipeDevices/Huekeeper/BlackPoint.h"
#include "pipeDevices/Huekeeper/Conversion.h"
#include "pipeDevices/Huekeeper/HuekeeperFailure.h"
#include "pipeDevices/Huekeeper/ProfileDescription.h"
#include "pipeDevices/Huekeeper/ProfileListing.h"
#include "pipeDevices/Huekeeper/Profiles.h"
#include "pipeDevices/Huekeeper/Settings.h"
#include "pipeDevices/Huekeeper/Transforms.h"
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/model/Raster.h"
#include "sdk/glue/HostCalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace huekeeper;

// Adjacent literals join into one command prefix: the interpreter, then the script's path from the
// VELUMI_SOURCE_DIR macro. Callers append a space, a verb such as "facts" or "listing" and its
// arguments, and hand the whole string to a shell, so arguments are subject to shell quoting.
const char* const kTools = "/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Huekeeper/tests/huekeeper_tools.py";
const std::string kSystemFolder = "/usr/share/color/icc";

// Runs the command through popen and collects its standard output until fread returns 0; what the
// command writes to standard error is only included when the caller adds "2>&1". If the pipe
// cannot be opened, the result is empty and *status keeps the value the caller gave it.
std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, got);
    // pclose must run before the status is known, as it waits for the command to end. The value is
    // the raw wait status, not the exit code (on Linux an exit code of 1 arrives as 256), so
    // callers compare it with 0 and nothing else.
    const int code = pclose(pipe);
    if (status)
        *status = code;
    return out;
}

// A newline at the end of the text adds no empty last line: "a\nb\n" gives two lines, and an empty
// text gives an empty vector. Tests that compare line counts with what a tool printed rely on
// this.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Empty parts in the middle are kept but one at the very end is dropped: with a tab as separator,
// "a\t\tb" gives three parts and "a\tb\t" only two. A caller that demands a fixed number of fields
// therefore needs the last one to be non-empty.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// A file that cannot be opened gives an empty vector and no error, so a test that depends on the
// content has to check for emptiness or compare with something that is not empty.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is complete on return and can be opened by a tool or by the device straight away; an
    // existing file is replaced.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Two digits make one byte: "0aff" gives 10 and 255. The bound i + 1 < size leaves out a lone
// digit at the end, and std::stoi throws on a pair that does not start with a hex digit, which
// ends the test with an exception.
std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Reads the first four characters as one big-endian number, the way tag signatures are stored in a
// profile: "B2A1" becomes 0x42324131. The text needs at least four bytes, since the length is not
// looked at.
uint32_t SignatureOf(const char* text) { return icc::ReadBig32(reinterpret_cast<const uint8_t*>(text)); }

// Each character is cut to or widened from one byte with no encoding step, so the pair only
// round-trips ASCII. That is enough for messages, paths and addresses; profile descriptions, which
// can hold other characters, go through Escaped instead.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// An escaped description as the tools print it (Python's unicode_escape of the text).
std::string Escaped(const std::wstring& text)
{
    std::string out;
    char buffer[16];
    for (wchar_t c : text) {
        if (c == L'\\')
            out += "\\\\";
        else if (c == L'\n')
            out += "\\n";
        else if (c == L'\t')
            out += "\\t";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else {
            std::snprintf(buffer, sizeof buffer,
                          c < 0x100     ? "\\x%02x"
                          : c < 0x10000 ? "\\u%04x"
                                        : "\\U%08x",
                          static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

// Takes the text by value so that it can shorten its own copy. It ends a tool's output cleanly
// before FromHex reads it, and removes trailing padding from descriptions before they are
// compared.
std::string RightTrimmed(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    return text;
}

// Owns one profile handle for a scope and releases it at the end, also when an ASSERT returns
// early or an exception passes. Copying is deleted because two owners would release the same
// handle twice. A null handle may be held: the release function is called with it and accepts it,
// as CopiesShareTheProfileUntilTheLastRelease shows.
struct Held {
    ProfileHandle* handle;
    explicit Held(ProfileHandle* h) : handle(h) {}
    ~Held() { OxSDK_HuekeeperReleaseProfile(handle); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ProfileHandle* get() const { return handle; }
};

// The engine started once for the program: its suites as the device's host, a log buffer,
// an empty property root.
class Engine {
public:
    Engine()
    {
        // The buffer is shared: the global logger writes into it as its sink, while m_buffer keeps
        // a second reference so that Log() and ClearLog() can reach the same text. The logger is
        // installed before the media and suite start, so messages logged from there on land in the
        // buffer.
        m_buffer = MakeCounted<Log::LogBuffer>();
        Log::SetGlobalLogger(MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_buffer)));
        // The source is a callback that returns the address of the one table in Root(), so a
        // property set by a test is what the device finds, and clearing the entries in SetUp takes
        // effect without installing the source again.
        Props::SetGlobalRootSource([] { return &Root(); });
        InitMediaModel();
        InitPipe();
        // Comes last because it takes the result of InitSuites; the oxsdk::Call helpers used
        // throughout the tests reach the suites through the adopted host.
        oxsdk::AdoptScriptHost(InitSuites());
    }
    static Props::PropertyTable& Root()
    {
        static Props::PropertyTable root;
        return root;
    }
    std::string Log() const { return Narrow(m_buffer->GetText()); }
    void ClearLog() { m_buffer->ClearText(); }

private:
    CountedPtr<Log::LogBuffer> m_buffer;
};

// A function-local static: the engine starts on the first call, which SetUp makes, and lives until
// the program ends. Tests therefore share one logger, one property root and one set of mounts, and
// SetUp has to reset what an earlier test left in them.
Engine& TheEngine()
{
    static Engine engine;
    return engine;
}

// Profiles made once for the build (colprof takes seconds) in the tests' folder: the Argyll
// printer profile and the tiny lut8 one. Each is made in a private folder and renamed into
// place, so test programs running side by side never see half a file.
struct MadeProfiles {
    // Resolving /proc/self/exe places the folder beside the test program, whatever the working
    // directory is. Members are initialised in the order they are declared, so folder has to stay
    // above fogra and tiny, which are built from it.
    std::string folder = (fs::read_symlink("/proc/self/exe").parent_path() / "huekeeper-profiles").string();
    std::string fogra = folder + "/FOGRA39L.icc";
    std::string tiny = folder + "/tiny-lut8.icc";
    std::string failure;

    // Does nothing when both files are there already. Otherwise it makes both again, even if just
    // one was absent. An empty failure string is the sign of success; SetUp checks it before each
    // test and prints it when it is not empty.
    MadeProfiles()
    {
        if (fs::exists(fogra) && fs::exists(tiny))
            return;
        fs::create_directories(folder);
        char pattern[] = "/tmp/velumi-huekeeper-XXXXXX";
        if (!mkdtemp(pattern)) {
            failure = "no private folder";
            return;
        }
        const std::string work = pattern;
        fs::copy_file(kSystemFolder + "/FOGRA39L.ti3", work + "/FOGRA39L.ti3");
        int status = 0;
        // The tool's output is stored in failure right away, so if the status turns out non-zero
        // the message is already in place. The next tool then runs only on status 0 and overwrites
        // the text with its own output.
        failure = Shell("cd " + work + " && /usr/bin/colprof -ql -nc -D 'Fogra39 test' FOGRA39L 2>&1", &status);
        if (status == 0)
            failure = Shell(std::string(kTools) + " lut8fixture " + work + "/tiny-lut8.icc 2>&1", &status);
        // Reached with status 0 only when both tools succeeded. The text collected so far is then
        // mere progress output and is cleared, and the two files move to their final names. On a
        // failure neither file is moved, so the next program run tries again.
        if (status == 0) {
            failure.clear();
            fs::rename(work + "/FOGRA39L.icc", fogra);
            fs::rename(work + "/tiny-lut8.icc", tiny);
        }
        fs::remove_all(work);
    }
};

// The result is made once per program, including a failed one: after a failure later tests see the
// same message and do not run the slow tools again.
const MadeProfiles& Made()
{
    static MadeProfiles made;
    return made;
}

class HuekeeperTest : public ::testing::Test {
protected:
    // Resets the shared engine first, then builds the test's own surroundings: a new private
    // folder, mounted as color: together with the system profiles and the made ones. A failed
    // ASSERT here skips the test body, but TearDown still runs, with m_folder empty if the folder
    // was not created.
    void SetUp() override
    {
        TheEngine().ClearLog();
        Engine::Root().entries.clear();
        ASSERT_TRUE(Made().failure.empty()) << Made().failure;
        char pattern[] = "/tmp/velumi-color-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        MountColor({m_folder, kSystemFolder, Made().folder});
    }

    // The check matters when SetUp stopped before mkdtemp succeeded. remove_all deletes symbolic
    // links themselves and not what they point to, so the links that the listing test makes to
    // system profiles leave those profiles in place.
    void TearDown() override
    {
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    // Several native folders go behind one mount name as a list joined with semicolons: {"/a",
    // "/b"} becomes "/a;/b". Mounting color again replaces the earlier list. The first flag is
    // false here and true for the out mount of WriteProfileToFileWritesTheOpenedBytes, where
    // writing to out: works and writing to color: is refused.
    static void MountColor(const std::vector<std::string>& folders)
    {
        std::string joined;
        for (const std::string& folder : folders)
            joined += (joined.empty() ? "" : ";") + folder;
        oxsdk::CallVoid(&OxSDK_FileSysSuite::MountNative, L"color", Wide(joined).c_str(), false, false);
    }

    static void SetProperty(const wchar_t* key, const wchar_t* value)
    {
        Props::SetValue(&Engine::Root(), key, value, true, true);
    }

    // Slot 7 on a name: the handle, the message in *error.
    static ProfileHandle* Open(const std::string& name, std::string* error = nullptr)
    {
        // The message is allocated by the host, so it is copied into *error and then given back
        // with FreeHostMemory; without a message the error becomes an empty string. The returned
        // handle belongs to the caller, who puts it in a Held or releases it.
        wchar_t* text = nullptr;
        ProfileHandle* handle = OxSDK_HuekeeperOpenProfile(Wide(name).c_str(), &text);
        if (error)
            *error = text ? Narrow(text) : "";
        oxsdk::FreeHostMemory(text);
        return handle;
    }

    // Asks for the size first and allocates exactly that much, because a buffer smaller than the
    // profile is refused with -1, as the damaged profile test checks with ten bytes.
    static std::vector<uint8_t> BytesOf(ProfileHandle* handle)
    {
        std::vector<uint8_t> bytes(OxSDK_HuekeeperGetProfileSize(handle));
        EXPECT_EQ(OxSDK_HuekeeperGetProfileData(handle, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
        return bytes;
    }

    // Turns the outcome of a call into a string that EXPECT_EQ can compare: the message of a
    // Failure, or a marker text when the body returned. Tests also expect the marker itself, to
    // state that a call must succeed. Exceptions of other types are not caught and fail the test.
    static std::string Thrown(const std::function<void()>& body)
    {
        try {
            body();
        } catch (const Failure& failure) {
            return Narrow(failure.text());
        }
        return "<nothing thrown>";
    }

    std::string m_folder;
};

// ---- Profiles as Pillow reads them -------------------------------------------------------

std::vector<std::string> SystemProfiles()
{
    // Collects .icc and .icm files in either letter case, following the iterator's default of not
    // entering linked folders. The cast to unsigned char is needed because std::tolower is
    // undefined for negative values. Sorting gives a stable order, since directory iteration
    // promises none.
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(kSystemFolder)) {
        std::string extension = entry.path().extension().string();
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (entry.is_regular_file() && (extension == ".icc" || extension == ".icm"))
            paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(HuekeeperTest, ProfilesReadAsPillowReadsThem)
{
    std::vector<std::string> paths = SystemProfiles();
    ASSERT_GT(paths.size(), 40u) << "icc-profiles-free, colord-data and libgs-common install these";
    paths.push_back(Made().fogra);
    paths.push_back(Made().tiny);
    // One run of the tool takes the whole list of paths, each in single quotes for the shell, and
    // answers with one line per profile. The count of lines is checked against the count of paths
    // before the fields are read.
    std::string command = std::string(kTools) + " facts";
    for (const std::string& path : paths)
        command += " '" + path + "'";
    int status = 0;
    const std::vector<std::string> facts = Lines(Shell(command + " 2>&1", &status));
    ASSERT_EQ(status, 0) << facts.size();
    ASSERT_EQ(facts.size(), paths.size());
    for (const std::string& line : facts) {
        const std::vector<std::string> field = Split(line, '\t');
        ASSERT_EQ(field.size(), 5u) << line;
        SCOPED_TRACE(field[0]);
        // Turns the native path back into a name under the mount by cutting the folder it starts
        // with: /usr/share/color/icc/colord/sRGB.icc becomes color:/colord/sRGB.icc. rfind with
        // position 0 is a test for a prefix.
        const std::string folder = field[0].rfind(Made().folder, 0) == 0 ? Made().folder : kSystemFolder;
        const std::string name = "color:" + field[0].substr(folder.size());
        std::string error;
        Held first(Open(name, &error));
        Held second(Open(name));
        ASSERT_NE(first.get(), nullptr) << error;
        ASSERT_NE(second.get(), nullptr);

        wchar_t* description = nullptr;
        ASSERT_EQ(OxSDK_HuekeeperGetProfileName(first.get(), &description, nullptr), 0);
        // Trimming happens after escaping, so it only removes trailing spaces: a newline at the
        // end of a description has by then become a visible backslash and n, and still takes part
        // in the comparison.
        EXPECT_EQ(RightTrimmed(Escaped(description)), RightTrimmed(field[1]));
        oxsdk::FreeHostMemory(description);

        // The tool prints the raw four-character signature, and Split cuts only at tabs, so the
        // trailing space of "RGB " survives and the four bytes read here match the ones in the
        // profile.
        EXPECT_EQ(OxSDK_HuekeeperGetColorSpace(first.get()),
                  ColorSpaceCode(icc::ReadBig32(reinterpret_cast<const uint8_t*>(field[2].c_str()))));
        EXPECT_EQ(OxSDK_HuekeeperGetConnectionSpace(first.get()),
                  ColorSpaceCode(icc::ReadBig32(reinterpret_cast<const uint8_t*>(field[3].c_str()))));
        EXPECT_EQ(OxSDK_HuekeeperGetClass(first.get()),
                  ProfileClassCode(icc::ReadBig32(reinterpret_cast<const uint8_t*>(field[4].c_str()))));
        // The comparison is made inside EXPECT_TRUE so that a mismatch does not print two whole
        // profiles. The second handle comes from a separate open of the same name, so
        // ProfilesEqual has two independently loaded profiles to compare.
        EXPECT_TRUE(BytesOf(first.get()) == ReadBytes(field[0]));
        EXPECT_TRUE(ProfilesEqual(first.get(), second.get()));
    }
}

// Each signature goes through both tables, so the rows also prove that a colour space is no class
// and the other way round. The answer for a signature a table does not hold is 0, and the match is
// exact: "rgb " in lower case gives 0 where "RGB " gives 1.
TEST_F(HuekeeperTest, CodeTablesKnowTheirSignaturesOnly)
{
    const struct {
        const char* signature;
        int space, klass;
    } cases[] = {
        {"RGB ", 1, 0}, {"CMYK", 2, 0}, {"GRAY", 3, 0}, {"Lab ", 6, 0}, {"XYZ ", 7, 0},     {"HLS ", 8, 0},
        {"HSV ", 9, 0}, {"mntr", 0, 1}, {"scnr", 0, 3}, {"prtr", 0, 4}, {"link", 0, 5},     {"abst", 0, 6},
        {"spac", 0, 7}, {"nmcl", 0, 8}, {"YCbr", 0, 0}, {"rgb ", 0, 0}, {"\0\0\0\0", 0, 0},
    };
    for (const auto& row : cases) {
        const uint32_t signature = icc::ReadBig32(reinterpret_cast<const uint8_t*>(row.signature));
        EXPECT_EQ(ColorSpaceCode(signature), row.space) << row.signature;
        EXPECT_EQ(ProfileClassCode(signature), row.klass) << row.signature;
    }
}

TEST_F(HuekeeperTest, CopiesShareTheProfileUntilTheLastRelease)
{
    ProfileHandle* first = Open("sRGB.icc");
    ASSERT_NE(first, nullptr);
    // Retaining makes a new handle object around the same counted profile: the handle pointers
    // differ, the profile pointers are equal and the count goes from 1 to 2. Each handle has to be
    // released for itself, and the profile stays usable through the handle that remains.
    ProfileHandle* copy = OxSDK_HuekeeperRetainProfile(first);
    ASSERT_NE(copy, first);
    EXPECT_EQ(copy->profile.get(), first->profile.get());
    EXPECT_EQ(first->profile.use_count(), 2);
    OxSDK_HuekeeperReleaseProfile(copy);
    EXPECT_EQ(first->profile.use_count(), 1);
    EXPECT_EQ(OxSDK_HuekeeperGetColorSpace(first), kColorSpaceRGB);
    EXPECT_EQ(OxSDK_HuekeeperRetainProfile(nullptr), nullptr);
    OxSDK_HuekeeperReleaseProfile(nullptr);
    OxSDK_HuekeeperReleaseProfile(first);
}

TEST_F(HuekeeperTest, AnAttachedProfileIsACopyTheObjectReleases)
{
    Raster* raster = nullptr;
    ASSERT_EQ(oxsdk::CallForCode(&OxSDK_RasterSuite::New, 4, 4, int(kRasterTypeRGB24), &raster), 0);
    PipeObj* object = oxsdk::AsPipeObj(raster);
    Held profile(Open("sRGB.icc"));
    Held other(Open("Gray.icc"));
    // Before anything is attached the getter returns null, and attaching needs both an object and
    // a profile: a null for either one gives kErrNoMedia.
    EXPECT_EQ(OxSDK_HuekeeperGetEmbeddedProfile(object), nullptr);
    EXPECT_EQ(OxSDK_HuekeeperSetEmbeddedProfile(object, nullptr), int(kErrNoMedia));
    EXPECT_EQ(OxSDK_HuekeeperSetEmbeddedProfile(nullptr, profile.get()), int(kErrNoMedia));
    ASSERT_EQ(OxSDK_HuekeeperSetEmbeddedProfile(object, profile.get()), 0);
    // The count shows who holds the profile: 1 is the test's handle, 2 adds the copy kept by the
    // raster, and 3 adds the copy that the getter hands out, which the caller must release. Peek
    // returns the raster's own handle and adds nothing to the count, so it is not put in a Held.
    EXPECT_EQ(profile.get()->profile.use_count(), 2);
    ProfileHandle* peeked = OxSDK_HuekeeperPeekEmbeddedProfile(object);
    ASSERT_NE(peeked, nullptr);
    EXPECT_NE(peeked, profile.get());
    EXPECT_EQ(peeked->profile.get(), profile.get()->profile.get());
    {
        Held got(OxSDK_HuekeeperGetEmbeddedProfile(object));
        EXPECT_EQ(got.get()->profile.get(), profile.get()->profile.get());
        EXPECT_EQ(profile.get()->profile.use_count(), 3);
    }
    // A new attachment frees the one before it.
    ASSERT_EQ(OxSDK_HuekeeperSetEmbeddedProfile(object, other.get()), 0);
    EXPECT_EQ(profile.get()->profile.use_count(), 1);
    EXPECT_EQ(OxSDK_HuekeeperPeekEmbeddedProfile(object)->profile.get(), other.get()->profile.get());
    // Disposing of the raster also releases the attached handle, so only the test's own reference
    // is left.
    oxsdk::CallForCode(&OxSDK_RasterSuite::Dispose, raster);
    EXPECT_EQ(other.get()->profile.use_count(), 1);
}

TEST_F(HuekeeperTest, HandlesAndTransformsAreSharedByThreads)
{
    const std::vector<uint8_t> bytes = ReadBytes(kSystemFolder + "/sRGB.icc");
    Held shared(Open("sRGB.icc"));
    Held cmyk(Open("ghostscript/default_cmyk.icc"));
    TransformHandle transform = CreateTransform(shared.get(), cmyk.get(), 1, 0);
    // Builds the text form of a live handle: the word, a comma and the address in hex. Worker
    // threads pass it to ProfileFromText, which returns a handle of their own to the same profile,
    // so the lookup of live handles and the reference count are used from six threads at once.
    wchar_t name[64];
    swprintf(name, 64, L"Gamutbook,0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(shared.get())));
    const std::wstring object = name;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                ProfileHandle* own = OxSDK_HuekeeperOpenProfileFromMemory(bytes.data(), uint32_t(bytes.size()));
                ProfileHandle* copy = ProfileFromText(object, L"SourceProfile", 0);
                ProfileHandle* again = OxSDK_HuekeeperRetainProfile(copy);
                if (!own || !ProfilesEqual(own, again))
                    ++failures;
                OxSDK_HuekeeperReleaseProfile(copy);
                OxSDK_HuekeeperReleaseProfile(again);
                OxSDK_HuekeeperReleaseProfile(own);
                // The parity of thread and round makes half of the calls ask for BGRA input and
                // half for RGB, so both row converters are requested from the one shared transform
                // while others are using it. The 16 input bytes are enough for four pixels in
                // either format.
                const bool bgr = (t + i) % 2 == 0;
                const icc::Transform* rows = transform->forFormats(
                    bgr ? icc::PixelFormat::kBgra8 : icc::PixelFormat::kRgb8, icc::PixelFormat::kKymc8);
                uint8_t in[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                uint8_t out[16];
                if (!rows)
                    ++failures;
                else
                    rows->Rows(in, sizeof in, out, sizeof out, 4, 1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // All the workers' copies are gone after the join, so what is left is the test's handle and
    // the one that the transform took of its source.
    EXPECT_EQ(shared.get()->profile.use_count(), 2) << "the handle and the transform's copy";
}

// Rasters converted on several threads at once, each its own, through slot 14 (a profile
// attached to all of them, so its copies are counted from every thread) and in place through
// one shared transform: every thread gets the pixels one thread alone gets.
TEST_F(HuekeeperTest, RastersConvertOnSeveralThreadsAsOnOne)
{
    SetProperty(L"global.Huewarden.DefaultRGBProfile", L"sRGB.icc");
    SetProperty(L"global.Huewarden.DefaultCMYKProfile", L"ghostscript/default_cmyk.icc");
    Held rgb(Open("sRGB.icc"));
    Held wide(Open("compatibleWithAdobeRGB1998.icc"));
    TransformHandle shared = CreateTransform(wide.get(), rgb.get(), 1, 0);
    // Makes the same 96 by 48 gradient on each call, so results from different threads can be
    // compared byte for byte. The largest values are 190, 235 and 142, so none of the three
    // channels wraps. The sRGB profile attached here adds one reference per raster until that
    // raster is destroyed.
    auto make = [&] {
        Raster* raster = nullptr;
        EXPECT_EQ(RasterCreate(&raster, 96, 48, kRasterTypeRGB24), kErrNone);
        for (int y = 0; raster && y < 48; ++y)
            for (int x = 0; x < 96; ++x) {
                uint8_t* p = raster->pixelAddress(x, y);
                p[0] = uint8_t(x * 2), p[1] = uint8_t(y * 5), p[2] = uint8_t(x + y);
            }
        if (raster)
            OxSDK_HuekeeperSetEmbeddedProfile(raster, rgb.get());
        return std::unique_ptr<Raster>(raster);
    };
    // Takes the raster's whole buffer as a string, which compares easily and can also carry an
    // error word: a real buffer holds at least 96 * 48 * 4 = 18432 bytes and cannot be mistaken
    // for "failed" or "not in place".
    auto bytes = [](const Raster& raster) {
        return std::string(reinterpret_cast<const char*>(raster.pixelAddress(0, 0)), size_t(raster.bufferBytes()));
    };
    // The converted pixels come back in a new raster, which is freed here, and the source keeps
    // its own. No destination is passed, so the target is the default CMYK profile set in the
    // properties above.
    auto toCmyk = [&](Raster* source) {
        Raster* out = nullptr;
        const int code = OxSDK_HuekeeperConvertRaster(nullptr, source, &out, kColorSpaceCMYK);
        std::unique_ptr<Raster> held(out);
        return code == 0 && out && out->rasterType == kRasterTypeCMYK32 ? bytes(*out) : std::string("failed");
    };
    // ConvertRasterThrough returns the pointer it was given when it rewrote the pixels in place;
    // another pointer would mean that a new raster was made.
    auto inPlace = [&](Raster* raster) {
        Raster* converted = ConvertRasterThrough(*shared, raster);
        return converted == raster ? bytes(*raster) : std::string("not in place");
    };
    auto first = make(), second = make();
    const std::string cmyk = toCmyk(first.get());
    std::string rgbRows;
    ASSERT_EQ(Thrown([&] { rgbRows = inPlace(second.get()); }), "<nothing thrown>");
    ASSERT_NE(cmyk, "failed");
    // Guards the test against proving nothing: if the in-place conversion changed no pixel, the
    // threads would agree trivially. The first raster can serve as the unconverted reference
    // because toCmyk left it untouched.
    ASSERT_NE(rgbRows, bytes(*first)) << "the wide-gamut rows change";

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                auto own = make();
                // The CMYK conversion has to come first, since the in-place one below overwrites
                // the pixels that it reads.
                if (!own || toCmyk(own.get()) != cmyk)
                    ++failures;
                try {
                    if (inPlace(own.get()) != rgbRows)
                        ++failures;
                } catch (const Failure&) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0) << TheEngine().Log();
    // The two rasters hold attached copies of the profile, and the shared transform holds one as
    // its destination. All of them must go before the count can be back at 1.
    first.reset();
    second.reset();
    shared.reset();
    EXPECT_EQ(rgb.get()->profile.use_count(), 1) << "every attached copy was released";
}

// A raster big enough to be converted in bands on several threads gives, row for row, what
// the transform gives one row at a time: into a new CMYK raster and in place.
TEST_F(HuekeeperTest, BigRastersConvertInBandsAsRowByRow)
{
    SetProperty(L"global.Huewarden.DefaultCMYKProfile", L"ghostscript/default_cmyk.icc");
    Held rgb(Open("sRGB.icc"));
    Held wide(Open("compatibleWithAdobeRGB1998.icc"));
    Held cmyk(Open("ghostscript/default_cmyk.icc"));
    const int width = 1203, height = 1001; // past the threaded size, bands of uneven length
    Raster* made = nullptr;
    ASSERT_EQ(RasterCreate(&made, width, height, kRasterTypeRGB24), kErrNone);
    std::unique_ptr<Raster> source(made);
    // A fixed seed gives the same pixels on each run, so a difference can be reproduced. Random
    // colours make neighbouring rows differ, so a band written to the wrong place would show up.
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = source->pixelAddress(x, y);
            p[0] = uint8_t(random()), p[1] = uint8_t(random()), p[2] = uint8_t(random());
        }
    ASSERT_EQ(OxSDK_HuekeeperSetEmbeddedProfile(source.get(), rgb.get()), 0);

    Raster* out = nullptr;
    ASSERT_EQ(OxSDK_HuekeeperConvertRaster(nullptr, source.get(), &out, kColorSpaceCMYK), 0) << TheEngine().Log();
    std::unique_ptr<Raster> inks(out);
    ASSERT_EQ(inks->rasterType, kRasterTypeCMYK32);
    // The expected rows only match when this transform uses what the slot picks by itself: the
    // default CMYK profile and the default intent. The formats follow the rasters' memory, four
    // bytes a pixel with blue first for RGB24, and kKymc8 for CMYK32.
    TransformHandle toCmyk = CreateTransform(rgb.get(), cmyk.get(), uint32_t(DefaultIntent()), 0);
    const icc::Transform* rows = toCmyk->forFormats(icc::PixelFormat::kBgra8, icc::PixelFormat::kKymc8);
    ASSERT_NE(rows, nullptr);
    std::vector<uint8_t> expected(size_t(width) * 4);
    int differing = 0;
    for (int y = 0; y < height; ++y) {
        rows->Rows(source->pixelAddress(0, y), size_t(width) * 4, expected.data(), expected.size(), width, 1);
        // Counts the rows that differ and checks the sum once, so a failure prints one number and
        // not up to 1001 messages. A row here is 1203 * 4 = 4812 bytes.
        differing += std::memcmp(expected.data(), inks->pixelAddress(0, y), expected.size()) != 0;
    }
    EXPECT_EQ(differing, 0);

    TransformHandle widen = CreateTransform(rgb.get(), wide.get(), 0, 0);
    const icc::Transform* same = widen->forFormats(icc::PixelFormat::kBgra8, icc::PixelFormat::kBgra8);
    ASSERT_NE(same, nullptr);
    // The expected rows must be computed before the conversion below, because that one overwrites
    // the source. Each row keeps its own buffer until the comparison at the end.
    std::vector<std::vector<uint8_t>> before(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        before[size_t(y)].resize(size_t(width) * 4);
        same->Rows(source->pixelAddress(0, y), size_t(width) * 4, before[size_t(y)].data(), size_t(width) * 4, width,
                   1);
    }
    ASSERT_EQ(Thrown([&] { EXPECT_EQ(ConvertRasterThrough(*widen, source.get()), source.get()); }), "<nothing thrown>");
    differing = 0;
    for (int y = 0; y < height; ++y)
        differing += std::memcmp(before[size_t(y)].data(), source->pixelAddress(0, y), size_t(width) * 4) != 0;
    EXPECT_EQ(differing, 0);
}

// ---- Descriptions --------------------------------------------------------------------------

std::vector<uint8_t> TextDescriptionTag(const std::string& ascii, uint32_t asciiCount,
                                        const std::vector<uint8_t>& units, uint32_t unicodeCount)
{
    // Builds an ICC v2 text description: signature and four reserved bytes, the ASCII count and
    // text, the Unicode language code, count and units, then the Macintosh part. The two counts
    // are written as given, even when they do not fit the data, so that tests can make them lie.
    std::vector<uint8_t> tag = {'d', 'e', 's', 'c', 0, 0, 0, 0};
    auto big32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            tag.push_back(static_cast<uint8_t>(v >> s));
    };
    big32(asciiCount);
    tag.insert(tag.end(), ascii.begin(), ascii.end());
    // The text with its null, as many bytes as the count says (a lying count adds none).
    if (asciiCount < 256)
        tag.resize(tag.size() + asciiCount - ascii.size());
    big32(0); // language
    big32(unicodeCount);
    tag.insert(tag.end(), units.begin(), units.end());
    // The zero-filled Macintosh part that ends the type: two bytes of script code, one byte of
    // count and 67 bytes of text.
    tag.resize(tag.size() + 3 + 67);
    return tag;
}

std::vector<uint8_t> MlucTag(const std::vector<std::pair<std::string, std::string>>& records)
{
    std::vector<uint8_t> tag = {'m', 'l', 'u', 'c', 0, 0, 0, 0};
    auto big32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(v >> s));
    };
    big32(tag, static_cast<uint32_t>(records.size()));
    big32(tag, 12);
    std::vector<uint8_t> texts;
    // Offsets count from the start of the tag, so texts begin after the 16-byte header and 12
    // bytes per record. For "Farbe" and "Colour" that is 40: the first text has 10 bytes at offset
    // 40, the second 12 bytes at offset 50. Each locale string has to be exactly four characters,
    // language then country.
    const size_t start = 16 + 12 * records.size();
    for (const auto& [locale, text] : records) {
        tag.insert(tag.end(), locale.begin(), locale.end());
        big32(tag, static_cast<uint32_t>(2 * text.size()));
        big32(tag, static_cast<uint32_t>(start + texts.size()));
        // UTF-16 big-endian with a zero high byte, which is right for ASCII text only.
        for (char c : text) {
            texts.push_back(0);
            texts.push_back(static_cast<uint8_t>(c));
        }
    }
    tag.insert(tag.end(), texts.begin(), texts.end());
    return tag;
}

TEST_F(HuekeeperTest, DescriptionTagsReadByTheirLayout)
{
    // The Unicode counts in the cases are in 16-bit units and include the null and any byte order
    // mark, so "Uni" counts 4. The surrogates D83D DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
    // 0x1F600, one wide character.
    const std::vector<uint8_t> bigEndian = {0, 'U', 0, 'n', 0, 'i', 0, 0};
    const std::vector<uint8_t> little = {0xFF, 0xFE, 'L', 0, 'e', 0, 0, 0};
    const std::vector<uint8_t> markedBig = {0xFE, 0xFF, 0, 'B', 0, 'e', 0, 0};
    const std::vector<uint8_t> surrogates = {0xD8, 0x3D, 0xDE, 0x00, 0, 0};
    const struct {
        const char* what;
        std::vector<uint8_t> tag;
        std::wstring text;
    } cases[] = {
        {"ASCII when the Unicode count is 0", TextDescriptionTag("Plain", 6, {}, 0), L"Plain"},
        {"Unicode without a mark is big-endian", TextDescriptionTag("Ascii", 6, bigEndian, 4), L"Uni"},
        {"FF FE is little-endian, the mark skipped", TextDescriptionTag("Ascii", 6, little, 4), L"Le"},
        {"FE FF is big-endian, the mark skipped", TextDescriptionTag("Ascii", 6, markedBig, 4), L"Be"},
        {"surrogate pairs join", TextDescriptionTag("Ascii", 6, surrogates, 3), L"\U0001F600"},
        {"a Unicode count of twice the ASCII one gives ASCII", TextDescriptionTag("Ab", 3, bigEndian, 6), L"Ab"},
        {"a Unicode count past the tag gives ASCII", TextDescriptionTag("Ascii", 6, bigEndian, 5000), L"Ascii"},
        {"an ASCII count past the tag gives nothing", TextDescriptionTag("Ascii", 0x7FFFFFF0, {}, 0), L""},
        {"mluc takes en-US", MlucTag({{"deDE", "Farbe"}, {"enUS", "Colour"}}), L"Colour"},
        {"mluc without en-US takes the first", MlucTag({{"frFR", "Couleur"}, {"deDE", "Farbe"}}), L"Couleur"},
        {"mluc with a record past the tag gives nothing",
         [] {
             // The record claims 12 bytes at offset 28, so the text ends at 40. Cutting two bytes
             // leaves a tag of 38, and the whole text is dropped, not just its last letter.
             auto tag = MlucTag({{"enUS", "Colour"}});
             tag.resize(tag.size() - 2);
             return tag;
         }(),
         L""},
        {"mluc with a huge record count gives nothing",
         [] {
             auto tag = MlucTag({{"enUS", "Colour"}});
             // Byte 8 is the top byte of the record count, which becomes 0x40000001. Twelve times
             // that wraps to 12 in 32-bit arithmetic, so a reader that multiplied in 32 bits would
             // take the record table for a short one that fits.
             tag[8] = 0x40;
             return tag;
         }(),
         L""},
        {"text is its ASCII", {'t', 'e', 'x', 't', 0, 0, 0, 0, 'H', 'i', 0}, L"Hi"},
        {"a tag shorter than its header gives nothing", {'d', 'e', 's'}, L""},
    };
    for (const auto& row : cases)
        EXPECT_EQ(DescriptionOfTag(row.tag), row.text) << row.what;
}

// ---- Listing ---------------------------------------------------------------------------------

std::vector<std::string> Listed(uint32_t spaceMask, uint32_t classMask)
{
    // Bit n of a mask selects code n of the tables in CodeTablesKnowTheirSignaturesOnly: 1 << 1 is
    // RGB and 1 << 4 in the class mask is a printer. A mask of 0 filters nothing. When nothing
    // matches, the device returns a null list, which becomes an empty vector; otherwise the paths
    // are copied before the list is freed.
    std::vector<std::string> paths;
    ProfileList* list = OxSDK_HuekeeperListProfiles(spaceMask, classMask);
    if (!list)
        return paths;
    for (uint64_t i = 0; i < list->count; ++i)
        paths.push_back(Narrow(list->paths[i]));
    OxSDK_HuekeeperFreeProfileList(list);
    return paths;
}

TEST_F(HuekeeperTest, ListingGivesWhatAWalkOfTheFoldersGives)
{
    // A subfolder, an upper-case extension, a file that only looks like a profile, a FIFO,
    // a link to a folder (not followed) and a link to a file (read).
    fs::create_directories(m_folder + "/press/proof");
    fs::copy_file(kSystemFolder + "/ghostscript/default_cmyk.icc", m_folder + "/press/proof/Coated.ICM");
    fs::copy_file(kSystemFolder + "/Gray.icc", m_folder + "/a-gray.icc");
    WriteBytes(m_folder + "/broken.icc", {1, 2, 3});
    // Opening a FIFO for plain reading blocks until a writer appears, so a listing that did that
    // with this entry would hang the test and not merely fail it.
    ASSERT_EQ(mkfifo((m_folder + "/waiting.icc").c_str(), 0600), 0);
    fs::create_directory_symlink(kSystemFolder + "/colord", m_folder + "/linked");
    fs::create_symlink(kSystemFolder + "/sRGB.icc", m_folder + "/z-linked.icc");
    // The folders are given to the tool in the same order as SetUp mounts them. The results are
    // compared as sequences, so the order of the listing is checked along with its content.
    const std::string folders = m_folder + " " + kSystemFolder + " " + Made().folder;
    for (const auto& [spaceMask, classMask] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0, 0}, {1u << 1, 0}, {0, 1u << 4}, {1u << 2 | 1u << 3, 0}, {1u << 6, 1u << 7}, {1u << 8, 0}}) {
        SCOPED_TRACE(std::to_string(spaceMask) + "/" + std::to_string(classMask));
        int status = 0;
        const std::vector<std::string> expected =
            Lines(Shell(std::string(kTools) + " listing " + std::to_string(spaceMask) + " " +
                            std::to_string(classMask) + " " + folders,
                        &status));
        ASSERT_EQ(status, 0);
        EXPECT_EQ(Listed(spaceMask, classMask), expected);
    }
    EXPECT_TRUE(Listed(1u << 8, 0).empty()) << "no HLS profile: no list";
}

TEST_F(HuekeeperTest, AFolderOf120ProfilesListsThemAll)
{
    // Mounting again replaces the three folders from SetUp, so the system profiles are out of view
    // and the first listing is empty until the copies are made.
    MountColor({m_folder});
    EXPECT_TRUE(Listed(0, 0).empty());
    // Starting the numbers at 1000 gives all names four digits, so alphabetical order equals
    // numeric order and the first and last entries can be named exactly. The count of 120 has to
    // come back complete.
    for (int i = 0; i < 120; ++i)
        fs::copy_file(kSystemFolder + "/Gray.icc", m_folder + "/gray-" + std::to_string(1000 + i) + ".icc");
    const std::vector<std::string> paths = Listed(0, 0);
    ASSERT_EQ(paths.size(), 120u);
    EXPECT_EQ(paths.front(), "color:/gray-1000.icc");
    EXPECT_EQ(paths.back(), "color:/gray-1119.icc");
}

// ---- Names -------------------------------------------------------------------------------------

TEST_F(HuekeeperTest, NamesResolveThroughDefaultsAndTheColorMount)
{
    SetProperty(L"global.Huewarden.DefaultRGBProfile", L"sRGB.icc");
    SetProperty(L"global.Huewarden.DefaultCMYKProfile", L"ghostscript/default_cmyk.icc");
    fs::create_directories(m_folder + "/../velumi-elsewhere");
    // A real, valid profile placed next to the mounted folder and not inside it. It opens when it
    // can be reached, so the "not found" expected below can only come from refusing a path that
    // climbs out of the mount.
    const std::string outside = fs::path(m_folder).parent_path().string() + "/velumi-elsewhere/out.icc";
    fs::copy_file(kSystemFolder + "/sRGB.icc", outside, fs::copy_options::overwrite_existing);
    // The first rows show that RGB, rgb and CMYK stand for the default profiles and are not file
    // names, while a bare name is looked up under color:. A path that leaves the mount gets the
    // same message as a missing file.
    const struct {
        const char* name;
        const char* file;  // the file the profile must equal, or null
        const char* error; // the message otherwise
    } cases[] = {
        {"RGB", "/sRGB.icc", nullptr},
        {"rgb", "/sRGB.icc", nullptr},
        {"CMYK", "/ghostscript/default_cmyk.icc", nullptr},
        {"Gray.icc", "/Gray.icc", nullptr},
        {"colord/sRGB.icc", "/colord/sRGB.icc", nullptr},
        {"color:/ghostscript/srgb.icc", "/ghostscript/srgb.icc", nullptr},
        {"nothing.icc", nullptr, "Huekeeper: Profile nothing.icc not found"},
        {"../velumi-elsewhere/out.icc", nullptr, "Huekeeper: Profile ../velumi-elsewhere/out.icc not found"},
        {"color:/../../../../../../../etc/hostname", nullptr,
         "Huekeeper: Profile color:/../../../../../../../etc/hostname not found"},
        {"color:/FOGRA39L.ti3", nullptr, "Huekeeper: could not open profile at color:/FOGRA39L.ti3. Error is "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::string error;
        Held profile(Open(row.name, &error));
        if (row.file) {
            ASSERT_NE(profile.get(), nullptr) << error;
            EXPECT_TRUE(BytesOf(profile.get()) == ReadBytes(kSystemFolder + row.file));
        } else {
            EXPECT_EQ(profile.get(), nullptr);
            // Only as much of the message as the table gives is compared, so the row that ends in
            // "Error is " accepts whichever code follows.
            EXPECT_EQ(error.substr(0, strlen(row.error)), row.error);
        }
    }
    // This file lies outside m_folder, so TearDown would not remove it.
    fs::remove(outside);

    // A name with its own mount keeps it.
    fs::create_directories(m_folder + "/own");
    fs::copy_file(kSystemFolder + "/Gray.icc", m_folder + "/own/mine.icc");
    oxsdk::CallVoid(&OxSDK_FileSysSuite::MountNative, L"mine", Wide(m_folder + "/own").c_str(), false, false);
    Held own(Open("mine:/mine.icc"));
    ASSERT_NE(own.get(), nullptr);
    EXPECT_EQ(OxSDK_HuekeeperGetColorSpace(own.get()), kColorSpaceGray);
}

TEST_F(HuekeeperTest, EmptyDefaultsAndMissingParametersAreNamed)
{
    // SetUp cleared the properties, so no default exists yet. The last argument says which default
    // an empty name or a missing parameter falls back to: 1 is RGB, 2 is CMYK, and 0 has no
    // fallback and gives the "Required parameter" message. The word cmyk asks for the CMYK default
    // whatever that argument is.
    EXPECT_EQ(Thrown([] { Held(ProfileFromText(L"cmyk", L"DestProfile", 0)); }),
              "Huekeeper: No default CMYK profile specified in global.properties");
    EXPECT_EQ(Thrown([] { Held(ProfileFromText(L"", L"SourceProfile", 1)); }),
              "Huekeeper: No default RGB profile specified in global.properties");
    EXPECT_EQ(Thrown([] { Held(ProfileFromText(L"", L"SourceProfile", 0)); }),
              "Huekeeper: Required parameter SourceProfile not specified");
    EXPECT_EQ(Thrown([] { Held(ProfileFromParameter(nullptr, L"DestProfile", 2)); }),
              "Huekeeper: No default CMYK profile specified in global.properties");
    SetProperty(L"global.Huewarden.DefaultCMYKProfile", L"ghostscript/default_cmyk.icc");
    Held cmyk(ProfileFromParameter(nullptr, L"DestProfile", 2));
    EXPECT_EQ(ProfileColorSpace(cmyk.get()), kColorSpaceCMYK);
}

TEST_F(HuekeeperTest, ProfileObjectsAreBelievedOnlyWhenLive)
{
    Held live(Open("sRGB.icc"));
    ASSERT_NE(live.get(), nullptr);
    // Writes an address the way scripts pass a profile object, with an optional tail to spoil it.
    // The address is only text and a number here; nothing is read through it by the test.
    auto text = [](uintptr_t address, const wchar_t* tail = L"") {
        wchar_t buffer[64];
        swprintf(buffer, 64, L"Gamutbook,0x%lx%ls", static_cast<unsigned long>(address), tail);
        return std::wstring(buffer);
    };
    const auto liveAddress = reinterpret_cast<uintptr_t>(live.get());
    Held copy(ProfileFromText(text(liveAddress), L"SourceProfile", 0));
    EXPECT_EQ(copy.get()->profile.get(), live.get()->profile.get());
    // The hex digits are accepted in upper case too. Only the digits may vary: the last case below
    // shows that the word in front has to match in case.
    Held upper(ProfileFromText(
        L"Gamutbook,0x" +
            [&] {
                wchar_t buffer[32];
                swprintf(buffer, 32, L"%lX", static_cast<unsigned long>(liveAddress));
                return std::wstring(buffer);
            }(),
        L"SourceProfile", 0));
    EXPECT_NE(upper.get(), nullptr);

    // Freed last: a handle made after it could take its address and be live again.
    ProfileHandle* freed = Open("Gray.icc");
    // The address is kept as a number before the release, so the text can name a handle that no
    // longer exists. It must then be refused because it is missing among the live ones.
    const auto freedAddress = reinterpret_cast<uintptr_t>(freed);
    OxSDK_HuekeeperReleaseProfile(freed);
    std::mt19937_64 random(75);
    const std::string invalid = "Huekeeper: Invalid profile object SourceProfile";
    // The prefix "Gamutbook,0x" is 12 characters long, so substr(12) leaves the bare digits. The
    // refused texts cover trailing characters, a sign, a space, addresses next to a live one,
    // random ones and 18 digits, which are more than 64 bits hold. Zero or no digits counts as an
    // empty object, and a lower-case prefix makes the text an ordinary file name.
    const struct {
        std::wstring text;
        std::string error;
    } cases[] = {
        {text(liveAddress, L" "), invalid},
        {text(liveAddress, L"g"), invalid},
        {L"Gamutbook,0x-" + text(liveAddress).substr(12), invalid},
        {L"Gamutbook,0x 1", invalid},
        {text(freedAddress), invalid},
        {text(liveAddress + 1), invalid},
        {text(liveAddress - 8), invalid},
        {text(random()), invalid},
        {text(random() & 0xFFFFFFF0), invalid},
        {L"Gamutbook,0x1234567890abcdef12", invalid},
        {L"Gamutbook,0x0", "Huekeeper: Empty profile object SourceProfile."},
        {L"Gamutbook,0x", "Huekeeper: Empty profile object SourceProfile."},
        {L"gamutbook,0x" + text(liveAddress).substr(12),
         "Huekeeper: Profile gamutbook,0x" + Narrow(text(liveAddress).substr(12)) + " not found"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Thrown([&] { Held(ProfileFromText(row.text, L"SourceProfile", 0)); }), row.error) << Narrow(row.text);
}

TEST_F(HuekeeperTest, WriteProfileToFileWritesTheOpenedBytes)
{
    Held profile(Open("ghostscript/default_cmyk.icc"));
    ASSERT_NE(profile.get(), nullptr);
    // The first flag is true for this mount, unlike in MountColor, and the write below goes
    // through. The same call on color: fails, and so does a path on out: that climbs above its
    // folder.
    oxsdk::CallVoid(&OxSDK_FileSysSuite::MountNative, L"out", Wide(m_folder).c_str(), true, false);
    WriteProfileToFile(profile.get(), L"out:/copy.icc");
    // cmp succeeds only when the files are identical, and only then does the shell print "same"; a
    // difference would put cmp's own report in the result.
    EXPECT_EQ(Shell("cmp " + m_folder + "/copy.icc " + kSystemFolder + "/ghostscript/default_cmyk.icc && echo same"),
              "same\n");
    EXPECT_EQ(Thrown([&] { WriteProfileToFile(profile.get(), L"color:/copy.icc"); }),
              "Huekeeper: Could not open file color:/copy.icc for writing");
    EXPECT_EQ(Thrown([&] { WriteProfileToFile(profile.get(), L"out:/../copy.icc"); }),
              "Huekeeper: Could not open file out:/../copy.icc for writing");
}

// ---- Damaged profiles -------------------------------------------------------------------------

TEST_F(HuekeeperTest, DamagedProfilesAreRefusedOrReadSafely)
{
    const std::vector<uint8_t> whole = ReadBytes(kSystemFolder + "/ghostscript/default_cmyk.icc");
    std::vector<std::vector<uint8_t>> damaged;
    // The lengths sit around the borders of the format: the header takes 128 bytes and the tag
    // count the next 4, so 127, 128 and 131 each end just short of something a reader needs. The
    // longer cuts leave a whole table whose tags run past the end.
    for (size_t length : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{131}, size_t{200}, size_t{500},
                          whole.size() / 2, whole.size() - 1})
        damaged.emplace_back(whole.begin(), whole.begin() + length);
    std::mt19937 random(75);
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> flipped = whole;
        // Half of the changes fall in the first 400 bytes, where the header and the tag table
        // begin, and half anywhere in the file. The value used for the exclusive or is 1 to 255
        // and not 0, so the byte does change.
        const size_t at = i < 30 ? random() % 400 : random() % flipped.size();
        flipped[at] ^= static_cast<uint8_t>(1 + random() % 255);
        damaged.push_back(std::move(flipped));
    }
    // A tag table that says more than it holds, and a tag that runs past the end.
    std::vector<uint8_t> lying = whole;
    // Byte 128 is the top byte of the tag count, which now claims over two billion entries.
    lying[128] = 0x7F;
    damaged.push_back(lying);
    lying = whole;
    // The first tag entry starts at 132 and holds signature, offset and size in four bytes each,
    // so 132 + 8 is the top byte of its size.
    lying[132 + 8] = 0x7F;
    damaged.push_back(lying);

    Held reference(Open("ghostscript/default_cmyk.icc"));
    int refused = 0;
    for (size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t>& bytes = damaged[i];
        // Clearing the log for each sample ties the message searched for below to this sample and
        // not to an earlier one.
        TheEngine().ClearLog();
        Held fromMemory(OxSDK_HuekeeperOpenProfileFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size())));
        WriteBytes(m_folder + "/damaged.icc", bytes);
        std::string error;
        Held fromFile(Open("damaged.icc", &error));
        // The same bytes must meet the same verdict whether they come from memory or from a file;
        // only the messages differ, one in the log and one in the error text.
        EXPECT_EQ(fromMemory.get() == nullptr, fromFile.get() == nullptr);
        if (!fromMemory.get()) {
            ++refused;
            EXPECT_NE(TheEngine().Log().find("Huekeeper: failed to construct embedded profile. Error is "),
                      std::string::npos);
            EXPECT_EQ(error.rfind("Huekeeper: could not open profile at color:/damaged.icc. Error is ", 0), 0u)
                << error;
            continue;
        }
        wchar_t* name = nullptr;
        wchar_t* nameError = nullptr;
        // A changed byte may hit the description tag, so a failed name is allowed, but only with
        // this one message.
        if (OxSDK_HuekeeperGetProfileName(fromMemory.get(), &name, &nameError) == 0)
            oxsdk::FreeHostMemory(name);
        else
            EXPECT_EQ(Narrow(nameError), "Huekeeper: failed to access tag 'desc'. Error is 13");
        oxsdk::FreeHostMemory(nameError);
        OxSDK_HuekeeperGetColorSpace(fromMemory.get());
        OxSDK_HuekeeperGetClass(fromMemory.get());
        EXPECT_TRUE(ProfilesEqual(fromMemory.get(), fromFile.get()));
        // The result is not checked, as a flipped byte may or may not make the two differ; the
        // call is made to run the comparison over damaged data. The two profile queries above are
        // there for the same reason.
        ProfilesEqual(fromMemory.get(), reference.get());
        EXPECT_TRUE(BytesOf(fromMemory.get()) == bytes);
        // Building from damaged data may succeed or throw a Failure, and both are accepted. Any
        // other exception would leave the loop and fail the test.
        try {
            Held copy(BuildBlackPointProfile(fromMemory.get(), 1, 0.5));
            CreateTransform(reference.get(), fromMemory.get(), 1, 0.5);
        } catch (const Failure&) {
        }
    }
    // The five shortest cuts, from 0 to 131 bytes, end before the 132 bytes of header and tag
    // count are complete. Whether the other samples are refused depends on which byte was hit.
    EXPECT_GE(refused, 5);
    EXPECT_EQ(OxSDK_HuekeeperOpenProfileFromMemory(nullptr, 100), nullptr);
    EXPECT_EQ(OxSDK_HuekeeperGetProfileSize(nullptr), 0u);
    EXPECT_EQ(OxSDK_HuekeeperGetProfileData(nullptr, nullptr, 0), -1);
    std::vector<uint8_t> small(10);
    // A buffer smaller than the profile is refused as a whole with -1. The next line shows that a
    // null buffer with size 0 gives 0 when the profile is valid, while a null profile gives -1.
    EXPECT_EQ(OxSDK_HuekeeperGetProfileData(reference.get(), small.data(), 10), -1);
    EXPECT_EQ(OxSDK_HuekeeperGetProfileData(reference.get(), nullptr, 0), 0);
}

TEST_F(HuekeeperTest, NamesOfThingsThatAreNoProfileFilesAreRefused)
{
    ASSERT_EQ(mkfifo((m_folder + "/waiting.icc").c_str(), 0600), 0);
    fs::create_directory(m_folder + "/folder.icc");
    // Sparse: a size over the limit without the disk space.
    const std::string huge = m_folder + "/huge.icc";
    WriteBytes(huge, ReadBytes(kSystemFolder + "/sRGB.icc"));
    // Grows a valid profile to one byte over 64 MiB, 67108865 bytes. Its start is still a proper
    // sRGB profile, so the refusal can only be due to the size.
    ASSERT_EQ(truncate(huge.c_str(), (int64_t(64) << 20) + 1), 0);
    WriteBytes(m_folder + "/empty.icc", {});
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"waiting.icc", "Huekeeper: could not open profile at color:/waiting.icc. Error is "},
        {"folder.icc", "Huekeeper: could not open profile at color:/folder.icc. Error is "},
        {"huge.icc", "Huekeeper: could not open profile at color:/huge.icc. Error is 27"},
        {"empty.icc", "Huekeeper: could not open profile at color:/empty.icc. Error is 2"},
    };
    for (const auto& row : cases) {
        std::string error;
        // The FIFO row must return at once with an error: nothing ever writes to it, so a blocking
        // open would stop the test here.
        EXPECT_EQ(Open(row.name, &error), nullptr) << row.name;
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
    }
    // Without an out-text the message goes to the log at the debug level.
    EXPECT_EQ(OxSDK_HuekeeperOpenProfile(L"nothing.icc", nullptr), nullptr);
}

// ---- Transforms --------------------------------------------------------------------------------

std::vector<int> Numbers(const std::string& text)
{
    std::vector<int> numbers;
    std::istringstream in(text);
    for (int n; in >> n;)
        numbers.push_back(n);
    return numbers;
}

struct ProfilePair {
    const char* source;
    const char* destination;
};

// Gives the native path of a profile for the command line tools. A name starting with "made:"
// stands for one of the built profiles, fogra or otherwise the tiny one; other names are relative
// to the system folder.
std::string SystemPath(const char* name)
{
    return std::string(name).rfind("made:", 0) == 0 ? (std::string(name + 5) == "fogra" ? Made().fogra : Made().tiny)
                                                    : kSystemFolder + "/" + name;
}

// The counterpart of SystemPath for the device: "made:fogra" becomes "color:/FOGRA39L.icc", which
// works because SetUp mounts the folder of the made profiles. Other names are passed through and
// are found under color: as they are.
std::string ColorName(const char* name)
{
    return std::string(name).rfind("made:", 0) == 0 ? "color:/" + fs::path(SystemPath(name)).filename().string() : name;
}

TEST_F(HuekeeperTest, ColoursThroughTheFourIntentsEqualTransicc)
{
    const ProfilePair pairs[] = {
        {"sRGB.icc", "ghostscript/default_cmyk.icc"},
        {"sRGB.icc", "made:fogra"},
        {"ghostscript/default_cmyk.icc", "colord/AdobeRGB1998.icc"},
        {"sRGB.icc", "ghostscript/sgray.icc"},
        {"Gray.icc", "colord/ProPhotoRGB.icc"},
        {"sRGB.icc", "LCMSLABI.ICM"},
        {"made:fogra", "LCMSLABI.ICM"},
        {"LCMSLABI.ICM", "ghostscript/ps_rgb.icc"},
    };
    for (const ProfilePair& pair : pairs) {
        Held source(Open(ColorName(pair.source)));
        Held destination(Open(ColorName(pair.destination)));
        ASSERT_NE(source.get(), nullptr) << pair.source;
        ASSERT_NE(destination.get(), nullptr) << pair.destination;
        for (uint32_t intent = 0; intent < 4; ++intent) {
            SCOPED_TRACE(std::string(pair.source) + " -> " + pair.destination + " intent " + std::to_string(intent));
            // The last argument is the amount of black point compensation. With 0 the destination
            // profile is used as it is, which the comparison with a plain conversion needs.
            TransformHandle transform = CreateTransform(source.get(), destination.get(), intent, 0);
            int status = 0;
            const std::vector<std::string> lines =
                Lines(Shell(std::string(kTools) + " colors " + SystemPath(pair.source) + " " +
                                SystemPath(pair.destination) + " " + std::to_string(intent),
                            &status));
            ASSERT_EQ(status, 0);
            ASSERT_FALSE(lines.empty());
            // Each line holds the input channels, a bar and the expected output channels, all as
            // 16-bit numbers. The channel counts are checked against the transform first, so the
            // buffers below have the size that Colors reads and writes.
            for (const std::string& line : lines) {
                const size_t bar = line.find('|');
                const std::vector<int> in = Numbers(line.substr(0, bar));
                const std::vector<int> expected = Numbers(line.substr(bar + 1));
                ASSERT_EQ(in.size(), transform->colors().inputChannels()) << line;
                ASSERT_EQ(expected.size(), transform->colors().outputChannels()) << line;
                std::vector<uint16_t> words(in.begin(), in.end());
                std::vector<uint16_t> out(expected.size());
                transform->colors().Colors(words.data(), out.data(), 1);
                // The tolerance of 257 is one step of an 8-bit channel on the 16-bit scale, 65535
                // / 255.
                for (size_t c = 0; c < out.size(); ++c)
                    EXPECT_NEAR(out[c], expected[c], 257) << line << " channel " << c;
            }
        }
    }
}

TEST_F(HuekeeperTest, RowsThroughTheFourIntentsEqualTificc)
{
    const struct {
        ProfilePair pair;
        const char *inMode, *outMode;
        icc::PixelFormat in, out;
    } cases[] = {
        {{"sRGB.icc", "ghostscript/default_cmyk.icc"},
         "RGB",
         "CMYK",
         icc::PixelFormat::kRgb8,
         icc::PixelFormat::kCmyk8},
        {{"colord/AdobeRGB1998.icc", "made:fogra"}, "RGB", "CMYK", icc::PixelFormat::kRgb8, icc::PixelFormat::kCmyk8},
        {{"made:fogra", "sRGB.icc"}, "CMYK", "RGB", icc::PixelFormat::kCmyk8, icc::PixelFormat::kRgb8},
        {{"sRGB.icc", "colord/ProPhotoRGB.icc"}, "RGB", "RGB", icc::PixelFormat::kRgb8, icc::PixelFormat::kRgb8},
        {{"ghostscript/sgray.icc", "sRGB.icc"}, "L", "RGB", icc::PixelFormat::kGray8, icc::PixelFormat::kRgb8},
    };
    for (const auto& row : cases) {
        Held source(Open(ColorName(row.pair.source)));
        Held destination(Open(ColorName(row.pair.destination)));
        ASSERT_NE(source.get(), nullptr);
        ASSERT_NE(destination.get(), nullptr);
        for (uint32_t intent = 0; intent < 4; ++intent) {
            SCOPED_TRACE(std::string(row.pair.source) + " -> " + row.pair.destination + " intent " +
                         std::to_string(intent));
            int status = 0;
            const std::vector<std::string> lines = Lines(Shell(
                std::string(kTools) + " rows " + SystemPath(row.pair.source) + " " + SystemPath(row.pair.destination) +
                    " " + std::to_string(intent) + " " + row.inMode + " " + row.outMode + " 2>&1",
                &status));
            ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines[0]);
            // The tool prints two lines of hex, the pixels it gave to tificc and the pixels it got
            // back, so both sides convert exactly the same input.
            ASSERT_EQ(lines.size(), 2u);
            const std::vector<uint8_t> in = FromHex(lines[0]);
            const std::vector<uint8_t> expected = FromHex(lines[1]);
            TransformHandle transform = CreateTransform(source.get(), destination.get(), intent, 0);
            const icc::Transform* rows = transform->forFormats(row.in, row.out);
            ASSERT_NE(rows, nullptr);
            const uint32_t width = 512;
            std::vector<uint8_t> out(expected.size());
            // The buffers hold a single row of 512 pixels, so the whole buffer size serves as the
            // row stride.
            rows->Rows(in.data(), in.size(), out.data(), out.size(), width, 1);
            // Keeps only the largest difference over the row, so a failure reports one figure. A
            // difference of 1 in 255 is allowed for rounding.
            int worst = 0;
            for (size_t i = 0; i < out.size(); ++i)
                worst = std::max(worst, std::abs(int(out[i]) - int(expected[i])));
            EXPECT_LE(worst, 1);
        }
    }
}

TEST_F(HuekeeperTest, RowsInPlaceCarryTheFourthByte)
{
    Held source(Open("sRGB.icc"));
    Held destination(Open("colord/ProPhotoRGB.icc"));
    TransformHandle transform = CreateTransform(source.get(), destination.get(), 1, 0);
    const icc::Transform* bgra = transform->forFormats(icc::PixelFormat::kBgra8, icc::PixelFormat::kBgra8);
    const icc::Transform* rgb = transform->forFormats(icc::PixelFormat::kRgb8, icc::PixelFormat::kRgb8);
    ASSERT_NE(bgra, nullptr);
    ASSERT_NE(rgb, nullptr);
    // Holds the same 64 colours in two layouts, with and without a fourth byte. The fourth byte
    // changes from pixel to pixel, so one taken from a neighbour or overwritten with a constant
    // would be noticed.
    std::vector<uint8_t> pixels, triplets;
    for (int i = 0; i < 64; ++i) {
        const uint8_t b = uint8_t(i * 4), g = uint8_t(255 - i * 3), r = uint8_t(i * 7), a = uint8_t(i * 5 + 1);
        pixels.insert(pixels.end(), {b, g, r, a});
        triplets.insert(triplets.end(), {r, g, b});
    }
    const std::vector<uint8_t> before = pixels;
    // Source and destination are the same buffer, so each pixel has to be read before its place is
    // written. The loop below finds red at byte 2 of a BGRA pixel and byte 0 of a triplet, and
    // blue at 0 and 2.
    bgra->Rows(pixels.data(), pixels.size(), pixels.data(), pixels.size(), 64, 1);
    rgb->Rows(triplets.data(), triplets.size(), triplets.data(), triplets.size(), 64, 1);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(pixels[4 * i + 3], before[4 * i + 3]);
        EXPECT_EQ(pixels[4 * i + 2], triplets[3 * i]);
        EXPECT_EQ(pixels[4 * i], triplets[3 * i + 2]);
    }
    // A format of another colour space than its profile is refused.
    EXPECT_EQ(transform->forFormats(icc::PixelFormat::kKymc8, icc::PixelFormat::kRgb8), nullptr);
    EXPECT_EQ(icc::LastError(), icc::kErrorColorspaceCheck);
}

TEST_F(HuekeeperTest, UnsupportedColourSpacesFailSourceFirst)
{
    std::vector<uint8_t> bytes = ReadBytes(kSystemFolder + "/sRGB.icc");
    // Bytes 16 to 19 of the header hold the colour space signature. Overwriting them gives a
    // profile that still opens and reports HLS, a space that transforms do not support.
    std::copy_n("HLS ", 4, bytes.begin() + 16);
    Held hls(OxSDK_HuekeeperOpenProfileFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size())));
    ASSERT_NE(hls.get(), nullptr);
    EXPECT_EQ(OxSDK_HuekeeperGetColorSpace(hls.get()), kColorSpaceHLS);
    Held rgb(Open("sRGB.icc"));
    // The destination is null here and yet the message speaks of the source, which shows that the
    // source is judged before the destination is looked at.
    EXPECT_EQ(Thrown([&] { CreateTransform(hls.get(), nullptr, 1, 0); }),
              "Huekeeper: failed to create color transform because the source color space is not supported");
    EXPECT_EQ(Thrown([&] { CreateTransform(rgb.get(), hls.get(), 1, 0); }),
              "Huekeeper: failed to create color transform because the destination color space is not supported");
    EXPECT_EQ(ColorCodeOfType(ColorTypeOfSignature(icc::Signature("CMYK"))), kColorSpaceCMYK);
    EXPECT_EQ(ColorCodeOfType(ColorTypeOfSignature(icc::Signature("MCH6"))), kColorSpaceUnknown);
    EXPECT_EQ(ColorTypeOfSignature(icc::Signature("MCH8")), 11u);
}

// ---- Black point compensation --------------------------------------------------------------------

TEST_F(HuekeeperTest, BlackPointCompensationRewritesTheIntentTable)
{
    // The tag column tells which table each intent rewrites. Intents 1 and 3, relative and
    // absolute colorimetric, share B2A1, since ICC profiles have no separate table for the
    // absolute one; intent 2 has its own, B2A2.
    const struct {
        const char* profile;
        uint32_t intent;
        const char* tag;
    } cases[] = {
        {"made:fogra", 1, "B2A1"}, {"made:fogra", 2, "B2A2"}, {"made:fogra", 3, "B2A1"},
        {"made:tiny", 1, "B2A1"},  {"made:tiny", 3, "B2A1"},
    };
    Held source(Open("sRGB.icc"));
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.profile) + " intent " + std::to_string(row.intent));
        Held destination(Open(ColorName(row.profile)));
        ASSERT_NE(destination.get(), nullptr);
        int status = 0;
        const std::string model = Shell(std::string(kTools) + " blackpoint " + SystemPath(row.profile) + " " +
                                            std::to_string(row.intent) + " 0.5",
                                        &status);
        ASSERT_EQ(status, 0);
        Held built(BuildBlackPointProfile(destination.get(), row.intent, 0.5));
        // A new profile object means that the table was rewritten. When there is nothing to
        // compensate, the function returns a handle to the same profile, as the next test but one
        // shows.
        ASSERT_NE(built.get()->profile.get(), destination.get()->profile.get());
        const std::span<const uint8_t> tag = ReadTag(built.get(), SignatureOf(row.tag));
        const std::vector<uint8_t> expected = FromHex(RightTrimmed(model));
        EXPECT_TRUE(std::vector<uint8_t>(tag.begin(), tag.end()) == expected) << tag.size() << " " << expected.size();
        // The other intents' tables keep their bytes, also where the file shared them.
        for (const char* other : {"B2A0", "A2B0", "gamt"}) {
            const std::span<const uint8_t> kept = ReadTag(built.get(), SignatureOf(other));
            const std::span<const uint8_t> original = ReadTag(destination.get(), SignatureOf(other));
            EXPECT_TRUE(std::equal(kept.begin(), kept.end(), original.begin(), original.end())) << other;
        }
        // The rebuilt profile is written out and read by two independent programs, iccdump and
        // Pillow, so that errors in the tag table or the sizes show even when the device itself
        // reads its own result without complaint.
        const std::string written = m_folder + "/compensated.icc";
        WriteBytes(written, BytesOf(built.get()));
        const std::string dump = Shell("/usr/bin/iccdump -v3 " + written + " 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(dump.find("Error"), std::string::npos) << dump.substr(0, 400);
        EXPECT_EQ(Shell("/usr/bin/python3 -c \"from PIL import ImageCms; "
                        "ImageCms.getOpenProfile('" +
                        written + "'); print('opened')\" 2>&1"),
                  "opened\n");
        // The transform is built with the compensated table.
        TransformHandle transform = CreateTransform(source.get(), destination.get(), row.intent, 0.5);
        // BytesOf takes a non-const handle but only reads from it, which is why the cast does no
        // harm. Equal bytes show that CreateTransform goes through the same rewriting as
        // BuildBlackPointProfile.
        EXPECT_TRUE(BytesOf(const_cast<ProfileHandle*>(transform->destination())) == BytesOf(built.get()));
    }
}

TEST_F(HuekeeperTest, ATableIsReplacedBesideTagsOfAnySignature)
{
    // A printer profile with a gamut tag whose table also holds a tag signature that is no
    // name LittleCMS knows.
    const std::vector<uint8_t> bytes = ReadBytes(VELUMI_TEST_FIXTURES "/crash-unknown-tag-signature.icc");
    // ReadBytes returns an empty vector for a missing file, so this separates a fixture that was
    // not found from a profile that was refused.
    ASSERT_FALSE(bytes.empty());
    Held profile(OxSDK_HuekeeperOpenProfileFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size())));
    ASSERT_NE(profile.get(), nullptr);
    for (uint32_t intent : {1u, 3u}) {
        try {
            Held built(BuildBlackPointProfile(profile.get(), intent, 0.5));
            EXPECT_NE(built.get(), nullptr);
        } catch (const Failure& failure) {
            ADD_FAILURE() << Narrow(failure.text());
        }
    }
}

TEST_F(HuekeeperTest, BlackPointCompensationLeavesOtherDestinationsAlone)
{
    const struct {
        const char* profile;
        uint32_t intent;
        double amount;
    } cases[] = {
        {"ghostscript/default_cmyk.icc", 1, 0.5}, // no gamut tag
        {"made:fogra", 0, 0.5},                   // perceptual
        {"made:fogra", 1, 0},                     // no amount
        {"colord/AdobeRGB1998.icc", 1, 0.5},      // an RGB destination
    };
    Held source(Open("sRGB.icc"));
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.profile) + " intent " + std::to_string(row.intent));
        Held destination(Open(ColorName(row.profile)));
        TransformHandle transform = CreateTransform(source.get(), destination.get(), row.intent, row.amount);
        // An equal profile pointer shows that the transform kept the destination it was given and
        // did not build a copy.
        EXPECT_EQ(transform->destination()->profile.get(), destination.get()->profile.get());
    }
    Held fogra(Open(ColorName("made:fogra")));
    EXPECT_EQ(Shell(std::string(kTools) + " blackpoint " + Made().fogra + " 0 0.5"), "none\n");
    Held same(BuildBlackPointProfile(source.get(), 1, 0.5));
    EXPECT_EQ(same.get()->profile.get(), source.get()->profile.get());
}

TEST_F(HuekeeperTest, BlackPointCurveMeetsTheIdentity)
{
    // 13107 is 65535 / 5, a black point at 20% lightness. The curve starts at that value, never
    // falls, ends at full scale and, with an amount of 0.5, has joined the straight line by x =
    // 0.6. The first entry compared with the line is 154, as 153 / 255 is exactly 0.6.
    const BlackPointCurve curve = MakeBlackPointCurve(13107, 0.5);
    EXPECT_EQ(curve[0], 13107);
    EXPECT_EQ(curve[255], 65535);
    for (size_t i = 0; i < 256; ++i) {
        const double x = i / 255.0;
        if (x > 0.601) {
            EXPECT_NEAR(curve[i], int(x * 65535 + 0.25), 1) << i;
        }
        if (i > 0) {
            EXPECT_GE(curve[i], curve[i - 1]) << i;
        }
    }
}

std::vector<uint8_t> Lut16(uint8_t inputs, uint8_t outputs, uint8_t grid, uint16_t inputEntries, uint16_t outputEntries)
{
    // Builds a 16-bit lookup table tag: a 48-byte header whose matrix stays zero, the two entry
    // counts, then input tables, grid and output tables. The data always has the length that the
    // header declares; tests that want a mismatch cut or patch the result.
    std::vector<uint8_t> tag = {'m', 'f', 't', '2', 0, 0, 0, 0, inputs, outputs, grid, 0};
    tag.resize(48);
    tag.push_back(uint8_t(inputEntries >> 8));
    tag.push_back(uint8_t(inputEntries));
    tag.push_back(uint8_t(outputEntries >> 8));
    tag.push_back(uint8_t(outputEntries));
    // The grid holds outputs * grid^inputs values. With 3 inputs, 4 outputs, a grid of 5 and
    // tables of 4096 and 300 entries that gives 12288 + 500 + 1200 = 13988 words.
    uint64_t clut = outputs;
    for (int i = 0; i < inputs; ++i)
        clut *= grid;
    const uint64_t words = uint64_t(inputs) * inputEntries + clut + uint64_t(outputs) * outputEntries;
    for (uint64_t i = 0; i < words; ++i) {
        // The factor is odd, so the low 16 bits do not repeat within 65536 words. Neighbouring
        // words differ, and a table copied from the wrong offset would not compare equal by
        // chance.
        const auto value = static_cast<uint16_t>(i * 2654435761u);
        tag.push_back(uint8_t(value >> 8));
        tag.push_back(uint8_t(value));
    }
    return tag;
}

TEST_F(HuekeeperTest, Lut16TablesAreResampledTo256Entries)
{
    const std::vector<uint8_t> tag = Lut16(3, 4, 5, 4096, 300);
    const std::vector<uint8_t> out = CompensatedLut(tag, MakeBlackPointCurve(13107, 0.5));
    // Only the input tables change. The grid and output tables behind them are 500 + 1200 words,
    // 3400 bytes, so the result has 52 + 1536 + 3400 = 4988 bytes, where 1536 is three input
    // tables of 256 words. The last 3400 bytes have to equal the original's.
    const size_t clutAndOutput = 2 * (size_t(125) * 4 + 4 * 300);
    ASSERT_EQ(out.size(), 52 + 2 * 256 * 3 + clutAndOutput);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 48, tag.begin()));
    EXPECT_EQ(icc::ReadBig16(out.data() + 48), 256);
    EXPECT_EQ(icc::ReadBig16(out.data() + 50), 300);
    EXPECT_TRUE(std::equal(out.end() - clutAndOutput, out.end(), tag.end() - clutAndOutput));
}

TEST_F(HuekeeperTest, DamagedLutAndGamutTagsAreInvalid)
{
    const std::string invalid = "The cmyk profile does not appear to be valid";
    const BlackPointCurve curve = MakeBlackPointCurve(13107, 0.5);
    auto truncated = [](std::vector<uint8_t> tag, size_t by) {
        tag.resize(tag.size() - by);
        return tag;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> tag;
    } luts[] = {
        {"shorter than its header", std::vector<uint8_t>(30, 0)},
        {"a table short of what it declares", truncated(Lut16(3, 4, 9, 256, 256), 1)},
        {"no input channel", Lut16(0, 4, 9, 256, 256)},
        {"sixteen outputs", Lut16(3, 16, 2, 256, 256)},
        {"one input entry", Lut16(3, 4, 9, 1, 256)},
        {"one output entry", Lut16(3, 4, 9, 256, 1)},
        {"a grid of one point", Lut16(3, 4, 1, 256, 256)},
        {"a grid that overflows",
         [] {
             // A table of this shape could not be built for real, so a small one is made and its
             // header patched to 15 inputs and a grid of 255. The product 255^15 is far beyond 64
             // bits, and the size check has to notice that and not work with a wrapped value.
             auto tag = Lut16(3, 4, 2, 2, 2);
             tag[8] = 15;
             tag[10] = 255;
             return tag;
         }()},
        {"a lut8 short of its tables",
         std::vector<uint8_t>{'m', 'f', 't', '1', 0, 0, 0, 0, 3, 4, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& row : luts) {
        EXPECT_EQ(Thrown([&] { CompensatedLut(row.tag, curve); }), invalid) << row.what;
        // The same tags go to the reader of the gamut table. It throws on a tag shorter than 48
        // bytes and on a damaged one with three inputs, but not when the input count is something
        // else, here 0 and 15.
        EXPECT_EQ(Thrown([&] { BlackPointLightnessOfGamut(row.tag); }),
                  row.tag.size() >= 48 && row.tag[8] != 3 ? "<nothing thrown>" : invalid)
            << row.what;
    }
    std::vector<uint8_t> lutBtoA = {'m', 'B', 'A', ' ', 0, 0, 0, 0, 3, 4, 0, 0};
    lutBtoA.resize(64);
    // The newer lutBToA type has no tables that this function could resample. It returns an empty
    // result and does not throw, while the gamut reader treats the same type as invalid.
    EXPECT_TRUE(CompensatedLut(lutBtoA, curve).empty());
    EXPECT_EQ(Thrown([&] { BlackPointLightnessOfGamut(lutBtoA); }), invalid);

    // A gamut axis: out of gamut at the bottom, in gamut from the third point up.
    std::vector<uint8_t> gamut = Lut16(3, 1, 5, 2, 2);
    // The grid follows the 52 bytes of header and counts and three input tables of two 16-bit
    // entries: 52 + 12 = 64.
    const size_t clut = 52 + 2 * 3 * 2;
    for (size_t i = 0; i < 125; ++i) {
        // The first input, lightness, varies slowest, so each lightness level covers 5 * 5 = 25
        // grid points. Levels 0 and 1 are marked out of gamut with 1 and levels 2 to 4 in gamut
        // with 0. The high bytes are cleared here once, and the loops below change only the low
        // ones.
        const size_t l = i / 25;
        gamut[clut + 2 * i] = 0;
        gamut[clut + 2 * i + 1] = l < 2 ? 1 : 0;
    }
    // The first level in gamut is 2 on a scale of 0 to 4, so the black point is 2 * 65535 / 4 =
    // 32767 after integer division.
    EXPECT_EQ(BlackPointLightnessOfGamut(gamut), 2 * 65535 / 4);
    for (size_t i = 0; i < 125; ++i)
        gamut[clut + 2 * i + 1] = 1;
    EXPECT_EQ(Thrown([&] { BlackPointLightnessOfGamut(gamut); }), invalid) << "no point in gamut";
    for (size_t i = 0; i < 125; ++i)
        gamut[clut + 2 * i + 1] = 0;
    EXPECT_EQ(BlackPointLightnessOfGamut(gamut), 0) << "black in gamut";
}

} // namespace
