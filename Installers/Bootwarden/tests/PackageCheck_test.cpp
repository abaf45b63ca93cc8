// What a package must pass before it is unpacked: the listing check against archives
// 7-Zip and Python make, and the Ed25519 signature made by openssl.
#include "Installers/Bootwarden/PackageCheck.h"
#include "Installers/Bootwarden/Process.h"

#include "sdk/net/tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using nettest::TempFolder;

namespace {

// The listing is taken with -ba, which leaves out 7-Zip's headers, so the dashed separator line is
// put back in front of the entries. A failed 7zz run marks the test as failed but still returns
// what was captured.
std::string Listing(const std::string& archive)
{
    std::string listing;
    EXPECT_EQ(bootwarden::RunToEnd({"/usr/bin/7zz", "l", "-slt", "-ba", archive}, &listing, 60), 0);
    return "\n----------\n" + listing;
}

int RunTool(const std::vector<std::string>& argv) { return bootwarden::RunToEnd(argv, nullptr, 60); }

} // namespace

// CheckArchiveListing answers with an empty string for an acceptable archive and with a message
// otherwise. The plain archive is tried first, so the refusals that follow can't come from a check
// that turns everything down.
TEST(PackageCheck, ListingRefusesClimbsAbsolutePathsAndLinks)
{
    TempFolder folder;
    mkdir((folder / "pkg").c_str(), 0700);
    mkdir((folder / "pkg/properties").c_str(), 0700);
    nettest::WriteFile(folder / "pkg/properties/a.properties", "a=1\n");
    ASSERT_EQ(RunTool({"/usr/bin/7zz", "a", "-bd", folder / "good.7z", folder / "pkg/properties"}), 0);
    EXPECT_EQ(bootwarden::CheckArchiveListing(Listing(folder / "good.7z")), "");

    ASSERT_EQ(symlink("/etc/passwd", (folder / "pkg/properties/link").c_str()), 0);
    // -snl stores the symbolic link itself. Without it 7-Zip would pack the content of the file it
    // points to, and the listing would show no link.
    ASSERT_EQ(RunTool({"/usr/bin/7zz", "a", "-bd", "-snl", folder / "link.7z", folder / "pkg/properties"}), 0);
    EXPECT_NE(bootwarden::CheckArchiveListing(Listing(folder / "link.7z")).find("is a link"), std::string::npos);

    // Python writes the zip because writestr keeps an entry name such as ../x as given. The
    // harmless ok.txt goes in first, so the bad name has to be found behind a good entry.
    const std::string python = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                               "z.writestr('ok.txt', 'x')\nz.writestr(sys.argv[2], 'x')\nz.close()\n";
    // The second name starts in an ordinary folder, goes down one level and up two, and so ends
    // one level above the target. Looking for a leading .. alone would miss it.
    for (const char* name : {"../x", "a/../../x", "/etc/x"}) {
        ASSERT_EQ(RunTool({nettest::SystemPython(), "-c", python, folder / "bad.zip", name}), 0);
        EXPECT_NE(bootwarden::CheckArchiveListing(Listing(folder / "bad.zip")).find("leaves"), std::string::npos)
            << name;
        unlink((folder / "bad.zip").c_str());
    }
    // An empty listing is refused too, so a tool that printed nothing doesn't count as a pass.
    EXPECT_NE(bootwarden::CheckArchiveListing(""), "");
}

// The signature covers the manifest of the archive's name, version and SHA-256, made as
// docs/server.md shows with the shell and openssl.
TEST(PackageCheck, SignatureMustMatchTheArchiveItsNameItsVersionAndTheKey)
{
    TempFolder folder;
    const std::string dir = folder.path();
    // Both key pairs are well formed, but only "key" signs. "other" later shows that a valid key
    // of the wrong pair is refused.
    for (const char* name : {"key", "other"}) {
        ASSERT_EQ(RunTool({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", dir + "/" + name + ".pem"}),
                  0);
        ASSERT_EQ(RunTool({"/usr/bin/openssl", "pkey", "-in", dir + "/" + name + ".pem", "-pubout", "-out",
                           dir + "/" + name + ".pub"}),
                  0);
    }
    nettest::WriteFile(folder / "client3.7z", nettest::PatternBytes(100000));
    // The manifest is four lines, each ended by a newline, and cut keeps the 64 hex digits of the
    // hash without the file name that sha256sum prints after it. -rawin hands openssl the message
    // itself, as Ed25519 needs, not a digest.
    ASSERT_EQ(RunTool({"/bin/sh", "-c",
                       "cd " + dir +
                           " && printf 'Velumi package\\nname: %s\\nversion: %s\\nsha256: %s\\n' client3.7z 3 "
                           "\"$(sha256sum client3.7z | cut -c1-64)\" > manifest && openssl pkeyutl -sign -rawin "
                           "-inkey key.pem -in manifest -out client3.7z.sig"}),
              0);
    const std::string archive = folder / "client3.7z", signature = folder / "client3.7z.sig";
    // This is the accepted case. The refusals below each depart from it, so it shows that the
    // files and the manifest layout are right.
    EXPECT_EQ(bootwarden::VerifyPackageSignature(archive, signature, folder / "key.pub", "client3.7z", "3"), "");
    EXPECT_NE(bootwarden::VerifyPackageSignature(archive, signature, folder / "other.pub", "client3.7z", "3"), "");
    EXPECT_NE(
        bootwarden::VerifyPackageSignature(archive, folder / "missing.sig", folder / "key.pub", "client3.7z", "3"), "");
    // An empty key path must end in a refusal; it doesn't switch the check off.
    EXPECT_NE(bootwarden::VerifyPackageSignature(archive, signature, "", "client3.7z", "3"), "");
    // The version-3 archive served as version 5 is refused.
    EXPECT_NE(bootwarden::VerifyPackageSignature(archive, signature, folder / "key.pub", "client5.7z", "5"), "");
    // Here the name still fits and the version alone differs, so the version has to be compared on
    // its own.
    EXPECT_NE(bootwarden::VerifyPackageSignature(archive, signature, folder / "key.pub", "client3.7z", "5"), "");
    // A signature over the bare archive (the old form) is no longer enough.
    ASSERT_EQ(RunTool({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", dir + "/key.pem", "-in", archive,
                       "-out", dir + "/bare.sig"}),
              0);
    EXPECT_NE(bootwarden::VerifyPackageSignature(archive, folder / "bare.sig", folder / "key.pub", "client3.7z", "3"),
              "");
    // The archive is overwritten last because the checks above need the signed bytes. The new
    // content has another SHA-256, so the untouched signature no longer fits it.
    nettest::WriteFile(archive, nettest::PatternBytes(100001));
    EXPECT_NE(bootwarden::VerifyPackageSignature(archive, signature, folder / "key.pub", "client3.7z", "3"), "");
}
