// What a downloaded package must pass before anything of it is unpacked: a detached
// Ed25519 signature (over plain http) and a listing free of absolute paths, climbs and
// links; and the deployment document's own signature when a key is configured.
#pragma once

#include <string>

namespace bootwarden {

// Checks signatureFile (64 raw bytes) against the PEM public key in publicKeyFile. The
// signature covers the package's manifest, so an archive signed for one version never
// installs as another:
//   "Velumi package\nname: <name>\nversion: <version>\nsha256: <archive's SHA-256 in hex>\n"
// name is the archive's file name as served ("client5.7z"). Empty on success, else why
// it failed.
std::string VerifyPackageSignature(const std::string& archive, const std::string& signatureFile,
                                   const std::string& publicKeyFile, const std::string& name,
                                   const std::string& version);

// Checks signature (64 raw bytes, as served) against the PEM public key: it covers the
// deployment document's bytes exactly as served. Empty on success, else why it failed.
std::string VerifyDocumentSignature(const std::string& document, const std::string& signature,
                                    const std::string& publicKeyFile);

// Reads 7-Zip's technical listing ("-slt"): empty when every entry may be unpacked, else
// the first entry refused and why. A listing without any entry is refused too.
std::string CheckArchiveListing(const std::string& listing);

} // namespace bootwarden
