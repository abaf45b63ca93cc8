// A test host for the engine layer: a link whose error printer, file finder, source
// loader, continue query and `print` are recorded in memory.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/jse/jse.h"

namespace jsetest {

struct ErrorReport {
  std::wstring message;
  std::wstring source;  // empty when the engine knew none
  unsigned line = 0;
  std::wstring function;
};

class Harness {
 public:
  // stampSources: the host names file versions, so the engine may reuse compiled units.
  explicit Harness(bool stampSources = false);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Interprets `source` under the prelude name ("no filename").
  bool Run(const std::wstring& source);
  // Interprets and hands back the result's text.
  std::wstring Eval(const std::wstring& source);
  void AddLibrary(const jseFunctionDescription* table, const wchar_t* objectName = nullptr, void* data = nullptr);
  void Terminate();

  jseContext cx = nullptr;
  std::map<std::wstring, std::wstring> files;      // include name -> text (found as "scripts:/name")
  std::map<std::wstring, uint64_t> versions;       // include name -> the version its stamp names
  int opened = 0;                                  // files the loader opened
  std::map<std::wstring, std::wstring> libraries;  // link name -> native path
  std::vector<ErrorReport> reports;
  std::wstring printed;
  std::function<bool()> mayContinue;
  std::atomic<int> queries{0};
};

std::wstring Lines(const std::vector<std::wstring>& lines);

}  // namespace jsetest
