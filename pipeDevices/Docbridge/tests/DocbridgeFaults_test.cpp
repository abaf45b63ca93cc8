// The office device when things go wrong: a hanging soffice is killed with its group at
// the converter time-out and the next conversion works; without LibreOffice no format is
// registered; without exiftool the info is 3; hostile documents (a macro run on open, a
// section linked to a local file, truncated and random files) leave no trace, no process
// and give codes.
#include "pipeDevices/Docbridge/tests/DocbridgeSupport.h"

#include "pixmill/foundation/StringDict.h"
#include "pixmill/media/devicehost/DeviceLoader.h"

#include <sys/file.h>

#include <fcntl.h>

namespace {

class DocbridgeFaultsTest : public DocbridgeFixture {
protected:
    void SetUp() override {}

    // The device loaded with settings made before it loads.
    void StartWith(const std::vector<std::pair<const wchar_t*, std::wstring>>& settings)
    {
        namespace fs = std::filesystem;
        opstest::StartImageOps();
        char pattern[] = "/tmp/velumi-device-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_buffer = MakeCounted<Log::LogBuffer>();
        Log::SetGlobalLogger(MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_buffer)));
        Root().entries.clear();
        Props::SetGlobalRootSource([] { return &Root(); });
        InitMediaModel();
        InitPipe();
        OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
        Configure();
        for (const auto& [key, value] : settings)
            SetProperty(key, value.c_str());
        fs::create_directories(m_folder + "/devices");
        for (const char* device : {"Rasterloom.pdv", "Docbridge.pdv"})
            fs::copy_file(fs::path(VELUMI_TEST_DEVICES) / device, fs::path(m_folder) / "devices" / device);
        LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
        m_files = m_folder + "/files";
        fs::create_directories(m_files);
        fs::create_directories(m_folder + "/temp");
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_folder + "/temp").c_str(), true, false);
    }

    std::string Log() const
    {
        const std::wstring text = m_buffer->GetText();
        return std::string(text.begin(), text.end());
    }

    bool FormatRegistered() { return FileFormatRegistry::instance().findById(L"MSWordReader") != nullptr; }
};

TEST_F(DocbridgeFaultsTest, HangingSofficeIsKilledWithItsGroupAndTheNextConversionWorks)
{
    const std::string stub =
        std::filesystem::temp_directory_path().string() + "/docbridge-stub-" + std::to_string(::getpid()) + "/program";
    std::filesystem::create_directories(stub);
    // Hangs, with a grandchild, while the marker exists; the real soffice otherwise.
    FormatTestWriteFile(stub + "/soffice", "#!/bin/sh\n"
                                           "if [ -e \"" +
                                               stub +
                                               "/hang\" ]; then\n"
                                               "  sh -c 'sleep 600; :' \"" +
                                               stub +
                                               "\" &\n"
                                               "  mkdir \"$TMPDIR/lu-stub.tmp\"\n  sleep 600\nfi\n"
                                               "exec /usr/lib/libreoffice/program/soffice \"$@\"\n");
    std::filesystem::permissions(stub + "/soffice", std::filesystem::perms::owner_all);
    FormatTestWriteFile(stub + "/hang", "");
    StartWith({{L"local.OfficeServer.InstallPath", DeviceTestWide(stub)}});
    SetProperty(L"local.OfficeServer.ConverterTimeout", L"1");
    SetProperty(L"local.OfficeServer.Retries", L"0");
    SetProperty(L"local.OfficeServer.LockTimeout", L"0");
    ASSERT_TRUE(FormatRegistered());

    int code = -1;
    auto object = LoadFile(Made("three.odt"), &code);
    EXPECT_EQ(code, 64) << Message();
    EXPECT_EQ(object, nullptr);
    EXPECT_NE(Log().find("Timed out waiting for soffice executable to return - process aborted."), std::string::npos);
    EXPECT_EQ(OfficeProcessesLeft(), "");
    EXPECT_EQ(FormatTestShell("pgrep -af '[d]ocbridge-stub-" + std::to_string(::getpid()) + "'"), "");
    // What the killed run kept in its temporary folder went with the read's work folder.
    EXPECT_EQ(TempLeftovers(), "");
    // The lock is free again: another holder takes it at once.
    const int lock = ::open((m_folder + "/temp/oolock.fil").c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ::close(lock);

    std::filesystem::remove(stub + "/hang");
    SetProperty(L"local.OfficeServer.ConverterTimeout", L"5");
    object = LoadFile(Made("three.odt"), &code);
    EXPECT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(FrameCount(object), 3);
    std::filesystem::remove_all(std::filesystem::path(stub).parent_path());
}

TEST_F(DocbridgeFaultsTest, WithoutLibreOfficeNoFormatIsRegistered)
{
    StartWith({{L"local.OfficeServer.InstallPath", L"/nonexistent/libreoffice/program"}});
    EXPECT_FALSE(FormatRegistered());
    EXPECT_NE(Log().find("LibreOffice installation was not found on this system; no office document support."),
              std::string::npos);
}

TEST_F(DocbridgeFaultsTest, InstallPathNotEndingInProgramIsRefused)
{
    StartWith({{L"local.OfficeServer.InstallPath", L"/usr/lib/libreoffice"}});
    EXPECT_FALSE(FormatRegistered());
    EXPECT_NE(Log().find("Unsupported install path of '/usr/lib/libreoffice'"), std::string::npos);
}

TEST_F(DocbridgeFaultsTest, WithoutExiftoolTheInfoIsCantOpen)
{
    StartWith({});
    SetProperty(L"paths.ExternalDevicePath", DeviceTestWide(m_files).c_str());
    // The document is made before the search path goes: making it needs the office program.
    const std::wstring document = DeviceTestWide(Made("three.docx"));
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    FileFormatDescriptor* format = FileFormatRegistry::instance().findById(L"MSWordReader");
    ASSERT_NE(format, nullptr);
    StringDict* out = StringDictNew(1);
    EXPECT_EQ(FileFormatInfoPathOf(*format)(nullptr, document.c_str(), out), 3);
    StringDictFree(out);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_NE(Log().find("Could not find exiftool executable"), std::string::npos);
}

TEST_F(DocbridgeFaultsTest, HostileDocumentsLeaveNoTraceAndGiveCodes)
{
    StartWith({});
    SetProperty(L"local.OfficeServer.Retries", L"0");
    int code = -1;
    // A macro bound to the open event never runs.
    auto object = LoadFile(Made("macro.odt"), &code);
    EXPECT_EQ(code, kErrNone) << Message();
    EXPECT_FALSE(std::filesystem::exists(Made("macro-ran.txt")));
    // A section linked to a local file is not filled from it.
    std::filesystem::create_directories(m_folder + "/kept");
    VirtualFileSystem::mountNative(L"kept", DeviceTestWide(m_folder + "/kept").c_str(), true, false);
    object = LoadFile(Made("linked.odt"), &code, L" IntermediateFileName=kept:/linked.pdf");
    VirtualFileSystem::mountNative(L"kept", nullptr, true, false);
    ASSERT_EQ(code, kErrNone) << Message();
    const std::string text = Tool("pdftotext " + m_folder + "/kept/linked.pdf -");
    EXPECT_EQ(text.find("TOPSECRETWORDS"), std::string::npos) << text;

    // Truncated and random files with office extensions.
    const std::string docx = FormatTestReadFile(Made("three.docx"));
    std::string random(4096, '\0');
    for (size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::pair<std::string, std::string> damaged[] = {
        {"truncated.docx", docx.substr(0, docx.size() / 2)},
        {"random.xlsx", random},
        {"empty.pptx", ""},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        object = LoadBytes(bytes, name, &code);
        EXPECT_NE(code, kErrNone);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(OfficeProcessesLeft(), "");
    }
    EXPECT_EQ(TempLeftovers(), "");
}

// A document soffice cannot load is converted once, by either route, and the read ends
// with soffice's reason; a file that only starts like a zip archive never reaches it.
TEST_F(DocbridgeFaultsTest, ADocumentSofficeCannotLoadIsTriedOnceAndFailsWithItsReason)
{
    StartWith({});
    SetProperty(L"local.OfficeServer.Retries", L"10");
    SetProperty(L"local.OfficeServer.ConverterTimeout", L"12");
    // A zip archive of the right parts whose text part is cut short.
    FormatTestWriteFile(Made("cut.py"), R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w")
z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/'
           '2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
           'relationships+xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.'
           'openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/'
           '2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/'
           '2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
z.writestr("word/document.xml", '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/'
           'main"><w:body><w:p><w:r><w:t>cut')
z.close()
)");
    Tool("/usr/bin/python3 " + Made("cut.py") + " " + Made("cut.docx"));
    for (const wchar_t* batch : {L"true", L"false"}) {
        SCOPED_TRACE(std::string(batch[0] == L't' ? "soffice" : "oo2pdf") + " route");
        SetProperty(L"local.OfficeServer.BatchMode", batch);
        m_buffer->ClearText();
        int code = -1;
        auto object = LoadFile(Made("cut.docx"), &code);
        EXPECT_EQ(code, 6);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(Message(), "The office suite could not load the document: source file could not be loaded");
        EXPECT_EQ(Log().find("retrying"), std::string::npos) << Log();
        EXPECT_EQ(OfficeProcessesLeft(), "");
    }
    // Four bytes of a local file header, and one cut before its end record.
    const std::string docx = FormatTestReadFile(Made("three.docx"));
    const std::pair<std::string, std::string> notZips[] = {
        {"four.xlsx", std::string("PK\x03\x04", 4)},
        {"cut-short.docx", docx.substr(0, docx.size() - 30)},
    };
    for (const auto& [name, bytes] : notZips) {
        SCOPED_TRACE(name);
        m_buffer->ClearText();
        int code = -1;
        auto object = LoadBytes(bytes, name, &code);
        EXPECT_EQ(code, 6);
        EXPECT_EQ(Message(), "The document is empty or not of the kind its extension names");
        EXPECT_EQ(Log().find("soffice"), std::string::npos) << Log();
    }
    EXPECT_EQ(TempLeftovers(), "");
}

// A small document of large pages whose pages' TIFF would take gigabytes: Ghostscript is
// ended once what it wrote passes local.ProgramOutputBudget, the read fails with 71 and
// says why, and the cut-off TIFF goes with the work folder.
TEST_F(DocbridgeFaultsTest, PagesPastTheOutputBudgetEndTheRenderingWith71)
{
    StartWith({});
    SetProperty(L"local.OfficeServer.Retries", L"0");
    SetProperty(L"local.ProgramOutputBudget", L"50000000");
    // Four pages of 60 x 60 cm: 113 MB each as 24-bit pixels at 150 dpi.
    FormatTestWriteFile(Made("large.py"), R"(import sys, zipfile
ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2"')
z = zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED)
z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
z.writestr("META-INF/manifest.xml", '<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:'
           'opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" '
           'manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry '
           'manifest:full-path="content.xml" manifest:media-type="text/xml"/><manifest:file-entry '
           'manifest:full-path="styles.xml" manifest:media-type="text/xml"/></manifest:manifest>')
z.writestr("styles.xml", '<?xml version="1.0"?><office:document-styles ' + ns + '><office:automatic-styles>'
           '<style:page-layout style:name="big"><style:page-layout-properties fo:page-width="60cm" '
           'fo:page-height="60cm"/></style:page-layout></office:automatic-styles><office:master-styles>'
           '<style:master-page style:name="Standard" style:page-layout-name="big"/></office:master-styles>'
           '</office:document-styles>')
z.writestr("content.xml", '<?xml version="1.0"?><office:document-content ' + ns + '><office:automatic-styles>'
           '<style:style style:name="brk" style:family="paragraph"><style:paragraph-properties '
           'fo:break-before="page"/></style:style></office:automatic-styles><office:body><office:text>'
           + ''.join('<text:p text:style-name="%s">page</text:p>' % ("brk" if i else "P") for i in range(4))
           + '</office:text></office:body></office:document-content>')
z.close()
)");
    Tool("/usr/bin/python3 " + Made("large.py") + " " + Made("large.odt"));
    int code = -1;
    auto object = LoadFile(Made("large.odt"), &code);
    EXPECT_EQ(code, 71);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(Message(),
              "Ghostscript's output passed local.ProgramOutputBudget; the document's pages were not rendered");
    EXPECT_EQ(TempLeftovers(), "");
    EXPECT_EQ(OfficeProcessesLeft(), "");
}

TEST_F(DocbridgeFaultsTest, WithoutGhostscriptThePageStepFailsAndKeepsItsFolder)
{
    StartWith({});
    SetProperty(L"local.ghostscript.execpath", DeviceTestWide(m_files).c_str());
    int code = -1;
    auto object = LoadFile(Made("three.odt"), &code);
    EXPECT_EQ(code, 6) << Message();
    EXPECT_EQ(object, nullptr);
    EXPECT_NE(Log().find("Ghostscript not found"), std::string::npos);
    // The failed page step keeps its PDF for a look.
    EXPECT_NE(TempLeftovers(), "");
    EXPECT_EQ(OfficeProcessesLeft(), "");
}

TEST_F(DocbridgeFaultsTest, ParameterChecksFailBeforeAnyProgramRuns)
{
    StartWith({});
    struct Case {
        const char* file;
        const wchar_t* extra;
        const char* message;
    };
    const Case cases[] = {
        {"three.docx", L" ImageWidth=10 ImageHeight=10", "Both ImageWidth and ImageHeight may not be specified."},
        {"sheet.xlsx", L" Scale=0.05", "\"Scale\" parameter may not be less than 0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        int code = -1;
        auto object = LoadFile(Made(c.file), &code, c.extra);
        EXPECT_NE(code, kErrNone);
        EXPECT_NE(Message().find(c.message), std::string::npos) << Message();
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(OfficeProcessesLeft(), "");
    // One of the two sides alone, and a Scale of 0, are accepted.
    int code = -1;
    auto object = LoadFile(Made("sheet.xlsx"), &code, L" Scale=0 ImageWidth=10");
    EXPECT_EQ(code, kErrNone) << Message();
}

} // namespace
