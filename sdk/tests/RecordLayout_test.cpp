#include "sdk/tests/RecordLayout.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const SdkMeasure kMeasuresCxx[] = {
    SDK_RECORD_FIELDS(SDK_MEASURE_FIELD) SDK_RECORDS(SDK_MEASURE_RECORD)
        SDK_CONSTANTS(SDK_MEASURE_CONSTANT){nullptr, 0},
};

// A plug-in written in C and the engine in C++ read the same bytes at the same offsets
// and the same numbers under the same names.
TEST(SdkRecords, CAndCxxAgreeOnEveryOffsetSizeAndConstant)
{
    size_t i = 0;
    for (; kMeasuresCxx[i].name; ++i) {
        ASSERT_NE(kSdkMeasuresC[i].name, nullptr) << kMeasuresCxx[i].name;
        ASSERT_STREQ(kSdkMeasuresC[i].name, kMeasuresCxx[i].name);
        EXPECT_EQ(kSdkMeasuresC[i].value, kMeasuresCxx[i].value) << kMeasuresCxx[i].name;
    }
    EXPECT_EQ(kSdkMeasuresC[i].name, nullptr);
    EXPECT_GT(i, 100u);
}

} // namespace
