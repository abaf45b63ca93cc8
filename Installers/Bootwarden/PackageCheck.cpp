/*
 * Holds the checks on a deployment document, a package's archive and the archive's list of
 * entries. Each check returns an empty text when it passes and otherwise the reason for the
 * refusal, so callers must treat any text as a failure. Both signature checks end in
 * VerifyEd25519: the document is verified byte for byte, the archive through a short manifest
 * built from its hash, name and version. The listing check stands apart and works on 7-Zip's text
 * output alone.
 */
#include "Installers/Bootwarden/PackageCheck.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bootwarden {

namespace {

bool ReadWhole(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    bytes = text.str();
    return true;
}

// A path refused for unpacking: absolute (also with a drive or a backslash), or with a
// ".." part.
bool PathClimbs(const std::string& path)
{
    // An empty path is refused as well; the second character catches drives such as "C:".
    if (path.empty() || path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'))
        return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        // The whole part has to be "..": "a/../b" is refused at its second part, while "a/..b"
        // passes.
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

// The unix mode 7-Zip shows after the attribute letters ("A_ -rw-r--r--", "lrwxrwxrwx").
bool AttributesShowLink(const std::string& attributes)
{
    // Only the text after the last blank is the mode, so "A_ lrwxrwxrwx" is judged by its 'l'.
    const size_t blank = attributes.rfind(' ');
    const std::string mode = blank == std::string::npos ? attributes : attributes.substr(blank + 1);
    return !mode.empty() && mode[0] == 'l';
}

struct Entry {
    std::string path;
    bool link = false;
};

std::string Refusal(const Entry& entry)
{
    if (PathClimbs(entry.path))
        return "entry \"" + entry.path + "\" leaves the package folder";
    if (entry.link)
        return "entry \"" + entry.path + "\" is a link";
    return {};
}

// The Ed25519 check both signed things share: empty when signature (64 raw bytes) is the
// key's over message, else why not.
std::string VerifyEd25519(const std::string& message, const std::string& signature, const std::string& publicKeyFile,
                          const char* mismatch)
{
    if (publicKeyFile.empty())
        return "no UpdatePublicKey is configured";
    // The length is exact, so a signature in hex or with a line end after it is refused here.
    if (signature.size() != 64)
        return "the signature is not an Ed25519 signature";
    FILE* keyFile = fopen(publicKeyFile.c_str(), "re");
    if (!keyFile)
        return "the public key " + publicKeyFile + " cannot be read";
    // The key is released on each return from here on; the file can be closed at once because the
    // key no longer needs it.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    fclose(keyFile);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        return "the public key is no Ed25519 key";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so no digest is named and the message goes in with one call. Only
    // 1 means a match; 0 and negative results both count as a mismatch.
    const bool good =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    return good ? std::string() : mismatch;
}

} // namespace

std::string VerifyPackageSignature(const std::string& archive, const std::string& signatureFile,
                                   const std::string& publicKeyFile, const std::string& name,
                                   const std::string& version)
{
    if (publicKeyFile.empty())
        return "no UpdatePublicKey is configured";
    std::string signature;
    if (!ReadWhole(signatureFile, signature))
        return "no signature was served";
    // The archive is mapped rather than read into memory, and hashed into the manifest.
    const int file = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat facts {};
    // An empty archive is refused here because mmap does not accept a length of 0.
    if (file < 0 || fstat(file, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size == 0) {
        if (file >= 0)
            close(file);
        return "the archive cannot be read";
    }
    const size_t size = static_cast<size_t>(facts.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
    // The mapping stays valid after its descriptor is closed.
    close(file);
    if (mapped == MAP_FAILED)
        return "the archive cannot be read";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(mapped, size, digest, &digestLength, EVP_sha256(), nullptr) == 1;
    munmap(mapped, size);
    if (!hashed)
        return "the archive cannot be read";
    static constexpr char kHex[] = "0123456789abcdef";
    // The signer has to produce these bytes exactly, including labels, order and the final line
    // end. With name and version in the text, a signature made for one version does not fit the
    // same archive offered as another.
    std::string manifest = "Velumi package\nname: " + name + "\nversion: " + version + "\nsha256: ";
    for (unsigned int i = 0; i < digestLength; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        manifest += kHex[digest[i] >> 4];
        manifest += kHex[digest[i] & 15];
    }
    manifest += '\n';
    return VerifyEd25519(manifest, signature, publicKeyFile,
                         "the signature does not match the archive, its name and its version");
}

// The document must be passed as received, before ParseDeploymentDocument rewrites its text in
// place, or the signature no longer fits.
std::string VerifyDocumentSignature(const std::string& document, const std::string& signature,
                                    const std::string& publicKeyFile)
{
    return VerifyEd25519(document, signature, publicKeyFile, "the signature does not match the document");
}

std::string CheckArchiveListing(const std::string& listing)
{
    // Entries follow the line of dashes, each a block of "Name = value" lines.
    const size_t dashes = listing.find("\n----------");
    if (dashes == std::string::npos)
        return "the archive lists no entries";
    std::istringstream lines(listing.substr(dashes + 1));
    std::string line;
    std::getline(lines, line);
    std::vector<Entry> entries;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first " = " separates, so a file name may contain the same characters.
        const size_t equals = line.find(" = ");
        const std::string name = line.substr(0, equals == std::string::npos ? line.size() : equals);
        const std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 3);
        // A "Path =" line without a blank after it has no separator; it still opens an entry,
        // whose empty path PathClimbs then refuses.
        if (name == "Path" || (equals == std::string::npos && line == "Path =")) {
            entries.push_back({value, false});
        } else if (entries.empty()) {
            continue;
        } else if (name == "Attributes") {
            // The old mark is kept, so plain attributes cannot clear a link reported by an earlier
            // line.
            entries.back().link = entries.back().link || AttributesShowLink(value);
        } else if ((name == "Symbolic Link" || name == "Hard Link" || name == "Link") && !value.empty()) {
            entries.back().link = true;
        }
    }
    if (entries.empty())
        return "the archive lists no entries";
    // One refused entry refuses the whole archive, and the first one found gives the reason.
    for (const Entry& entry : entries) {
        const std::string refusal = Refusal(entry);
        if (!refusal.empty())
            return refusal;
    }
    return {};
}

} // namespace bootwarden
