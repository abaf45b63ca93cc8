// Documents whose links point outside every mount, loaded through the runner: LibreOffice
// runs confined, so a linked picture (an SVG image, an SVG linking a PDF, an RTF
// INCLUDEPICTURE, an HTML background, an ODG linked image) never reaches the raster, and a
// style sheet or picture on a loopback listener is never asked for.
#include "pipeDevices/Docbridge/tests/DocbridgeSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

namespace {

// The marker's colour, distinct from anything a page draws by itself.
constexpr const char* kMarker = "#12AB34";

// Gives each test two temporary folders: m_folder is the runner's working folder with its own
// properties and home, m_outside holds the marker pictures that the documents link to. A marker
// pixel in a saved page therefore means that a link was followed out of the working folder.
class DocbridgeConfinementTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so these must be writable arrays
        // and not pointers to literals.
        char work[] = "/tmp/velumi-confined-XXXXXX";
        char outside[] = "/tmp/velumi-outside-XXXXXX";
        ASSERT_NE(mkdtemp(work), nullptr);
        ASSERT_NE(mkdtemp(outside), nullptr);
        m_folder = work;
        m_outside = outside;
        // Three steps up from the program: for /a/b/c/program this is /a/Properties.
        const std::filesystem::path shipped =
            std::filesystem::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Properties";
        std::filesystem::create_directories(m_folder + "/props");
        std::filesystem::create_directories(m_folder + "/home");
        for (const char* name : {"local.properties", "global.properties"})
            std::filesystem::copy_file(shipped / name, m_folder + "/props/" + name);
        // Appended to the copy, so the shipped file stays unchanged. The leading newline keeps the
        // key on its own line even when the copied file does not end with one.
        std::ofstream(m_folder + "/props/local.properties", std::ios::app)
            << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES << "\n";
        int status = 0;
        // Both markers are solid 400x400 pictures, so a link that was followed would leave a large
        // area of the colour. The status is asserted because a missing marker would let the pixel
        // checks pass without testing anything.
        const std::string made = FormatTestShell(
            "/usr/bin/python3 -c \"import PIL.Image,sys\nim=PIL.Image.new('RGB',(400,400),'" + std::string(kMarker) +
                "')\nim.save(sys.argv[1]+'/marker.png')\nim.save(sys.argv[1]+'/marker.pdf')\" " + m_outside + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << made;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(m_folder);
        std::filesystem::remove_all(m_outside);
    }

    // Loads the document with the runner and saves its first page as PNG; the runner's output.
    std::string LoadAndSave(const std::string& document, const std::string& png)
    {
        // The script is named after the document, so each load keeps its own. The names go
        // unescaped into script quotes and the shell line, so they must hold no quotes or spaces.
        // The print comes last, and its "saved " is what the test looks for.
        const std::string script = m_folder + "/" + document + ".dct";
        std::ofstream(script) << "var m = new Media();\nm.load({name: '" << document << "'});\nm.save({name: '" << png
                              << "', Type: 'PNG'});\nprint('saved ' + m.getWidth() + 'x' + m.getHeight());\n";
        // HOME points into the test folder, so what the run writes there goes away in TearDown.
        // Error output is merged in, so a failed assertion can show it.
        return FormatTestShell("HOME=" + m_folder + "/home " RENDERHOST_PROGRAM " -scriv -propdir " + m_folder +
                               "/props -wd " + m_folder + " " + script + " 2>&1");
    }

    // Pixels within a small distance of the marker's colour.
    int MarkerPixels(const std::string& png)
    {
        int status = 0;
        // Sums the three channel differences, so small shifts from scaling still count. The marker
        // is (18, 171, 52): a pixel (20, 165, 60) differs by 2+6+8=16 and counts, white differs by
        // 237+84+203=524 and does not.
        const std::string out = FormatTestShell(
            "/usr/bin/python3 -c \"import PIL.Image,sys\nim=PIL.Image.open(sys.argv[1]).convert('RGB')\n"
            "print(sum(1 for p in im.getdata() if abs(p[0]-0x12)+abs(p[1]-0xab)+abs(p[2]-0x34)<24))\" " +
                png + " 2>&1",
            &status);
        // Needed because atoi turns an error text into 0, the very number the test hopes for.
        EXPECT_EQ(status, 0) << out;
        return std::atoi(out.c_str());
    }

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // runner starts.
    void Write(const std::string& name, const std::string& text) { std::ofstream(m_folder + "/" + name) << text; }

    std::string m_folder;
    std::string m_outside;
};

TEST_F(DocbridgeConfinementTest, LinksOutsideTheMountsNeverReachTheRasterNorCallAHost)
{
    // A loopback listener that counts what it accepted.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays 0, so the system picks a free one; getsockname below reads it back for the
    // links.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The system completes connections into this queue by itself, so the test can run the
    // documents first and count afterwards.
    ASSERT_EQ(listen(listener, 16), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string host = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    const std::string marker = "file://" + m_outside + "/marker.png";
    const std::string pdf = "file://" + m_outside + "/marker.pdf";
    // Ends inside the open href, so each use adds its target and closes the element. The white
    // ground and the text give the page content of its own; a followed link would cover most of
    // it.
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                            "width='400' height='400'><rect width='400' height='400' fill='white'/>"
                            "<text x='20' y='40'>page</text><image x='0' y='50' width='400' height='350' "
                            "xlink:href='";
    Write("image.svg", svg + marker + "'/></svg>");
    Write("pdf.svg", svg + pdf + "'/></svg>");
    // The four backslashes become two in the file, which RTF reads as one, giving the field's \d
    // switch. The field result is left empty, so the document carries no picture of its own.
    Write("include.rtf",
          "{\\rtf1\\ansi page\\par{\\field{\\*\\fldinst INCLUDEPICTURE \"" + marker + "\" \\\\d}{\\fldrslt }}\\par}");
    Write("background.html", "<html><body background=\"" + marker + "\"><p>page</p><img src=\"" + marker +
                                 "\" width=\"400\" height=\"400\"></body></html>");
    // Carries no marker link, so for this document the listener's count is the check that matters.
    Write("remote.html", "<html><head><link rel=\"stylesheet\" href=\"" + host + "/s.css\"></head><body><p>page</p>" +
                             "<img src=\"" + host + "/i.png\" width=\"40\" height=\"40\"></body></html>");
    int status = 0;
    // HoldsItsKind wants a real zip archive for .odg, so Python builds one. The mimetype entry
    // comes first and uncompressed, as OpenDocument packages have it. Each \\\" reaches the shell
    // as \" and Python as a plain quote.
    const std::string zipped = FormatTestShell(
        "cd " + m_folder +
            " && /usr/bin/python3 -c \"import zipfile,sys\n"
            "z=zipfile.ZipFile('linked.odg','w')\n"
            "z.writestr('mimetype','application/vnd.oasis.opendocument.graphics',zipfile.ZIP_STORED)\n"
            "z.writestr('META-INF/manifest.xml','<?xml version=\\\"1.0\\\"?><manifest:manifest "
            "xmlns:manifest=\\\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\\\" manifest:version=\\\"1.2\\\">"
            "<manifest:file-entry manifest:full-path=\\\"/\\\" "
            "manifest:media-type=\\\"application/vnd.oasis.opendocument.graphics\\\"/>"
            "<manifest:file-entry manifest:full-path=\\\"content.xml\\\" manifest:media-type=\\\"text/xml\\\"/>"
            "</manifest:manifest>')\n"
            "z.writestr('content.xml','<?xml version=\\\"1.0\\\"?><office:document-content "
            "xmlns:office=\\\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\\\" "
            "xmlns:draw=\\\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\\\" "
            "xmlns:svg=\\\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\\\" "
            "xmlns:xlink=\\\"http://www.w3.org/1999/xlink\\\" office:version=\\\"1.2\\\"><office:body>"
            "<office:drawing><draw:page draw:name=\\\"p\\\"><draw:frame svg:x=\\\"1cm\\\" svg:y=\\\"1cm\\\" "
            "svg:width=\\\"15cm\\\" svg:height=\\\"15cm\\\"><draw:image xlink:href=\\\"" +
            marker +
            "\\\" xlink:type=\\\"simple\\\" xlink:show=\\\"embed\\\"/></draw:frame></draw:page></office:drawing>"
            "</office:body></office:document-content>')\n"
            "z.close()\" 2>&1",
        &status);
    ASSERT_EQ(status, 0) << zipped;

    for (const char* document :
         {"image.svg", "pdf.svg", "include.rtf", "background.html", "linked.odg", "remote.html"}) {
        SCOPED_TRACE(document);
        const std::string png = std::string(document) + ".png";
        const std::string out = LoadAndSave(document, png);
        // Comes before the pixel check: without a saved page, no marker pixels would prove
        // nothing.
        ASSERT_NE(out.find("saved "), std::string::npos) << out;
        EXPECT_EQ(MarkerPixels(m_folder + "/" + png), 0);
    }
    int accepted = 0;
    // The listener is non-blocking, so accept fails once the queue is empty and ends the loop
    // instead of waiting.
    for (int client; (client = accept(listener, nullptr, nullptr)) >= 0; ++accepted)
        close(client);
    EXPECT_EQ(accepted, 0);
    close(listener);
}

} // namespace
