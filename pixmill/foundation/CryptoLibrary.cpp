/*
 * Opens libcrypto with dlopen on first use and hands out a table of function pointers filled by
 * dlsym. The table is built in full or not at all: a missing library or symbol throws, and the
 * handle closes during unwinding. CryptoLibrary keeps one table in a static, while
 * LoadCryptoFunctions builds a fresh one for each caller. The two secret helpers at the end touch
 * none of this state.
 */
#include "pixmill/foundation/CryptoLibrary.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace Util {

namespace {

std::atomic<const char*> gLibraryName{kCryptoLibraryName};

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

[[noreturn]] void ThrowLoadFailure(const char* soname)
{
    // The loader's message is copied before the throw, since unwinding may run dlclose and change
    // what dlerror holds.
    const char* why = dlerror();
    const std::wstring name = CuUtf8ToWideString(soname);
    const std::wstring reason = CuUtf8ToWideString(why ? why : "unknown error");
    throw BaseException(L"Cannot load the crypto library %ls: %ls", name.c_str(), reason.c_str());
}

template <class Function>
void Resolve(void* handle, const char* soname, const char* symbol, Function& slot)
{
    // Drops any earlier loader message, so a failure below reports this lookup's own reason.
    dlerror();
    void* address = dlsym(handle, symbol);
    if (!address)
        ThrowLoadFailure(soname);
    slot = reinterpret_cast<Function>(address);
}

} // namespace

CryptoFunctions LoadCryptoFunctions(const char* soname)
{
    LibraryHandle handle(dlopen(soname, RTLD_NOW | RTLD_LOCAL));
    if (!handle)
        ThrowLoadFailure(soname);
    CryptoFunctions functions;
#define VELUMI_CRYPTO_RESOLVE(name) Resolve(handle.get(), soname, #name, functions.name);
    VELUMI_CRYPTO_FUNCTIONS(VELUMI_CRYPTO_RESOLVE)
#undef VELUMI_CRYPTO_RESOLVE
    // Kept open for the life of the process: the functions are called until exit.
    handle.release();
    return functions;
}

const CryptoFunctions& CryptoLibrary()
{
    // A throwing initialiser leaves the static unset, so a later call tries again.
    static const CryptoFunctions functions = LoadCryptoFunctions(gLibraryName.load());
    return functions;
}

void SetCryptoLibraryNameForTest(const char* soname) { gLibraryName.store(soname); }

void WipeSecret(void* bytes, size_t size)
{
    if (size)
        explicit_bzero(bytes, size);
}

bool SameSecret(const void* a, const void* b, size_t size)
{
    const volatile unsigned char* left = static_cast<const unsigned char*>(a);
    const volatile unsigned char* right = static_cast<const unsigned char*>(b);
    // Collects the differing bits of each pair without an early exit; a size of zero compares
    // equal.
    unsigned char difference = 0;
    for (size_t i = 0; i < size; ++i)
        difference |= left[i] ^ right[i];
    return difference == 0;
}

} // namespace Util
