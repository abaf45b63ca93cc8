// The batch commands of the message protocol (StartBatch, BatchErrorJob, BatchJob,
// EndBatch, BatchInfo, BatchStatus, ForgetBatch, BatchesExecuting, BatchAbort) and the
// builder that turns a job message into a queued batch request.
#pragma once

#include "pixmill/server/CommandDispatch.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QueueElem;
class ManualResetEvent;

void RegisterBatchCommands();

// batch: "BatchIdParam" (C rules); job: when given, the batch's next job number (else
// the request is an error job, number 0). connection: the client the element answers,
// owned by it when takeSocket (an ordinary connection, handed over).
std::unique_ptr<QueueElem> BuildBatchJob(DispatchContext& context, uint32_t& batch, uint32_t* job,
                                         ManualResetEvent* event, Util::BufferedSocket* connection, bool takeSocket);

// The batches a "BatchIdParam" of the XML status listing names: a list of numbers, or
// "a", "i", "ai", "ia" with the host and user filters. Throws "Invalid batch id string it
// status request." for anything else.
std::vector<uint32_t> BatchesForXmlStatus(const std::wstring& selector, const std::wstring& host,
                                          const std::wstring& user);
// The XML listing of the numbers as UTF-16LE bytes.
std::string BatchXmlStatus(const std::vector<uint32_t>& numbers);

int HandleStartBatch(DispatchContext& context);
int HandleBatchErrorJob(DispatchContext& context);
int HandleBatchJob(DispatchContext& context);
int HandleEndBatch(DispatchContext& context);
int HandleBatchInfo(DispatchContext& context);
int HandleBatchStatus(DispatchContext& context);
int HandleForgetBatch(DispatchContext& context);
int HandleBatchesExecuting(DispatchContext& context);
int HandleBatchAbort(DispatchContext& context);
