/*
 * Fills a MessageLimits from the global properties, each setting checked by itself, so one
 * unusable value does not affect the others.
 */
#include "pixmill/foundation/net/MessageLimits.h"

#include "pixmill/foundation/props/PropertyAccessors.h"

namespace Util {

namespace {
// Zero or a negative number cannot switch a limit off: a setting of -1 gives the default, 500
// gives 500.
int32_t PositiveSetting(const wchar_t* key, int32_t defaultValue)
{
    int value = Props::GetInt(nullptr, key, defaultValue);
    return value > 0 ? value : defaultValue;
}
} // namespace

MessageLimits MessageLimits::FromProperties()
{
    MessageLimits limits;
    limits.maxLineLength = PositiveSetting(L"global.MaxMessageLineLength", kDefaultMaxLineLength);
    limits.maxBlockSize = PositiveSetting(L"global.MaxMessageBlockSize", kDefaultMaxBlockSize);
    limits.maxEntries = PositiveSetting(L"global.MaxMessageEntries", kDefaultMaxEntries);
    limits.maxMessageSize = PositiveSetting(L"global.MaxMessageSize", kDefaultMaxMessageSize);
    return limits;
}

} // namespace Util
