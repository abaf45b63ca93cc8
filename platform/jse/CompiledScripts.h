// Internal to the engine layer: compiled scripts a thread keeps between runs. A request
// server runs the same script and the same system script for every request; compiling
// them once per thread and instantiating the compiled form again is much cheaper than
// reading, assembling and compiling their text each time.
//
// A kept unit remembers how its text was assembled: every include the finder resolved
// (name and path) and the version of every file read (the host's stamp). It is reused
// only when the same text, under the same name and unit key, meets the same set of files
// already included, every include still resolves to the same path and every file still
// has the same stamp; anything else compiles anew, as if nothing were kept.
#pragma once

#include "platform/jse/SourceAssembly.h"
#include "sdk/OxSDK_ScriptTypes.h"

#include <js/experimental/JSStencil.h>

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace jse {

using Stamp = std::array<uint64_t, 4>;
using StampSource = std::function<bool(const std::wstring& path, Stamp& stamp)>;

// One step the assembly took that decides its result.
struct AssemblyStep {
  bool load = false;  // a file read (path, stamp); else an include found (name -> path)
  std::wstring name;
  std::wstring path;
  bool found = false;
  Stamp stamp{};
};

// Wraps assembly hooks so that the finds and loads they make are written down, each load
// with its file's stamp taken before the file is read. `usable` turns false when a step
// cannot be repeated exactly (a #link, a file without a stamp).
class AssemblyRecording {
 public:
  AssemblyRecording(AssemblyHooks inner, StampSource stamp);
  AssemblyHooks Hooks();
  bool usable = true;
  std::vector<AssemblyStep> steps;

 private:
  AssemblyHooks inner_;
  StampSource stamp_;
};

struct CompiledUnit {
  std::wstring text;
  std::wstring name;
  std::string key;
  std::set<std::wstring> includedBefore;
  std::set<std::wstring> includedAfter;
  std::vector<AssemblyStep> steps;
  SourceMap map;
  RefPtr<JS::Stencil> stencil;
  size_t cost = 0;  // characters of text, kept against the thread's budget
};

class CompiledScripts {
 public:
  // The kept unit for this text that is still valid under the hooks, or null.
  const CompiledUnit* Find(const std::wstring& text, const std::wstring& name, const std::string& key,
                           const std::set<std::wstring>& included, const AssemblyHooks& hooks,
                           const StampSource& stamp);
  void Keep(std::unique_ptr<CompiledUnit> unit);
  void Clear() { units_.clear(); }

 private:
  std::list<std::unique_ptr<CompiledUnit>> units_;  // most recently used first
  size_t cost_ = 0;
};

}  // namespace jse
