// The names of the messages and entries between the server and its workers.
#pragma once

// Request connection.
inline constexpr const wchar_t* kMsgMediaHandler = L"MediaHandler";
inline constexpr const wchar_t* kMsgInitExecutor = L"InitExecutor";
inline constexpr const wchar_t* kMsgGetRequest = L"GetRequest";
inline constexpr const wchar_t* kMsgReply = L"reply";
inline constexpr const wchar_t* kMsgStop = L"Stop";

// Status connection.
inline constexpr const wchar_t* kMsgMediaHandlerStatus = L"MediaHandlerStatus";
inline constexpr const wchar_t* kMsgJobStatus = L"jobstatus";
inline constexpr const wchar_t* kMsgScriptTimer = L"scripttimer";

inline constexpr const wchar_t* kKeyProperties = L"Properties";
inline constexpr const wchar_t* kKeyProcessId = L"ProcessId";
inline constexpr const wchar_t* kKeyPriority = L"Priority";
inline constexpr const wchar_t* kKeyNoRestart = L"NoRestart";
// The launch token (or a slave host's shared secret), in "InitExecutor" and in
// "MediaHandlerStatus".
inline constexpr const wchar_t* kKeyWorkerToken = L"WorkerToken";
inline constexpr const wchar_t* kKeyParentProcessId = L"ParentProcessId";
inline constexpr const wchar_t* kKeyEmailLogger = L"EmailLogger";

inline constexpr const wchar_t* kKeyReqId = L"ReqId";
inline constexpr const wchar_t* kKeyBatchIdParam = L"BatchIdParam";
inline constexpr const wchar_t* kKeyBatchTemp = L"BatchTemp";
inline constexpr const wchar_t* kKeySerializeResp = L"SerializeResp";
inline constexpr const wchar_t* kKeyRequest = L"Request";
inline constexpr const wchar_t* kKeyResponseError = L"ResponseError";
inline constexpr const wchar_t* kKeyResponse = L"Response";
