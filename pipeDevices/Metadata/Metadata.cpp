// The metadata device: Exif, IPTC and XMP of image files as XML documents for scripts.
// Its loaders and the "metadata" suite are offered only to processes that run scripts;
// until they are added it loads and registers nothing.
#include "sdk/glue/OxSDK_Glue.h"

namespace {

const oxsdk::DeviceDefinition kDevice{L"1.0", L"Metadata Library.", L"Velumi"};

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
