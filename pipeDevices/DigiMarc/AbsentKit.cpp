// The backend of the installed device: the vendor's kit does not ship and cannot be had on
// Linux, so nothing is ever marked or found. Embedding answers "Not Implemented" and leaves
// the pixels alone; reading finds no watermark.
#include "pipeDevices/DigiMarc/WatermarkSdk.h"

#include <atomic>

namespace digimarc {

namespace {

constexpr int32_t kMaxDurability = 16;

class AbsentKit final : public WatermarkSdk {
public:
    int Initialize(const uint64_t (&words)[4]) override
    {
        for (uint64_t word : words)
            if (word != 0)
                return kKitNotImplemented;
        return m_initialized.exchange(true) ? kKitAlreadyInitialized : 0;
    }
    int DefaultEmbedOptions(EmbedOptions& options) override
    {
        options.durability = kMaxDurability / 2;
        return 0;
    }
    int DefaultReadOptions(ReadOptions& options) override
    {
        options.durability = kMaxDurability;
        return 0;
    }
    int Embed(WatermarkRecord&) override { return kKitNotImplemented; }
    int Read(WatermarkRecord&) override { return kKitNotFound; }

private:
    std::atomic<bool> m_initialized{false};
};

} // namespace

WatermarkSdk& Kit()
{
    static AbsentKit kit;
    return kit;
}

} // namespace digimarc
