// The sdk's Base64: RFC 4648's vectors both ways, and the strict decoder's refusals.
#include "sdk/glue/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(oxsdk::Base64Encode(plain, std::strlen(plain)), encoded);
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(oxsdk::Base64Decode(encoded, decoded)) << encoded;
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain);
    }
    const uint8_t every[] = {0x00, 0xfb, 0xff, 0x3e, 0x80};
    EXPECT_EQ(oxsdk::Base64Encode(every, sizeof every), "APv/PoA=");
}

TEST(Base64, DecodingTakesUnpaddedEndsAndRefusesEverythingElse)
{
    const std::pair<const char*, bool> cases[] = {
        {"Zm8", true},       {"Zg", true},     {"Zm9vYg", true}, // the padding may be left off
        {"Z", false},        {"Zm9vY", false},                   // a lone character is no byte
        {"Zg=", false},      {"Zm8==", false}, {"Zg===", false},  {"====", false},
        {"Zg==Zg==", false}, // padding only at the end
        {"Zm9v\n", false},   {"Zm 9v", false}, {"Zm9v-_", false}, {"Zm\x80v", false},
    };
    for (const auto& [text, valid] : cases) {
        std::vector<uint8_t> decoded{1, 2, 3};
        EXPECT_EQ(oxsdk::Base64Decode(text, decoded), valid) << text;
        if (!valid) {
            EXPECT_TRUE(decoded.empty()) << text;
        }
    }
}

} // namespace
