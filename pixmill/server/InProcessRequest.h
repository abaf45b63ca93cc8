// A request URL run once in the calling process, without server or workers: the road of
// ProcessVRL (renderhost -u) and of the embedding API's request export.
#pragma once

#include <cstddef>
#include <string>

// Parses the URL, runs it (an existing shared result answers when useCache allows,
// otherwise the script runs here) and copies the response's result path and error text
// out. 0 for a result, kRequestFailed (0xFFFF) for an error response or a failure, whose
// text is in errorText and logged as "Process VRL failed because %ls". Never raises.
// The first call starts the pipeline and the script libraries when the process's start
// did not.
int ExecuteVRLInProcess(const wchar_t* url, std::wstring& resultPath, std::wstring& errorText, bool useCache);

// Copies text into a caller's buffer of length characters: at most length - 1 of them,
// always terminated; nothing for a null buffer or a length of 0.
void CopyToBuffer(const std::wstring& text, wchar_t* buffer, size_t length);
