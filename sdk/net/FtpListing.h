// Dates of FTP listings: the date text of one LIST line (Unix with a year, Unix with a
// time, DOS), and ParseHttpDate, which reads that and the HTTP date forms.
#pragma once

#include <ctime>
#include <string>

namespace Util {
inline namespace glue {

// The asctime-form date of a listing line ("Sun Mar 14 00:00:01 2019"); empty when no
// form matches or a field is out of range. currentYear fills the Unix time form.
std::string ListingDateText(const std::string& line, int currentYear);

// Seconds since 1970, or -1. RFC 1123 and RFC 850 texts with "GMT" and "Y-M-D-h-m-s-GMT"
// are UTC; the asctime form and the others are local time.
time_t ParseHttpDate(const std::string& text);

} // namespace glue
} // namespace Util
