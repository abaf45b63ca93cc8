// Values of keys that may hold secrets never reach a log or a message in the clear.
#pragma once

namespace Props {

// True when the key's last dotted segment contains "password", "secret", "token",
// "credential", "key" or "connectionstring" (which holds an account key), in any case.
bool IsSecretKey(const wchar_t* key);

// The value itself, or a fixed mask when the key is secret.
const wchar_t* ShownValue(const wchar_t* key, const wchar_t* value);

} // namespace Props
