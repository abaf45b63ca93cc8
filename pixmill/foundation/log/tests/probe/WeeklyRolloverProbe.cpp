// Configures weekly rollover of <folder>/engine.log from properties and logs one line,
// so a test can run it under a faked date: WeeklyRolloverProbe <folder>.
#include "pixmill/foundation/log/LogSetup.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"

#include <memory>

namespace {
std::shared_ptr<Props::PropertyTable> g_root;
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    g_root = std::make_shared<Props::PropertyTable>();
    Props::SetGlobalRootSource([] { return g_root.get(); });
    const std::wstring path = CuWidePath(argv[1]) + L"/engine.log";
    Props::SetValue(g_root.get(), L"paths.LogFilePath", path.c_str(), false, true);
    Props::SetValue(g_root.get(), L"local.LogRolloverFrequency", L"weekly", false, true);
    Props::SetValue(g_root.get(), L"local.LogAddHeader", L"false", false, true);
    Log::ConfigureFromProperties(false);
    Log::Error(L"rolled");
    Log::SetGlobalLogger(CountedPtr<Log::Logger>());
    Props::SetGlobalRootSource(nullptr);
    return 0;
}
