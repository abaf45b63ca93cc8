// What a downloaded package must pass before anything of it is unpacked: a detached
// Ed25519 signature (over plain http) and a listing free of absolute paths, climbs and
// links.
#pragma once

#include <string>

namespace bootwarden {

// Checks signatureFile (64 raw bytes) over the whole archive against the PEM public key
// in publicKeyFile: empty on success, else why it failed.
std::string VerifyPackageSignature(const std::string& archive, const std::string& signatureFile,
                                   const std::string& publicKeyFile);

// Reads 7-Zip's technical listing ("-slt"): empty when every entry may be unpacked, else
// the first entry refused and why. A listing without any entry is refused too.
std::string CheckArchiveListing(const std::string& listing);

} // namespace bootwarden
