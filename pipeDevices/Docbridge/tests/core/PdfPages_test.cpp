// The page step with a double of the conversion library giving its odd answers, against a
// host object made here (properties, native file reads): the page range settled against
// the largest "/Count ", a whole-document conversion the library refuses retried with its
// page count, output written under the "-<first>" name moved into place, and no output
// after five checks.
#include "pipeDevices/Docbridge/PdfPages.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The suites the host double offers, by name. It is global because HostGetSuite is a plain
// function without an object to ask. The pointers lead into the running fixture's members, so they
// hold just as long as that fixture; each SetUp replaces the whole map.
std::map<std::wstring, const SuiteHeader*> g_offered;

const SuiteHeader* HostGetSuite(const wchar_t* name)
{
    auto found = g_offered.find(name);
    return found == g_offered.end() ? nullptr : found->second;
}
const OxSDK_MainSuite kHost = {{2, {0, 0, 0}, L"Main"}, HostGetSuite};

const wchar_t* GetString(OxSDK_PropertyTable*, const wchar_t*) { return L""; }

// A PiffHandle is a FILE pointer in disguise here, so OpenNative, Read and Close work only with
// each other's handles. A file that can't be opened gives a null handle and the code 2.
int OpenNative(PiffHandle** out, const wchar_t* path, const wchar_t*)
{
    const std::wstring wide = path;
    // Narrows character by character, which is right for ASCII paths such as those in the tests'
    // temporary folder.
    FILE* file = std::fopen(std::string(wide.begin(), wide.end()).c_str(), "rb");
    *out = reinterpret_cast<PiffHandle*>(file);
    return file ? 0 : 2;
}
size_t Read(void* buffer, size_t size, size_t count, PiffHandle* handle)
{
    return std::fread(buffer, size, count, reinterpret_cast<FILE*>(handle));
}
int Close(PiffHandle* handle) { return std::fclose(reinterpret_cast<FILE*>(handle)); }

// The library's answers: what Convert gives for each call, and the name it writes under.
class LibraryDouble : public pdfconvert::Library {
public:
    int SetFontsFolder(const std::string&) override { return 0; }
    int SetOptions(int, const std::string&) override { return 0; }
    int SetResolution(int dpi) override { return resolution = dpi, 0; }
    int CountPages(const std::string&) override { return pages; }
    // Notes the range, then takes the next answer off the front of the list; an empty list answers
    // 0. A file is written just for an answer that isn't negative, so with {-1, 0} the first call
    // leaves nothing and the second writes.
    int Convert(const std::string&, const std::string& tiff, int, int first, int last) override
    {
        calls.push_back(std::to_string(first) + "-" + std::to_string(last));
        const int answer = answers.empty() ? 0 : answers.front();
        if (!answers.empty())
            answers.erase(answers.begin());
        if (answer >= 0 && writeAs != Output::kNone) {
            // Cuts the four characters of ".tif" and puts the first page in: "pages.tif" with
            // first page 1 becomes "pages-1.tif". The asked name must therefore end in a
            // four-character extension.
            const std::string name = writeAs == Output::kAsked
                                         ? tiff
                                         : tiff.substr(0, tiff.size() - 4) + "-" + std::to_string(first) + ".tif";
            // The unnamed stream closes at the end of this statement, so the file is complete
            // before Convert returns.
            std::ofstream(name) << "II*";
        }
        return answer;
    }

    enum class Output { kAsked, kHyphenated, kNone };
    std::vector<int> answers;
    Output writeAs = Output::kAsked;
    // What CountPages answers, and so the last page of a retried conversion.
    int pages = 12;
    // Starts at -1 so that a test can tell whether SetResolution was called.
    int resolution = -1;
    std::vector<std::string> calls;
};

// Gives each test its own folder and a module started against the host double.
class PdfPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pdf-pages-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // Value-initialised, so the suite functions not assigned below are null; code that starts
        // to use another one needs it added here.
        m_properties = OxSDK_PropertiesSuite{};
        m_properties.header = SuiteHeader{3, {0, 0, 0}, L"Properties"};
        m_properties.GetString = GetString;
        m_piff = OxSDK_PiffSuite{};
        m_piff.header = SuiteHeader{3, {0, 0, 0}, L"Piff"};
        m_piff.OpenNative = OpenNative;
        m_piff.Read = Read;
        m_piff.Close = Close;
        // Has to be filled before DeviceEntry receives kHost, which looks suites up in this map.
        g_offered = {{L"Properties", &m_properties.header}, {L"Piff", &m_piff.header}};
        oxsdk::ResetModuleState();
        ApplicationInfo app{L"Scriv", kApplicationScriptRunner};
        oxsdk::DeviceDefinition device{L"1", L"pages", L"none"};
        oxsdk::DeviceEntry(device, kDeviceLoad, const_cast<OxSDK_MainSuite*>(&kHost), &app);
    }
    void TearDown() override
    {
        // Done while m_properties and m_piff still exist, since the module was offered pointers to
        // them.
        oxsdk::ResetModuleState();
        fs::remove_all(m_folder);
    }

    std::wstring Wide(const std::string& path) const { return std::wstring(path.begin(), path.end()); }

    std::string m_folder;
    OxSDK_PropertiesSuite m_properties;
    OxSDK_PiffSuite m_piff;
};

TEST_F(PdfPagesTest, RangeIsSettledAgainstTheLargestCount)
{
    const std::string pdf = m_folder + "/tree.pdf";
    // The file is no complete PDF, just text with three counts. The expected 12 is the largest;
    // their sum would be 19 and the first is 3.
    std::ofstream(pdf) << "<< /Type /Pages /Count 3 >> << /Type /Pages /Count 4 >> << /Type /Pages /Count 12 >>";
    int count = -1;
    EXPECT_EQ(docbridge::CountPdfPages(Wide(pdf), &count), 0);
    EXPECT_EQ(count, 12);
    struct Case {
        int first, last, settledFirst, settledLast;
    };
    // In order: a range inside the document stays; 10-20 has its end cut to 12; 20-30 lies wholly
    // past the end and becomes the last page; a first page of 0 becomes 1; a last page of 0 is
    // kept, as it means the whole document.
    const Case cases[] = {{2, 5, 2, 5}, {10, 20, 10, 12}, {20, 30, 12, 12}, {0, 3, 1, 3}, {1, 0, 1, 0}};
    for (const Case& c : cases) {
        docbridge::PageSettings settings;
        settings.firstPage = c.first;
        settings.lastPage = c.last;
        EXPECT_EQ(docbridge::SettlePageRange(Wide(pdf), settings), 0);
        EXPECT_EQ(settings.firstPage, c.settledFirst) << c.first << "-" << c.last;
        EXPECT_EQ(settings.lastPage, c.settledLast) << c.first << "-" << c.last;
    }
    // A file without a count is a success with 0 pages, while the missing file below makes the
    // count throw an int.
    std::ofstream(m_folder + "/empty.pdf");
    EXPECT_EQ(docbridge::CountPdfPages(Wide(m_folder + "/empty.pdf"), &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_THROW(docbridge::CountPdfPages(Wide(m_folder + "/missing.pdf"), &count), int);
}

TEST_F(PdfPagesTest, ResolutionZeroReachesTheLibraryAs150)
{
    LibraryDouble library;
    docbridge::PageSettings settings;
    docbridge::PrepareLibrary(library, settings);
    // The default is written back into the settings as well as passed to the library, so later
    // steps see the same number.
    EXPECT_EQ(settings.resolution, 150);
    EXPECT_EQ(library.resolution, 150);
}

TEST_F(PdfPagesTest, RefusedWholeDocumentIsRetriedWithThePageCount)
{
    LibraryDouble library;
    library.answers = {-1, 0};
    const std::string tiff = m_folder + "/pages.tif";
    // The range 1-0 reaches the library as 0-0. After the -1, CountPages gives 12 and the second
    // call asks for 1-12.
    EXPECT_EQ(docbridge::ConvertPdfToTiff(library, L"/in.pdf", Wide(tiff), 1, 0), 0);
    EXPECT_EQ(library.calls, (std::vector<std::string>{"0-0", "1-12"}));
    EXPECT_TRUE(fs::exists(tiff));
}

TEST_F(PdfPagesTest, HyphenatedOutputIsMovedToTheAskedName)
{
    LibraryDouble library;
    library.writeAs = LibraryDouble::Output::kHyphenated;
    const std::string tiff = m_folder + "/pages.tif";
    EXPECT_EQ(docbridge::ConvertPdfToTiff(library, L"/in.pdf", Wide(tiff), 1, 3), 0);
    EXPECT_TRUE(fs::exists(tiff));
    // The file is moved, not copied, so the hyphenated name must be gone.
    EXPECT_FALSE(fs::exists(m_folder + "/pages-1.tif"));
}

TEST_F(PdfPagesTest, NoOutputAfterFiveChecksIsMangled)
{
    LibraryDouble library;
    library.writeAs = LibraryDouble::Output::kNone;
    // The library claims success but no file appears, which gives 6. A negative answer for an
    // explicit range, as below, comes back unchanged.
    EXPECT_EQ(docbridge::ConvertPdfToTiff(library, L"/in.pdf", Wide(m_folder + "/pages.tif"), 2, 3), 6);
    library.answers = {-5};
    EXPECT_EQ(docbridge::ConvertPdfToTiff(library, L"/in.pdf", Wide(m_folder + "/pages.tif"), 2, 3), -5);
}

} // namespace
