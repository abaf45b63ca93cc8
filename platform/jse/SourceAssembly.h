// Textual #include and #link directives of the Ductus dialect. The included file's
// text takes the directive's place, so the whole run compiles as one text; the source
// map leads each line of that text back to its own file and line.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace jse {

struct SourcePosition {
  const std::wstring* file = nullptr;
  unsigned line = 0;
};

class SourceMap {
 public:
  int AddFile(const std::wstring& name);
  void AddLine(int file, unsigned line) { lines_.push_back({file, line}); }
  unsigned LineCount() const { return static_cast<unsigned>(lines_.size()); }
  // Line numbers are 1-based; a line outside the map answers no file.
  SourcePosition Locate(unsigned combinedLine) const;

 private:
  struct Entry {
    int file;
    unsigned line;
  };
  std::vector<std::wstring> files_;
  std::vector<Entry> lines_;
};

struct AssemblyError {
  std::wstring message;
  std::wstring file;
  unsigned line = 0;
};

struct AssemblyHooks {
  // Turns a written name into a path; false when nothing was found, with `path` then
  // saying where it was looked for (or empty). A link found with an empty path has
  // nothing to load.
  std::function<bool(const std::wstring& name, bool link, std::wstring& path)> find;
  // Reads a file's lines; false when it cannot be opened.
  std::function<bool(const std::wstring& path, std::vector<std::wstring>& lines)> load;
  // Loads a native extension; answers an error text, empty on success.
  std::function<std::wstring(const std::wstring& name, const std::wstring& path)> link;
};

class SourceAssembler {
 public:
  // `included` is the set of files already included; it outlives the assembler, so a
  // file is included once across every assembly that shares the set.
  SourceAssembler(AssemblyHooks hooks, std::set<std::wstring>& included)
      : hooks_(std::move(hooks)), included_(included) {}

  // Expands the directives of `text` (named `name`) into `out`. Directives count only
  // alone on a line of plain code (a trailing comment allowed), never inside comments,
  // strings or template literals.
  bool Assemble(const std::wstring& text, const std::wstring& name, std::wstring& out, SourceMap& map,
                AssemblyError& error);

 private:
  bool AddLines(const std::vector<std::wstring>& lines, const std::wstring& name, int depth, std::wstring& out,
                SourceMap& map, AssemblyError& error);
  bool Include(const std::wstring& written, const std::wstring& from, unsigned line, int depth, std::wstring& out,
               SourceMap& map, AssemblyError& error);

  AssemblyHooks hooks_;
  std::set<std::wstring>& included_;
};

std::vector<std::wstring> SplitLines(const std::wstring& text);

}  // namespace jse
