// Shared access signatures of Vazud Blob Storage, service version 2016-05-31: the texts the
// Vazud script class hands out. Nothing here goes to the network.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vazud {

constexpr const wchar_t* kSasVersion = L"2016-05-31";

// The storage account as the settings give it.
struct Account {
    std::wstring protocol; // URL scheme, also the signed protocol
    std::wstring name;
    std::wstring key; // Base64
    std::wstring suffix;
};

enum class SasKind { Account, Service };

// "protocol://name.blob.suffix".
std::wstring EndPoint(const Account& account);

// now + seconds in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::wstring ExpiryText(std::time_t now, int32_t seconds);

std::wstring AccountStringToSign(const Account& account, std::wstring_view permissions, std::wstring_view expiry);
std::wstring ServiceStringToSign(const Account& account, std::wstring_view path, std::wstring_view permissions,
                                 std::wstring_view expiry);

// The Base64 HMAC-SHA256 of the text (UTF-8) under the decoded account key. Throws
// oxsdk::ScriptFailure with the key-decoding or the HMAC message.
std::wstring Sign(const std::wstring& keyBase64, std::wstring_view stringToSign);

// The query ("?sv=..."), and with a path the blob's URL before it. Throws
// oxsdk::ScriptFailure as Sign does.
std::wstring BuildSas(const Account& account, const std::wstring* path, int32_t seconds, std::wstring_view permissions,
                      SasKind kind, std::time_t now);

} // namespace vazud
