// The launcher's check of 7-Zip's technical listing, which a hostile archive shapes: any
// text gives a verdict, and a listing that passes names no climbing path.
#include "FuzzInput.h"

#include "Installers/Bootwarden/PackageCheck.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string listing(reinterpret_cast<const char*>(data), size);
    const std::string verdict = bootwarden::CheckArchiveListing(listing);
    if (verdict.empty()) {
        // Entries are what follows the line of dashes.
        const std::string entries = listing.substr(listing.find("\n----------"));
        fuzz::Check(entries.find("\nPath = ../") == std::string::npos &&
                        entries.find("\nPath = /") == std::string::npos,
                    "a passing listing names no climbing or absolute path");
    }
    return 0;
}
