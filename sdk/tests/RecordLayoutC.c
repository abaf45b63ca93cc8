// The same list measured by the C compiler, as a plug-in written in C sees the records.
#include "sdk/tests/RecordLayout.h"

const SdkMeasure kSdkMeasuresC[] = {
    SDK_RECORD_FIELDS(SDK_MEASURE_FIELD) SDK_RECORDS(SDK_MEASURE_RECORD) SDK_CONSTANTS(SDK_MEASURE_CONSTANT){0, 0},
};
