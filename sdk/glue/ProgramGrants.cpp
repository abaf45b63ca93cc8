#include "sdk/glue/ProgramGrants.h"

#include "sdk/glue/TextCoding.h"

#include <unistd.h>

namespace Util {

ChildAccess GhostscriptAccess(const std::wstring& document, const std::wstring& pageFolder)
{
    ChildAccess access{{document}};
    if (!pageFolder.empty())
        access.write.push_back(pageFolder);
    return access;
}

ChildAccess AiInstallationAccess(const std::wstring& outputFolder, const std::wstring& source)
{
    ChildAccess access{{}, {outputFolder}};
    for (const char* device : {"/dev/dri", "/dev/nvidiactl", "/dev/nvidia0", "/dev/nvidia-uvm", "/dev/kfd"})
        if (::access(device, F_OK) == 0)
            access.write.push_back(oxsdk::FromUtf8(device));
    if (!source.empty())
        access.read.push_back(source);
    return access;
}

ChildAccess SofficeAccess(const std::wstring& document, const std::wstring& outputFolder, const std::wstring& profile)
{
    return ChildAccess{{document}, {outputFolder, profile}};
}

ChildAccess Oo2pdfAccess(const std::wstring& document, const std::wstring& workFolder, const std::wstring& soffice)
{
    ChildAccess access{{document}, {workFolder}};
    if (!soffice.empty())
        access.read.push_back(soffice.substr(0, soffice.rfind(L'/')));
    return access;
}

} // namespace Util
