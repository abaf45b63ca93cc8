// The listing covers every specifier of the process, so it has a program of its own.
#include "pixmill/foundation/vfs/NativeMount.h"

#include <gtest/gtest.h>

#include <string>

using namespace VirtualFileSystem;

namespace {

TEST(VirtualNativeMountsTest, DescribeMountsPadsSpecifiersToTheLongest)
{
    std::wstring out;
    describeMounts(out);
    EXPECT_EQ(out, L"");
    mountNative(L"scripterrors", L"/srv/velumi/errors;/var/velumi/errors", true, false);
    mountNative(L"fonts", L"/usr/share/fonts", false, false);
    getNativeMount(L"empty");
    describeMounts(out);
    EXPECT_EQ(out, L"empty       : \n"
                   L"fonts       : /usr/share/fonts\n"
                   L"scripterrors: /srv/velumi/errors;/var/velumi/errors\n");
}

} // namespace
