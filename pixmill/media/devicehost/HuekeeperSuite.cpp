#include "pixmill/media/devicehost/HuekeeperSuite.h"

#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/OxSDK_HuekeeperSuite.h"

#include <type_traits>

static_assert(std::is_same_v<ColorConvertFunction, OxSDK_HuekeeperConvertRasterProc>,
              "the engine calls the slot through its own type");

ColorConvertFunction FindHuekeeperConversion()
{
    const SuiteHeader* suite = OxSDK_MainGetSuite(OXSDK_HUEKEEPER_SUITE_NAME);
    if (!suite || suite->version < kHuekeeperSuiteVersion)
        return nullptr;
    return reinterpret_cast<ColorConvertFunction>(OXSDK_SUITE_SLOT(suite, kHuekeeperSlotConvertRaster));
}
