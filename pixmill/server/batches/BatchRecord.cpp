/*
 * Holds the state of one batch: a table of job states indexed by job number, the jobs' texts,
 * counters, and two queues of parked elements. SubmitJob pushes an element to the request queue,
 * or parks it until the earlier jobs are done (m_pending) or until a holding job has completed
 * (m_waiting). Each CompleteJob updates the table and calls Advance, which releases parked jobs
 * that have become ready and tells the caller when the batch is finished. End and Abort go through
 * Advance as well. Snapshot copies the state into a BatchStatusRecord, which the rest of the code
 * packs, stores in the batch's folder and reads back with checks.
 */
#include "pixmill/server/batches/BatchRecord.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/stream/BlobReader.h"
#include "pixmill/foundation/stream/Stream.h"
#include "pixmill/foundation/vfs/PiffFile.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/Response.h"
#include "pixmill/server/requests/QueueElem.h"
#include "pixmill/server/requests/Request.h"
#include "pixmill/server/requests/RequestQueue.h"
#include "pixmill/server/requests/VRL.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cwchar>

namespace {

// Largest job text blob in bytes, and also the largest value that two bytes hold. MakeJobTextBlob
// relies on this when it writes the total length with a single Put16.
constexpr size_t kMaxBlob = 0xffff;

using Hold = std::lock_guard<std::recursive_mutex>;

uint64_t Now() { return static_cast<uint64_t>(time(nullptr)); }

unsigned long Seq(const QueueElem& element) { return element.GetSequenceNumber(); }

// Writes high byte first and overwrites in place, so both bytes must already exist. Numbers inside
// a blob are big-endian, unlike the little-endian fields of the status around it.
void Put16(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}

// The longest prefix of utf8 of at most limit bytes that ends on a character boundary.
size_t CutAtCharacter(const std::string& utf8, size_t limit)
{
    if (utf8.size() <= limit)
        return utf8.size();
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
    // on a first byte. For a two-byte character and a limit of 1, byte 1 is a continuation and the
    // cut becomes 0.
    size_t cut = limit;
    while (cut > 0 && (static_cast<uint8_t>(utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// An absent blob is stored as a length of 0 with no bytes after it, which ReadBlob turns back into
// null.
void WriteBlob(Util::Stream& out, const JobBlob& blob)
{
    const uint64_t length = blob && blob->size() >= 4 ? blob->size() : 0;
    Util::WriteLittleEndian(out, length, 8);
    if (length)
        out.Write(blob->data(), length);
}

// A stored blob is outside data: its length must be sane, match its own length field,
// and every entry must lie inside it.
JobBlob ReadBlob(Util::BlobReader& in)
{
    const uint64_t length = in.ReadLittleEndian(8);
    if (length == 0)
        return nullptr;
    // Six bytes are the least a blob can have: four of length and two of entry count. The upper
    // limit is tested before the allocation, so a damaged length cannot ask for huge memory.
    if (length < 6 || length > kMaxBlob)
        throw Util::BaseException(L"Batch status holds a job text blob of %llu bytes.",
                                  static_cast<unsigned long long>(length));
    auto blob = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(length));
    in.ReadExact(blob->data(), blob->size());
    const uint8_t* b = blob->data();
    const uint64_t field = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    if (field != length)
        throw Util::BaseException(L"Batch status job text blob length disagrees with its field.");
    // Entries start behind the six-byte head, each a two-byte length followed by that many bytes
    // of text. The walk only checks the bounds and keeps the blob as it is.
    size_t at = 6;
    const size_t count = (size_t{b[4]} << 8) | b[5];
    for (size_t i = 0; i < count; ++i) {
        if (at + 2 > blob->size())
            throw Util::BaseException(L"Batch status job text blob entry passes its end.");
        const size_t bytes = (size_t{b[at]} << 8) | b[at + 1];
        at += 2;
        // Comparing with what is left, not with a sum, is sound because the test above ensures
        // that at does not pass the end.
        if (bytes > blob->size() - at)
            throw Util::BaseException(L"Batch status job text blob entry passes its end.");
        at += bytes;
    }
    return blob;
}

// Error jobs of every batch run one at a time.
std::mutex gErrorJobMutex;

// A part the failed URL does not have adds no parameter, so the error script can tell it from an
// empty one.
void AddPartParam(Util::VRL& url, const Util::VRL& failed, const wchar_t* part, const wchar_t* name)
{
    if (const wchar_t* value = failed.GetPart(part))
        url.SetParam(name, value);
}

// The error job's own URL with the failed job's parameters, URL parts, uploads and
// error added, so its script can tell what failed and why.
std::unique_ptr<Util::VRL> ErrorJobUrl(const Request& errorJob, QueueElem& failed, const std::wstring& batchName)
{
    // The URL is built afresh from the error job's own address on each call, so nothing from an
    // earlier failure carries over. The prefixes keep the failed job's parameters from replacing
    // the error job's own.
    const wchar_t* own = errorJob.requestUrl ? errorJob.requestUrl->GetPart(L"url") : nullptr;
    auto url = std::make_unique<Util::VRL>(own ? own : L"");
    const Request* request = failed.GetRequest();
    if (request && request->requestUrl) {
        const Util::VRL& failedUrl = *request->requestUrl;
        for (const auto& [name, value] : failedUrl.Parameters())
            url->SetParam(L"ScriptParam_" + name, value);
        AddPartParam(*url, failedUrl, L"script", L"ScriptInfo_script");
        AddPartParam(*url, failedUrl, L"query", L"ScriptInfo_query");
        AddPartParam(*url, failedUrl, L"relUrl", L"ScriptInfo_url");
        AddPartParam(*url, failedUrl, L"headers", L"ScriptInfo_headers");
    }
    // A failed element without a request still passes on its error text and the batch name, but no
    // uploads and no job or batch number.
    if (request) {
        std::vector<std::wstring> names;
        request->GetFileParamNames(names);
        for (const std::wstring& name : names)
            if (const wchar_t* path = request->GetFileParamPath(name.c_str()))
                url->SetParam(L"FileParam_" + name, path);
        url->SetParam(L"Error_JobId", std::to_wstring(static_cast<uint32_t>(request->jobNumber)));
        url->SetParam(L"Error_BatchId", std::to_wstring(request->batchNumber));
    }
    url->SetParam(L"Error_Message", failed.GetResponse().errorText);
    url->SetParam(L"Error_BatchName", batchName);
    return url;
}

// Compares contents, not pointers. A missing blob equals only another missing one, not a blob
// without entries.
bool SameBlob(const JobBlob& a, const JobBlob& b)
{
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

} // namespace

// Packs one text per job into a blob, from job 1 upwards. Jobs in another state get an empty
// entry, so an entry's position gives its job number. Two jobs of which only the second is
// included, with the text "ab", give 12 bytes: 00 00 00 0C, 00 02, 00 00, 00 02, 'a', 'b'.
std::vector<uint8_t> MakeJobTextBlob(const std::vector<int32_t>& table, const std::vector<std::wstring>& texts,
                                     int32_t include)
{
    // Slot 0 of the table is no job, hence size minus one. The cap lets the two-byte lengths alone
    // fit: (65535 - 6) / 2 is 32764 entries, which leaves 1 byte for text. With 10 jobs, 65509
    // bytes are left.
    const size_t entries = std::min<size_t>(table.empty() ? 0 : table.size() - 1, (kMaxBlob - 6) / 2);
    // What the counts leave for texts: later texts are cut (or left out) once it is spent.
    size_t room = kMaxBlob - 6 - 2 * entries;
    std::vector<uint8_t> out(6);
    Put16(out, 4, static_cast<uint32_t>(entries));
    for (size_t job = 1; job <= entries; ++job) {
        std::string utf8;
        // The text list may be shorter than the table, so its bound is tested separately.
        if (table[job] == include && job < texts.size() && !texts[job].empty())
            utf8 = CuWideToUtf8String(texts[job]);
        // Room never exceeds 65529, so the length fits the two bytes written below.
        const size_t take = CutAtCharacter(utf8, room);
        room -= take;
        out.push_back(static_cast<uint8_t>(take >> 8));
        out.push_back(static_cast<uint8_t>(take));
        out.insert(out.end(), utf8.begin(), utf8.begin() + static_cast<std::ptrdiff_t>(take));
    }
    // Only the low half of the four-byte length is written. The upper half stays at the zero the
    // vector was created with, as the total cannot pass 65535.
    Put16(out, 2, static_cast<uint32_t>(out.size()));
    return out;
}

// The order and widths here are the file format and must change together with Read. The valid flag
// is not stored, because a record that was read to its end is valid by that fact.
void BatchStatusRecord::Write(Util::Stream& out) const
{
    Util::WriteLittleEndian(out, jobsSubmitted, 4);
    Util::WriteLittleEndian(out, jobsSucceeded, 4);
    Util::WriteLittleEndian(out, jobsErrored, 4);
    Util::WriteLittleEndian(out, startTime, 8);
    Util::WriteLittleEndian(out, endTime, 8);
    out.WriteString(name);
    out.WriteString(info);
    Util::WriteLittleEndian(out, state, 4);
    out.WriteString(jobList);
    WriteBlob(out, jobErrors);
    WriteBlob(out, jobExecuting);
}

// Fills the fields in place, so an exception halfway leaves a mixture of old and new values.
// ReadBatchStatusFile resets the record in that case.
void BatchStatusRecord::Read(Util::Stream& stream)
{
    Util::BlobReader in(stream, L"Batch status");
    jobsSubmitted = static_cast<uint32_t>(in.ReadLittleEndian(4));
    jobsSucceeded = static_cast<uint32_t>(in.ReadLittleEndian(4));
    jobsErrored = static_cast<uint32_t>(in.ReadLittleEndian(4));
    startTime = in.ReadLittleEndian(8);
    endTime = in.ReadLittleEndian(8);
    name = in.ReadText();
    info = in.ReadText();
    state = static_cast<uint32_t>(in.ReadLittleEndian(4));
    jobList = in.ReadText();
    jobErrors = ReadBlob(in);
    jobExecuting = ReadBlob(in);
    // Set last, so that a record whose reading failed is not marked valid by it.
    valid = true;
}

bool BatchStatusRecord::operator==(const BatchStatusRecord& o) const
{
    return jobsSubmitted == o.jobsSubmitted && jobsSucceeded == o.jobsSucceeded && jobsErrored == o.jobsErrored &&
           startTime == o.startTime && endTime == o.endTime && name == o.name && info == o.info && state == o.state &&
           valid == o.valid && jobList == o.jobList && SameBlob(jobErrors, o.jobErrors) &&
           SameBlob(jobExecuting, o.jobExecuting);
}

// The file lies inside the batch's temporary folder. A retired batch must therefore keep that
// folder for as long as its status may be queried.
std::wstring BatchStatusFilePath(uint32_t number) { return BatchTempFolderOf(number) + L"/_Status"; }

// Resets the output first, so a false result comes with a default record. A missing file is an
// ordinary answer and is not logged; an unreadable or damaged one is logged as a warning.
bool ReadBatchStatusFile(uint32_t number, BatchStatusRecord& out)
{
    out = BatchStatusRecord();
    const std::wstring path = BatchStatusFilePath(number);
    try {
        if (!VirtualFileSystem::exists(path.c_str()))
            return false;
        PiffFile file(path.c_str(), L"r", Util::TypeBinary);
        out.Read(file);
        return true;
    } catch (const Util::BaseException& e) {
        Log::Warning(L"Read of batch completion status failed for id %u: %ls", number, e.GetMessageText());
        out = BatchStatusRecord();
        return false;
    }
}

// The process id in the temporary name keeps two processes apart. Within one process two writers
// for the same batch would share the name; GetStatus calls this under the manager's mutex, so its
// writes do not overlap.
bool WriteBatchStatusFile(uint32_t number, const BatchStatusRecord& record)
{
    const std::wstring path = BatchStatusFilePath(number);
    // A reader never sees half a status: the file appears whole or not at all.
    const std::wstring temporary = path + L".tmp" + std::to_wstring(static_cast<long>(getpid()));
    try {
        VirtualFileSystem::makeParentDirs(path.c_str());
        {
            // The inner scope closes the file before the rename, so that buffered data is not
            // still on its way when the file appears under its final name.
            PiffFile file(temporary.c_str(), L"w", Util::TypeBinary);
            record.Write(file);
        }
        if (VirtualFileSystem::isDirectory(path.c_str()))
            throw Util::BaseException(L"\"%ls\" is a folder.", path.c_str());
        if (const int32_t code = VirtualFileSystem::rename(temporary.c_str(), path.c_str()); code != 0)
            throw Util::BaseException(L"Renaming the status into place failed (%d).", static_cast<int>(code));
        return true;
    } catch (const Util::BaseException& e) {
        // Clears away the partial file. The caller sees only false and keeps its copy in memory.
        VirtualFileSystem::remove(temporary.c_str());
        Log::Error(L"Write of batch completion status failed for id %u: %ls", number, e.GetMessageText());
        return false;
    }
}

// ---- BatchRecord ------------------------------------------------------------------------

BatchRecord::BatchRecord(uint32_t number, const Util::MessageSink* message, bool keepTemp) : m_number(number)
{
    if (message) {
        if (const Util::MessageEntry* name = message->GetEntry(L"BatchNameParam"); name && name->IsText())
            m_name = name->GetText();
        // Base 0 accepts decimal, octal and 0x forms. "1" and "0x1" turn tracking on; "0" and text
        // that does not begin with a number leave it off.
        if (const Util::MessageEntry* track = message->GetEntry(L"BatchTrackCompleted"); track && track->IsText())
            m_trackCompleted = std::wcstol(track->GetText().c_str(), nullptr, 0) != 0;
    }
    // Asking to keep the temporary folder also makes the batch track completion, so the manager
    // retains it when it finishes.
    if (!m_trackCompleted)
        m_trackCompleted = keepTemp;
    m_start = m_lastActivity = Now();
    // The folder exists from construction on, even for a batch that never gets a job.
    m_tempFolder = BatchTempFolderOf(number);
    VirtualFileSystem::makePrivateDirs(m_tempFolder.c_str());
}

BatchRecord::~BatchRecord()
{
    // The parked elements go without reporting to a manager that is tearing this down.
    for (auto* queue : {&m_waiting, &m_pending})
        for (QueuedJob& job : *queue)
            job.element->DetachFromBatch();
    m_waiting.clear();
    m_pending.clear();
    m_errorJob.reset();
    // The folder goes with the record unless KeepTempFolder was called, as the manager does for a
    // retained batch or a duplicate number.
    if (!m_tempFolder.empty() && !m_keepTemp)
        VirtualFileSystem::removeDir(m_tempFolder.c_str(), true);
}

// Returns the current value and then steps on, with INT32_MAX followed by 0. The counter has its
// own mutex, so numbering does not wait for a batch that is busy advancing.
uint32_t BatchRecord::NextJobNumber()
{
    Hold hold(m_jobNumberMutex);
    const uint32_t number = m_nextJob;
    m_nextJob = m_nextJob >= static_cast<uint32_t>(INT32_MAX) ? 0 : m_nextJob + 1;
    return number;
}

void BatchRecord::SetNextJobNumber(uint32_t next)
{
    Hold hold(m_jobNumberMutex);
    m_nextJob = next;
}

void BatchRecord::Touch()
{
    Hold hold(m_mutex);
    m_lastActivity = Now();
}

uint64_t BatchRecord::LastActivity()
{
    Hold hold(m_mutex);
    return m_lastActivity;
}

bool BatchRecord::TracksCompleted()
{
    Hold hold(m_mutex);
    return m_trackCompleted;
}

void BatchRecord::StopTracking()
{
    Hold hold(m_mutex);
    m_trackCompleted = false;
}

void BatchRecord::SetInfo(const std::wstring& info)
{
    Hold hold(m_mutex);
    m_lastActivity = Now();
    m_info = info;
}

uint32_t BatchRecord::State()
{
    Hold hold(m_mutex);
    return m_state;
}

void BatchRecord::SetState(uint32_t state)
{
    Hold hold(m_mutex);
    m_state = state;
}

// A job beyond the table is ignored. While the job runs, its text appears in Snapshot's executing
// blob; CompleteJob later replaces it with the final text.
void BatchRecord::SetJobText(uint32_t job, const std::wstring& text)
{
    Hold hold(m_mutex);
    if (job < m_texts.size())
        m_texts[job] = text;
}

// Makes both lists reach the job number, so that job 3 on empty lists gives slots 0 to 3. Numbers
// skipped on the way are marked JobUnseen. The two grow together, which lets CompleteJob index the
// texts after testing only the table.
void BatchRecord::GrowTables(uint32_t job)
{
    if (m_table.size() <= job)
        m_table.resize(static_cast<size_t>(job) + 1, JobUnseen);
    if (m_texts.size() < static_cast<size_t>(job) + 1)
        m_texts.resize(static_cast<size_t>(job) + 1);
}

// Moves m_donePrefix up to just before the next job still marked JobSubmitted, or to the last slot
// when there is none. Errored jobs count as done: with 1 succeeded, 2 errored and 3 submitted, the
// prefix is 2. The walk resumes at the old value, so earlier jobs are not looked at again.
void BatchRecord::RecomputeDonePrefix()
{
    size_t at = static_cast<size_t>(m_donePrefix) + 1;
    while (at < m_table.size() && m_table[at] != JobSubmitted)
        ++at;
    m_donePrefix = at < m_table.size() ? static_cast<uint32_t>(at - 1)
                                       : static_cast<uint32_t>(m_table.empty() ? 0 : m_table.size() - 1);
}

void BatchRecord::Run(std::unique_ptr<QueueElem> element)
{
    if (!element->GetRequest()) {
        Log::Error(L"No request for QueueElem.");
        element->DetachFromBatch();
        return;
    }
    Log::Debug(L"JQ: (%lu)Pushing request onto request queue", Seq(*element));
    // A queue that is gone drops the element, which answers its client and reports its
    // end on this thread (the mutexes are re-entrant).
    RequestQueue::Push(std::move(element));
}

// Takes ownership of the element and runs it, parks it, or hands it to drop. The caller must let
// drop go only after the locks are released. Dropped elements are cancelled and detached, so they
// answer their client but are not counted in the batch.
void BatchRecord::SubmitJob(uint32_t job, std::unique_ptr<QueueElem> element, bool holdSubsequent, bool waitPrevious,
                            ElementList& drop)
{
    Hold hold(m_mutex);
    // After an abort a late job is cancelled without an exception, as a client may well still be
    // sending when the batch is aborted. On an ended batch the same call is an error and throws.
    if (m_state == BatchAborted || m_state == BatchAbortedFinished) {
        element->GetResponse().SetError(L"%ls", L"Request cancelled.");
        element->Cancel(L"Request cancelled.");
        element->DetachFromBatch();
        drop.push_back(std::move(element));
        return;
    }
    m_lastActivity = Now();
    if (m_state != BatchOpen && m_state != BatchBlocked) {
        element->Cancel(L"Batch job submitted on closed batch.");
        element->DetachFromBatch();
        drop.push_back(std::move(element));
        throw Util::BaseException(L"Batch job submitted on closed batch.");
    }
    GrowTables(job);
    Log::Debug(L"BM: (%u)Got job %u.", element->GetSequenceNumber(), job);
    // Must precede RecomputeDonePrefix, which would otherwise not see this job as outstanding.
    m_table[job] = JobSubmitted;
    bool runNow = true;
    if (waitPrevious) {
        RecomputeDonePrefix();
        // Job 5 with a prefix of 3 is parked with key 4 and leaves once the prefix reaches 4. The
        // test for job > 0 keeps job - 1 from wrapping round to a huge number.
        if (job > 0 && job - 1 > m_donePrefix) {
            Log::Debug(L"BM: (%u)Pushing job %u onto pending queue.", element->GetSequenceNumber(), job);
            m_pending.push_back({std::move(element), job - 1});
            runNow = false;
        }
    }
    // An earlier job submitted with holdSubsequent keeps later ones back. Once its table entry is
    // above 0 the hold is cleared, otherwise the job is parked under that job's number.
    if (runNow && m_holdJob != 0) {
        if (m_holdJob < m_table.size() && m_table[m_holdJob] > 0) {
            m_holdJob = 0;
        } else {
            Log::Debug(L"BM: (%u)Pushing job %u onto waiting queue.", element->GetSequenceNumber(), job);
            m_waiting.push_back({std::move(element), m_holdJob});
            runNow = false;
        }
    }
    // Set after the test above, so that a holding job does not wait for itself. It governs the
    // jobs submitted from now on.
    if (holdSubsequent)
        m_holdJob = job;
    // Counted before Run, because a push that fails may report the job's end on this thread, and
    // that report compares completed with submitted jobs.
    ++m_submitted;
    if (runNow) {
        Log::Debug(L"BM: (%u)Pushing job %u onto execution queue.", element->GetSequenceNumber(), job);
        Run(std::move(element));
    }
}

// The one place where a batch becomes finished; callers hold m_mutex. True tells the manager to
// retire the batch, false that jobs are outstanding or that it is still open. Jobs released here
// are running, not done, so releasing them also gives false.
bool BatchRecord::Advance()
{
    switch (m_state) {
    case BatchAborted:
        // The parked jobs were already counted by Abort, so this waits only for those that were
        // running.
        if (m_completed >= m_submitted) {
            m_state = BatchAbortedFinished;
            m_end = Now();
            return true;
        }
        return false;
    case BatchFinished:
    case BatchAbortedFinished:
        return true;
    default:
        break;
    }
    // Ready jobs are pushed once the walks are over: a push that finds no queue drops the
    // element, whose end report comes back into this batch on this thread.
    std::vector<std::unique_ptr<QueueElem>> ready;
    // The destructor pushes the ready jobs on whichever return is taken. It is declared after the
    // vector and so runs before the vector is destroyed, at a point where no iterator into the
    // queues is in use.
    struct PushReady {
        BatchRecord& batch;
        std::vector<std::unique_ptr<QueueElem>>& ready;
        ~PushReady()
        {
            for (auto& element : ready)
                batch.Run(std::move(element));
        }
    } pushReady{*this, ready};
    const bool waitingWasEmpty = m_waiting.empty();
    if (!m_pending.empty()) {
        // Jobs parked behind earlier ones leave as soon as the prefix covers their key. Several
        // can leave in one pass, since the prefix may have moved over more than one job.
        RecomputeDonePrefix();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->key > m_donePrefix) {
                ++it;
                continue;
            }
            std::unique_ptr<QueueElem> element = std::move(it->element);
            it = m_pending.erase(it);
            Log::Debug(L"BM: (%u)Adding pending job %u to execution queue", element->GetSequenceNumber(),
                       element->GetRequest() ? static_cast<uint32_t>(element->GetRequest()->jobNumber) : 0u);
            ready.push_back(std::move(element));
        }
        // No finish test is needed here: pending was not empty, so at least one submitted job has
        // not completed yet.
        if (waitingWasEmpty)
            return false;
    } else if (waitingWasEmpty) {
        // Only an ended batch can finish. An open one whose jobs are all done stays open for more.
        if (m_state == BatchEnded && m_completed >= m_submitted) {
            m_state = BatchFinished;
            m_end = Now();
            return true;
        }
        return false;
    }
    // Jobs parked behind a holding job leave once that job's table entry is above 0. Each carries
    // its own key, so jobs held by different numbers leave independently.
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (!(it->key < m_table.size() && m_table[it->key] > 0)) {
            ++it;
            continue;
        }
        std::unique_ptr<QueueElem> element = std::move(it->element);
        it = m_waiting.erase(it);
        Log::Debug(L"BM: (%u)Adding waiting job %u to execution queue", element->GetSequenceNumber(),
                   element->GetRequest() ? static_cast<uint32_t>(element->GetRequest()->jobNumber) : 0u);
        ready.push_back(std::move(element));
    }
    return false;
}

// Records one job's result and advances the batch. Each job must report once, since every report
// raises m_completed; that is why cancelled elements are detached. Reports of jobs that were
// running during an abort come through here too and let the abort finish.
bool BatchRecord::CompleteJob(uint32_t job, bool errored, const std::wstring& text)
{
    Hold hold(m_mutex);
    m_lastActivity = Now();
    // An empty table means that no job was ever submitted, so there is nothing to count.
    if (!m_table.empty()) {
        if (job >= m_table.size()) {
            Log::Warning(L"BM: Completion of job %u beyond the job table of batch %u ignored.", job, m_number);
            return Advance();
        }
        m_table[job] = errored ? JobErrored : JobSucceeded;
        m_texts[job] = text;
        if (errored)
            ++m_errored;
        ++m_completed;
    }
    return Advance();
}

bool BatchRecord::End()
{
    Hold hold(m_mutex);
    m_lastActivity = Now();
    if (m_state != BatchOpen && m_state != BatchBlocked)
        throw Util::BaseException(L"CloseBatch called on already closed batch.");
    // An ended batch takes no more jobs but lets the outstanding ones run. If there are none, as
    // in a batch without jobs where 0 >= 0, Advance finishes it right away.
    m_state = BatchEnded;
    return Advance();
}

bool BatchRecord::Abort(ElementList& drop)
{
    Hold hold(m_mutex);
    // Only the first abort clears the queues; a repeated one merely asks Advance whether the batch
    // is finished.
    if (m_state < BatchAborted) {
        m_errorJob.reset(); // it has no client; a run under way keeps it until it ends
        m_state = BatchAborted;
        for (auto* queue : {&m_pending, &m_waiting}) {
            for (QueuedJob& parked : *queue) {
                const Request* request = parked.element->GetRequest();
                const uint32_t job = request ? static_cast<uint32_t>(request->jobNumber) : 0;
                if (job < m_table.size())
                    m_table[job] = JobErrored;
                // A parked job will not run, so it is counted as completed and errored here. With
                // 5 submitted, 2 completed, 1 running and 2 parked, m_completed becomes 4 and the
                // report of the running job ends the batch. Without the detach below, these jobs
                // would be counted twice.
                ++m_completed;
                ++m_errored;
                parked.element->Cancel(L"Request cancelled.");
                parked.element->DetachFromBatch();
                drop.push_back(std::move(parked.element));
            }
            queue->clear();
        }
    }
    return Advance();
}

void BatchRecord::SetErrorJob(std::unique_ptr<QueueElem> element, ElementList& drop)
{
    Hold hold(m_mutex);
    m_lastActivity = Now();
    element->DetachFromBatch(); // an error job is job 0: it reports nothing
    if (m_state != BatchOpen && m_state != BatchBlocked) {
        drop.push_back(std::move(element));
        throw Util::BaseException(L"Batch ErrorJob submitted after BatchEnd");
    }
    // Replaces an earlier error job. A run under way holds its own reference, so the old element
    // lives until that run ends.
    m_errorJob = std::move(element);
}

// Runs the batch's error job on the calling thread with the details of the failed one. True means
// that Process returned, not that the script succeeded. False means that no error job was run or
// that it threw a BaseException.
bool BatchRecord::RunErrorJob(QueueElem& failed, WorkerDispatchInfo* info)
{
    std::shared_ptr<QueueElem> errorJob;
    std::wstring name;
    {
        Hold hold(m_mutex);
        if (m_state == BatchAborted || m_state == BatchAbortedFinished)
            return false;
        // A shared copy is taken so that m_mutex can be released before the script runs. Jobs can
        // then complete, and the batch can be aborted, in the meantime.
        errorJob = m_errorJob;
        name = m_name;
    }
    // An error job that fails itself must not start again: it would recurse and wait for
    // gErrorJobMutex, which this thread already holds.
    if (!errorJob || errorJob.get() == &failed || !errorJob->GetRequest())
        return false;
    // The run swaps the URL inside the shared request, so two failures must not use it at once.
    // The lock is declared before the restore object and is therefore released only after the URL
    // is back.
    std::lock_guard<std::mutex> one(gErrorJobMutex);
    Request& request = *errorJob->GetRequest();
    std::unique_ptr<Util::VRL> own;
    // Whatever happens, the error job gets its own URL back for the next failure.
    struct Restore {
        Request& request;
        std::unique_ptr<Util::VRL>& own;
        ~Restore()
        {
            if (own)
                request.requestUrl = std::move(own);
        }
    } restore{request, own};
    try {
        // The new URL is complete before the swap. If building it throws, own is still null and
        // the restore leaves the request alone.
        std::unique_ptr<Util::VRL> url = ErrorJobUrl(request, failed, name);
        own = std::move(request.requestUrl);
        request.requestUrl = std::move(url);
        // The same element serves each failure of the batch, so it is rearmed before every run.
        errorJob->Rearm();
        errorJob->Process(info);
        return true;
    } catch (const Util::BaseException& e) {
        Log::Severe(L"Error script execution failed because %ls", e.GetMessageText());
        return false;
    }
}

// Copies the state under the lock, so the counters, the job list and the texts belong to the same
// moment. The blobs are built only when needed, because packing walks all jobs.
BatchStatusRecord BatchRecord::Snapshot(bool withErrors, bool withExecuting)
{
    Hold hold(m_mutex);
    BatchStatusRecord record;
    record.valid = true;
    record.jobsSubmitted = m_submitted;
    // m_completed includes the errored jobs, so 5 completed with 2 errored gives 3 succeeded.
    record.jobsSucceeded = m_completed - m_errored;
    record.jobsErrored = m_errored;
    record.startTime = m_start;
    record.endTime = m_end;
    record.name = m_name;
    record.info = m_info;
    record.state = m_state;
    for (size_t job = 1; job < m_table.size(); ++job) {
        if (job > 1)
            record.jobList += L',';
        // Submitted jobs and unseen numbers both show as 0. Job 1 succeeded, job 2 errored and job
        // 3 running give "1,-1,0".
        record.jobList += m_table[job] == JobErrored ? L"-1" : m_table[job] == JobSucceeded ? L"1" : L"0";
    }
    // From BatchAborted upwards the error texts are included even when the caller did not ask for
    // them.
    if (withErrors || m_state >= BatchAborted)
        record.jobErrors = std::make_shared<const std::vector<uint8_t>>(MakeJobTextBlob(m_table, m_texts, JobErrored));
    if (withExecuting)
        record.jobExecuting =
            std::make_shared<const std::vector<uint8_t>>(MakeJobTextBlob(m_table, m_texts, JobSubmitted));
    return record;
}
