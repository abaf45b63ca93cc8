// A LIST line's date and the HTTP date forms: the listing's date text is read back by
// ParseHttpDate, and the input is read as a date text itself.
#include "FuzzInput.h"

#include "sdk/net/FtpListing.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::string text = Util::ListingDateText(line, 2026);
    if (!text.empty())
        fuzz::Check(text.rfind("Sun ", 0) == 0, "a listing date is in the asctime form");
    if (!text.empty())
        Util::ParseHttpDate(text);
    Util::ParseHttpDate(line);
    return 0;
}
