/*
 * Connects the engine to maps and strings held in one Harness, so include files need not exist on
 * disk. The constructor passes the harness itself as the link's data, and the callbacks get it
 * back through that pointer, which ties its address to the link until Terminate. For an include,
 * the finder answers with a scripts:/ path, and the loader and stamp functions strip that prefix
 * to reach the same entry in files. Run and Eval then interpret on this link.
 */
#include "JseHarness.h"

#include <cstdlib>
#include <cwchar>
#include <sstream>

namespace jsetest {
namespace {

const wchar_t kScripts[] = L"scripts:/";

Harness* Of(jseContext cx) { return static_cast<Harness*>(jseGetLinkData(cx)); }

void Printer(jseContext cx, const wchar_t* message) {
  unsigned line = 0;
  const wchar_t* source = jseLocateSource(cx, &line);
  const wchar_t* function = jseCurrentFunctionName(cx);
  Of(cx)->reports.push_back({message, source ? source : L"", line, function ? function : L""});
}

jsebool Finder(jseContext cx, const wchar_t* name, wchar_t* buffer, unsigned length, jsebool link) {
  Harness* h = Of(cx);
  std::wstring found;
  if (link) {
    auto it = h->libraries.find(name);
    if (it == h->libraries.end()) return 0;
    found = it->second;
  } else {
    if (!h->files.count(name)) return 0;
    found = kScripts + std::wstring(name);
  }
  if (found.size() > length) return 0;
  wcscpy(buffer, found.c_str());
  return 1;
}

// One per opened source: made on open, kept in the record's loaderData, and deleted on close.
struct Reader {
  std::vector<std::wstring> lines;
  size_t next = 0;
};

jsebool Loader(jseContext cx, jseSourceRecord* record, int op) {
  Harness* h = Of(cx);
  if (op == jseSourceOpen) {
    std::wstring name = record->name;
    if (name.rfind(kScripts, 0) == 0) name = name.substr(wcslen(kScripts));
    auto it = h->files.find(name);
    if (it == h->files.end()) return 0;
    ++h->opened;
    auto* reader = new Reader;
    std::wistringstream in(it->second);
    for (std::wstring line; std::getline(in, line);) reader->lines.push_back(line);
    record->loaderData = reader;
    record->text = nullptr;
    return 1;
  }
  auto* reader = static_cast<Reader*>(record->loaderData);
  if (op == jseSourceNextLine) {
    if (reader->next >= reader->lines.size()) return 0;
    // The record holds one allocated line at a time, so the previous one is freed first. On the
    // first call text is null from the open step, which free accepts.
    free(record->text);
    record->text = wcsdup(reader->lines[reader->next++].c_str());
    return 1;
  }
  if (op == jseSourceClose) {
    delete reader;
    free(record->text);
    record->text = nullptr;
  }
  return 1;
}

jsebool Stamp(jseContext cx, const wchar_t* path, uint64_t stamp[4]) {
  Harness* h = Of(cx);
  std::wstring name = path;
  if (name.rfind(kScripts, 0) == 0) name = name.substr(wcslen(kScripts));
  auto it = h->files.find(name);
  if (it == h->files.end()) return 0;
  // A name without a version gets 0. Size and name alone would not tell a=1 from a=2, so a test
  // that swaps in text of equal length must change the version to get a new stamp.
  stamp[0] = h->versions[name];
  stamp[1] = 0;
  stamp[2] = it->second.size();
  stamp[3] = std::hash<std::wstring>()(name);
  return 1;
}

jsebool Continue(jseContext cx) {
  Harness* h = Of(cx);
  ++h->queries;
  return !h->mayContinue || h->mayContinue() ? 1 : 0;
}

jseVariable Print(jseContext cx, unsigned argc, jseVariable* argv) {
  Harness* h = Of(cx);
  for (unsigned i = 0; i < argc; ++i) {
    if (i) h->printed += L' ';
    h->printed += jseGetStringDatum(cx, argv[i], nullptr, nullptr);
  }
  h->printed += L'\n';
  return nullptr;
}

const jseFunctionDescription kPrint[] = {
    {L"print", {Print}, 0, -1, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

}  // namespace

Harness::Harness(bool stampSources) {
  jseInitializeEngine();
  jseExternalLinkParameters params{};
  params.printError = Printer;
  params.findFile = Finder;
  params.loadSource = Loader;
  if (stampSources) params.stampSource = Stamp;
  params.mayIContinue = Continue;
  cx = jseInitializeExternalLink(this, &params, L"Global");
  if (cx) {
    LoadLibrary_All(cx);
    jseAddLibrary(cx, nullptr, kPrint, this, nullptr, nullptr);
  }
}

Harness::~Harness() { Terminate(); }

void Harness::Terminate() {
  if (!cx) return;
  jseTerminateExternalLink(cx);
  jseTerminateEngine();
  // Null marks the link as ended, so a second call, such as the destructor's, returns early
  // instead of ending link and engine twice.
  cx = nullptr;
}

bool Harness::Run(const std::wstring& source) {
  return jseInterpret(cx, nullptr, source.c_str(), nullptr, 0x7B, 0x21, nullptr, nullptr) != 0;
}

std::wstring Harness::Eval(const std::wstring& source) {
  jseVariable result = nullptr;
  // <failed> stands for both a failed run and one that gave no result.
  if (!jseInterpret(cx, nullptr, source.c_str(), nullptr, 0, 8, nullptr, &result) || !result) return L"<failed>";
  std::wstring text = jseGetStringDatum(cx, result, nullptr, nullptr);
  jseDestroyVariable(cx, result);
  return text;
}

void Harness::AddLibrary(const jseFunctionDescription* table, const wchar_t* objectName, void* data) {
  jseAddLibrary(cx, objectName, table, data, nullptr, nullptr);
}

// The last line gets a newline too, and the loader adds no empty line for it: two entries come
// back as two lines.
std::wstring Lines(const std::vector<std::wstring>& lines) {
  std::wstring out;
  for (const auto& l : lines) out += l + L"\n";
  return out;
}

}  // namespace jsetest
