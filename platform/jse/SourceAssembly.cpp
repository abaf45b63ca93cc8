#include "platform/jse/SourceAssembly.h"

namespace jse {
namespace {

// Deeper nesting than this is an include cycle the once-rule did not catch.
constexpr int kMaxIncludeDepth = 64;

enum class Directive { None, Include, Link };

size_t SkipBlanks(const std::wstring& s, size_t i) {
  while (i < s.size() && (s[i] == L' ' || s[i] == L'\t')) ++i;
  return i;
}

// Recognises `#include "name"` / `#link "name"` (also <name> or 'name') on a line of its own.
Directive ParseDirective(const std::wstring& line, std::wstring& name) {
  size_t i = SkipBlanks(line, 0);
  if (i >= line.size() || line[i] != L'#') return Directive::None;
  Directive kind;
  if (line.compare(i, 8, L"#include") == 0) {
    kind = Directive::Include;
    i += 8;
  } else if (line.compare(i, 5, L"#link") == 0) {
    kind = Directive::Link;
    i += 5;
  } else {
    return Directive::None;
  }
  i = SkipBlanks(line, i);
  if (i >= line.size()) return Directive::None;
  wchar_t open = line[i];
  wchar_t close = open == L'<' ? L'>' : open;
  if (open != L'"' && open != L'\'' && open != L'<') return Directive::None;
  size_t end = line.find(close, i + 1);
  if (end == std::wstring::npos) return Directive::None;
  name = line.substr(i + 1, end - i - 1);
  return kind;
}

}  // namespace

int SourceMap::AddFile(const std::wstring& name) {
  files_.push_back(name);
  return static_cast<int>(files_.size() - 1);
}

SourcePosition SourceMap::Locate(unsigned combinedLine) const {
  if (combinedLine == 0 || combinedLine > lines_.size()) return {};
  const Entry& e = lines_[combinedLine - 1];
  return {&files_[e.file], e.line};
}

std::vector<std::wstring> SplitLines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    size_t cut = end > start && text[end - 1] == L'\r' ? end - 1 : end;
    lines.push_back(text.substr(start, cut - start));
    start = end + 1;
  }
  return lines;
}

bool SourceAssembler::Assemble(const std::wstring& text, const std::wstring& name, std::wstring& out,
                               SourceMap& map, AssemblyError& error) {
  return AddLines(SplitLines(text), name, 0, out, map, error);
}

bool SourceAssembler::AddLines(const std::vector<std::wstring>& lines, const std::wstring& name, int depth,
                               std::wstring& out, SourceMap& map, AssemblyError& error) {
  int file = map.AddFile(name);
  for (unsigned n = 1; n <= lines.size(); ++n) {
    const std::wstring& line = lines[n - 1];
    std::wstring written;
    Directive d = ParseDirective(line, written);
    if (d == Directive::Include) {
      if (!Include(written, name, n, depth, out, map, error)) return false;
      continue;
    }
    if (d == Directive::Link) {
      std::wstring path;
      std::wstring failure;
      if (!hooks_.find || !hooks_.find(written, true, path))
        failure = L"Could not find link library \"" + written + L"\"";
      else if (hooks_.link)
        failure = hooks_.link(written, path);
      if (!failure.empty()) {
        error = {failure, name, n};
        return false;
      }
      out += L"\n";  // the directive line stays, empty, so lines keep their numbers
      map.AddLine(file, n);
      continue;
    }
    if (n == 1 && depth == 0 && line.compare(0, 2, L"#!") == 0) {
      out += L"\n";
    } else {
      out += line;
      out += L'\n';
    }
    map.AddLine(file, n);
  }
  return true;
}

bool SourceAssembler::Include(const std::wstring& written, const std::wstring& from, unsigned line, int depth,
                              std::wstring& out, SourceMap& map, AssemblyError& error) {
  std::wstring path;
  if (!hooks_.find || !hooks_.find(written, false, path)) {
    error = {L"Could not find include file \"" + written + L"\"", from, line};
    return false;
  }
  if (!included_.insert(path).second) return true;  // once per run
  if (depth >= kMaxIncludeDepth) {
    error = {L"Includes nested too deeply at \"" + written + L"\"", from, line};
    return false;
  }
  std::vector<std::wstring> lines;
  if (!hooks_.load || !hooks_.load(path, lines)) {
    error = {L"Could not open include file \"" + path + L"\"", from, line};
    return false;
  }
  return AddLines(lines, path, depth + 1, out, map, error);
}

}  // namespace jse
