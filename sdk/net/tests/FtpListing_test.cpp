// Listing dates and HTTP dates: the three listing forms, the four date forms, UTC read
// with timegm (summer and winter alike), and out-of-range fields refused.
#include "sdk/net/FtpListing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class ListingDates : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(ListingDates, EachListingFormGivesItsDateText)
{
    const struct {
        const char* line;
        const char* text;
    } cases[] = {
        {"-rw-r--r--   1 owner    group     1234 Mar 14  2019 file.txt", "Sun Mar 14 00:00:01 2019"},
        {"drwxr-xr-x 2 ftp ftp 4096 Mar 14 10:30 folder", "Sun Mar 14 10:30:00 2026"},
        {"03-14-19  12:05AM       1234 file.txt", "Sun Mar 14 0:05:00 2019"},
        {"03-14-95  01:05PM       1234 file.txt", "Sun Mar 14 13:05:00 1995"},
        {"03-14-2019  12:30PM     1234 file.txt", "Sun Mar 14 12:30:00 2019"},
        {"13-14-19  12:05AM       1234 file.txt", ""},
        {"03-14-19  13:05PM       1234 file.txt", ""},
        {"03-14-10000  01:05PM    1234 file.txt", ""},
        {"total 12", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::ListingDateText(c.line, 2026), c.text) << c.line;
}

TEST_F(ListingDates, DateFormsGiveTheirSeconds)
{
    const struct {
        const char* text;
        time_t seconds;
    } cases[] = {
        {"Sun Mar 14 00:00:01 2019", 1552521601},
        {"  Sun Mar 14 13:05:00 1995", 795186300},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        // Summer time: the UTC text is read with timegm, not with the winter offset.
        {"Tue, 15 Jul 2025 12:00:00 GMT", 1752580800},
        {"2025-07-15-12-00-00-GMT", 1752580800},
        {"Sun Mar 32 00:00:01 2019", -1},
        {"Sun Foo 14 00:00:01 2019", -1},
        {"Sun, 06 Nov 1994 24:49:37 GMT", -1},
        {"Sun Mar 14 00:60:01 2019", -1},
        {"Mars 14 2019", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::ParseHttpDate(c.text), c.seconds) << c.text;
}

TEST_F(ListingDates, UtcTextsDoNotDependOnTheLocalZone)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    EXPECT_EQ(Util::ParseHttpDate("Tue, 15 Jul 2025 12:00:00 GMT"), 1752580800);
    EXPECT_EQ(Util::ParseHttpDate("Tue Jul 15 14:00:00 2025"), 1752580800);
}

} // namespace
