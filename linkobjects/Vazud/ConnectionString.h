// What the Vazud extension reads from its settings: the storage account's connection string
// (key=value pairs joined by ";") and the account key inside it, in Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vazud {

using Setting = std::pair<std::wstring, std::wstring>;

// Tokens are runs between ";" and "=" (delimiters in a row count as one); they alternate
// key, value. A key without a value ends the split, so a key's trailing "=" padding drops.
std::vector<Setting> SplitConnectionString(std::wstring_view text);

// Account key decoding: results.
constexpr int kKeyBadCharacter = -1;
constexpr int kKeyTooLong = -2;
constexpr size_t kKeyLimit = 128;

// Lenient Base64: tab, line feed, carriage return and blank are skipped; "=" ends the key;
// any other character outside the alphabet is kKeyBadCharacter; more than kKeyLimit bytes
// kKeyTooLong. A last group of one to three characters gives one or two bytes. 0 on success.
int DecodeAccountKey(std::wstring_view text, std::vector<uint8_t>& out);

} // namespace vazud
