/*
 * Hashes script texts through a provider chosen when the object is made. CryptoConstruct has
 * MakeCryptoState decode the key and pick the provider, then attaches the resulting CryptoState to
 * the script object. IngestCryptoText turns a text into bytes of the wanted encoding and feeds
 * them to that provider, and CryptoResult finishes the digest and reads its text. The script
 * methods are thin wrappers that find the state of `this` and run inside CryptoBody, which reports
 * integer failures as script errors. The finaliser finishes the provider and frees the state.
 */
#include "pixmill/script/objects/Crypto.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/CryptoLibrary.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/objects/ObjectData.h"

#include <string>

namespace {

// Maps a character to its 6-bit value, for example 'T' to 19 and '/' to 63; -1 marks one outside
// the alphabet.
int Base64Value(wchar_t c)
{
    if (c >= L'A' && c <= L'Z')
        return c - L'A';
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 26;
    if (c >= L'0' && c <= L'9')
        return c - L'0' + 52;
    if (c == L'+')
        return 62;
    if (c == L'/')
        return 63;
    return -1;
}

// Wipes the decoded key once the MAC holds its own copy.
struct KeyBytes {
    std::vector<unsigned char> bytes;
    KeyBytes() = default;
    // Not copyable, so that no second copy of the key is made by accident.
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    ~KeyBytes() { Util::WipeSecret(bytes.data(), bytes.size()); }
};

} // namespace

// Collects 6 bits per character and writes three bytes for each four characters. A failure leaves
// the groups decoded so far in out, so the return code must be looked at before the bytes.
int DecodeKeyBase64(std::wstring_view text, std::vector<unsigned char>& out)
{
    out.clear();
    uint32_t group = 0;
    int count = 0;
    for (wchar_t c : text) {
        if (c == L'\t' || c == L'\n' || c == L'\r' || c == L' ')
            continue;
        if (c == L'=')
            break;
        const int value = Base64Value(c);
        if (value < 0)
            return kKeyDecodeBadCharacter;
        group = (group << 6) | uint32_t(value);
        if (++count == 4) {
            // Tested before the three bytes are added, so out does not grow past the limit. As
            // 4096 is 1365 * 3 + 1, the 1365 full groups that fit leave room for one tail byte.
            if (out.size() + 3 > kKeyDecodeLimit)
                return kKeyDecodeTooLong;
            out.push_back(static_cast<unsigned char>(group >> 16));
            out.push_back(static_cast<unsigned char>(group >> 8));
            out.push_back(static_cast<unsigned char>(group));
            group = 0;
            count = 0;
        }
    }
    // A trailing group of one or two characters gives one byte, of three two bytes.
    const size_t tail = count == 0 ? 0 : count == 3 ? 2 : 1;
    if (out.size() + tail > kKeyDecodeLimit)
        return kKeyDecodeTooLong;
    if (count == 1) {
        out.push_back(static_cast<unsigned char>(group << 2));
    } else if (count == 2) {
        // Two characters hold 12 bits, of which the upper 8 count: "TQ" gives 19 * 64 + 16 = 1232,
        // and 1232 >> 4 is 77.
        out.push_back(static_cast<unsigned char>(group >> 4));
    } else if (count == 3) {
        // Three characters hold 18 bits, of which the last 2 are dropped: "TWE" gives 79236, hence
        // the bytes 77 and 97.
        out.push_back(static_cast<unsigned char>(group >> 10));
        out.push_back(static_cast<unsigned char>(group >> 2));
    }
    return 0;
}

CryptoState MakeCryptoState(int32_t kind, const std::wstring_view* keyBase64)
{
    CryptoState state;
    state.kind = kind;
    // Stands for a kind that neither branch below knows, so provider is not null in the state
    // returned.
    state.provider = std::make_shared<null_hash_provider_impl>();
    KeyBytes key;
    if (keyBase64) {
        // A given key is decoded for any kind, so a malformed one is refused even where the kind
        // does not use it.
        const int code = DecodeKeyBase64(*keyBase64, key.bytes);
        if (code != 0)
            throw Util::BaseException(
                L"Crypto object constructor failed to decode keystring from base64, utilerr code %d.", code);
    }
    if (kind == kCryptoKindHmacSha256) {
        // Catches a missing key as well as one that decodes to nothing, such as blanks alone or a
        // lone "=".
        if (key.bytes.empty())
            throw Util::BaseException(L"A base64-encoded key is required as the second parameter to the constructor "
                                      L"for HMAC256 crypto hashing.");
        state.provider = std::make_shared<hmac_sha256_hash_provider_impl>(key.bytes.data(), key.bytes.size());
    } else if (kind == kCryptoKindMd5) {
        state.provider = std::make_shared<md5_hash_provider_impl>();
    }
    return state;
}

void IngestCryptoText(CryptoState& state, std::wstring_view text, int32_t encoding)
{
    std::string bytes;
    if (encoding == kCryptoEncodingUtf8 || encoding == kCryptoEncodingAscii) {
        bytes = CuWideToUtf8String(text);
    } else if (encoding == kCryptoEncodingUni16) {
        bytes = CuUtf16ToBytes(CuWideToUtf16(text));
    } else {
        // Reached for kCryptoEncodingUni32 too; nothing has been hashed by then, so the digest is
        // as it was before the call.
        throw Util::BaseException(L"Unknown encoding type specified (%d)", encoding);
    }
    state.provider->hash_data(bytes.data(), bytes.size());
}

std::wstring CryptoResult(CryptoState& state)
{
    // Kinds 0 and 1 need their digest closed before it can be read; a kind of 2 or above holds the
    // null provider and is asked for its text directly.
    if (state.kind < 2)
        state.provider->finish();
    return state.provider->result_as_text();
}

namespace {

CryptoState* StateOf(jseContext cx) { return ObjectData::Get<CryptoState>(cx, jseGetCurrentThisVariable(cx)); }

// The hash service's integer failures reach the script with their code.
template <class Body>
jseVariable CryptoBody(jseContext cx, Body&& body) noexcept
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        try {
            return body();
        } catch (ErrorCode code) {
            ReportScriptError(cx, L"Low-level crypto failed with error code %d", static_cast<int>(code));
            return nullptr;
        }
    });
}

void FinalizeCrypto(jseContext, jseVariable object);

const jseObjectCallbacks kCryptoCallbacks = {nullptr, nullptr, nullptr, nullptr, FinalizeCrypto, nullptr, {}};

void FinalizeCrypto(jseContext cx, jseVariable object)
{
    // Takes the state away from the object, so it is freed when this function ends, whatever
    // finish does.
    std::unique_ptr<CryptoState> state = ObjectData::Release<CryptoState>(cx, object);
    if (!state)
        return;
    // The engine calls this while it disposes of the object and no script is there to hear of a
    // failure, so the code is dropped.
    Util::GuardErrorCode([&] {
        state->provider->finish();
        return kErrNone;
    });
}

jseVariable CryptoConstruct(jseContext cx, unsigned argc, jseVariable* argv)
{
    return CryptoBody(cx, [&]() -> jseVariable {
        const int32_t kind = jseGetInt32Datum(cx, argv[0], nullptr);
        std::wstring key;
        if (argc > 1) {
            size_t length = 0;
            const wchar_t* text = jseGetStringDatum(cx, argv[1], nullptr, &length);
            key.assign(text, length);
        }
        const std::wstring_view keyView(key);
        jseVariable self = jseGetCurrentThisVariable(cx);
        // Built completely before Attach: when the kind or key is refused, the object gets no
        // state and its methods find null.
        auto state = std::make_unique<CryptoState>(MakeCryptoState(kind, argc > 1 ? &keyView : nullptr));
        ObjectData::Attach(cx, self, std::move(state), &kCryptoCallbacks);
        return nullptr;
    });
}

jseVariable CryptoIngestString(jseContext cx, unsigned argc, jseVariable* argv)
{
    return CryptoBody(cx, [&]() -> jseVariable {
        CryptoState* state = StateOf(cx);
        if (!state)
            return nullptr;
        size_t length = 0;
        const wchar_t* text = jseGetStringDatum(cx, argv[0], nullptr, &length);
        // Copied before the second argument is read, so the hashed text does not depend on how
        // long the engine keeps its pointer valid.
        const std::wstring copy(text, length);
        const int32_t encoding = argc > 1 ? jseGetInt32Datum(cx, argv[1], nullptr) : kCryptoEncodingUtf8;
        IngestCryptoText(*state, copy, encoding);
        return nullptr;
    });
}

jseVariable CryptoGetResultAsString(jseContext cx, unsigned, jseVariable*)
{
    return CryptoBody(cx, [&]() -> jseVariable {
        CryptoState* state = StateOf(cx);
        if (!state)
            return nullptr;
        const std::wstring result = CryptoResult(*state);
        jseVariable out = jseCreateVariable(cx, jseTypeString);
        jsePutString(cx, out, result.c_str());
        return out;
    });
}

jseVariable CryptoRelease(jseContext cx, unsigned, jseVariable*)
{
    return CryptoBody(cx, [&]() -> jseVariable {
        if (CryptoState* state = StateOf(cx))
            state->provider->finish();
        return nullptr;
    });
}

// The constant rows of the table take addresses, so the integer constants need these objects of
// type double with static lifetime.
const double kHmacSha256Value = kCryptoKindHmacSha256;
const double kMd5Value = kCryptoKindMd5;
const double kUtf8Value = kCryptoEncodingUtf8;
const double kAsciiValue = kCryptoEncodingAscii;
const double kUni16Value = kCryptoEncodingUni16;
const double kUni32Value = kCryptoEncodingUni32;

// clang-format off
const jseFunctionDescription kCryptoTable[] = {
    ScriptClassRow(L"Crypto",             CryptoConstruct,         1, 2),
    ScriptMethodRow(L"ingestString",      CryptoIngestString,      1, 2),
    ScriptMethodRow(L"getResultAsString", CryptoGetResultAsString, 0, 0),
    ScriptMethodRow(L"release",           CryptoRelease,           0, 0),
    ScriptConstantRow(L"kHMACSHA256",     &kHmacSha256Value),
    ScriptConstantRow(L"kMD5",            &kMd5Value),
    ScriptConstantRow(L"kUTF8",           &kUtf8Value),
    ScriptConstantRow(L"kASCII",          &kAsciiValue),
    ScriptConstantRow(L"kUNI16",          &kUni16Value),
    ScriptConstantRow(L"kUNI32",          &kUni32Value),
    kScriptTableEnd,
};
// clang-format on

int AddCryptoLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kCryptoTable, context);
}

} // namespace

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this translation unit.
const ScriptLibraryDescriptor kCryptoLibrary = {24, 1, 0, L"Crypto", AddCryptoLibrary};
