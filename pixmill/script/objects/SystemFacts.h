// What the System script object tells about the host, read from Linux: /proc, /sys,
// the scheduler's affinity mask, the boot-time clock and the processor's identification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace SystemFacts {

// The value of a "Name:   123 kB" line of /proc/meminfo text, in bytes; 0 when missing.
uint64_t MeminfoBytes(std::string_view meminfoText, std::string_view field);
// MemAvailable and MemTotal of /proc/meminfo.
uint64_t FreeMemoryBytes();
uint64_t TotalMemoryBytes();

// Milliseconds since the system started, suspended time included (CLOCK_BOOTTIME).
uint64_t TickCountMilliseconds();

// The processors this process may run on (its affinity mask), as nproc counts them.
uint32_t ActiveCpuCount();

std::wstring HostName();

// "<brand> (<MHz>)": the processor's brand text, untrimmed, and the largest maximum
// frequency of its cores (0 when the system does not tell); "X86_64 (<MHz>)" when the
// processor has no brand text.
std::wstring CpuName();

// The label of a nice value: "highest" up to -10, "high" below 0, "normal" 0, "low" below
// 19, "lowest" from 19.
const wchar_t* PriorityLabel(int niceValue);
// The label of the calling process's priority. Throws Util::BaseException
// "CuGetProcessOSPriority failed with Windows error code %d." when it cannot be read.
const wchar_t* ProcessPriorityLabel();

struct VideoAdapter {
    std::wstring name;    // the driver and PCI slot
    std::wstring version; // the driver module's version, empty when unknown
    uint64_t totalVRam = 0;
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
};
// The display adapters of /sys/class/drm in card order.
std::vector<VideoAdapter> VideoAdapters();

// One line a region of the address space described by /proc/<pid>/maps text, free gaps
// included: "%016llX %-10zu%c%c\n" with the base, the size, the type letter (P private,
// M mapped, I image, E other) and the state letter (C committed, R reserved, F free).
std::string AddressSpaceText(std::string_view mapsText);
// Writes the calling process's map to a native file whose real parent folder lies in one
// of the given folders (those of the writable mounts), resolved beneath that folder's
// handle. The bytes go to a temporary file renamed over the name; a link or anything but
// a regular file at the name is refused. False when it cannot be written there.
bool DumpAddressSpace(const std::string& nativePath, const std::vector<std::string>& writableFolders);

} // namespace SystemFacts
