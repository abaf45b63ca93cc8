#include "platform/jse/SourceAssembly.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace jse {
namespace {

// Deeper nesting than this is an include cycle the once-rule did not catch.
constexpr int kMaxIncludeDepth = 64;

enum class Directive { None, Include, Link, Malformed, TrailingText };

size_t SkipBlanks(const std::wstring& s, size_t i) {
  while (i < s.size() && (s[i] == L' ' || s[i] == L'\t')) ++i;
  return i;
}

bool IsWordChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'$' ||
         c >= 0x80;
}

// Words after which a slash starts a regular expression rather than a division.
bool RegexFollows(std::wstring_view word) {
  static constexpr std::wstring_view kWords[] = {L"return", L"typeof", L"instanceof", L"in",    L"of",
                                                 L"new",    L"delete", L"void",       L"throw", L"case",
                                                 L"do",     L"else",   L"yield",      L"await"};
  if (word.size() < 2 || word.size() > 10 || word[0] < L'a' || word[0] > L'z') return false;
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// Where a file's text stands between lines: plain code, or inside a block comment, a
// string continued over the line end, or a template literal. Only as exact as finding
// directives and unclosed comments needs.
class LexState {
 public:
  bool PlainCode() const { return !comment_ && !quote_ && templates_.empty(); }
  bool InComment() const { return comment_; }
  unsigned OpenedAt() const { return openedAt_; }

  void Scan(const std::wstring& s, size_t i, unsigned line) {
    while (i < s.size()) {
      if (PlainCode()) openedAt_ = line;
      if (comment_) {
        i = InComment(s, i);
      } else if (quote_) {
        i = InString(s, i);
      } else if (!templates_.empty() && templates_.back() < 0) {
        i = InTemplate(s, i);
      } else {
        i = InCode(s, i);
      }
    }
  }

 private:
  size_t InComment(const std::wstring& s, size_t i) {
    size_t end = s.find(L"*/", i);
    if (end == std::wstring::npos) return s.size();
    comment_ = false;
    return end + 2;
  }

  size_t InString(const std::wstring& s, size_t i) {
    while (i < s.size() && s[i] != quote_) i += s[i] == L'\\' ? 2 : 1;
    if (i < s.size()) {
      quote_ = 0;
      regex_ = false;
      return i + 1;
    }
    if (s.back() != L'\\') quote_ = 0;  // unterminated: the engine reports it
    return s.size();                    // a backslash continues it on the next line
  }

  size_t InTemplate(const std::wstring& s, size_t i) {
    wchar_t c = s[i];
    if (c == L'\\') return i + 2;
    if (c == L'`') {
      templates_.pop_back();
      regex_ = false;
    } else if (c == L'$' && i + 1 < s.size() && s[i + 1] == L'{') {
      templates_.back() = 0;
      regex_ = true;
      return i + 2;
    }
    return i + 1;
  }

  size_t InCode(const std::wstring& s, size_t i) {
    wchar_t c = s[i];
    wchar_t next = i + 1 < s.size() ? s[i + 1] : L'\0';
    if (c == L'/' && next == L'/') return s.size();
    if (c == L'/' && next == L'*') {
      comment_ = true;
      return i + 2;
    }
    if (c == L'/' && regex_) {
      regex_ = false;
      return SkipRegex(s, i);
    }
    if (c == L'"' || c == L'\'') {
      quote_ = c;
    } else if (c == L'`') {
      templates_.push_back(-1);
    } else if (IsWordChar(c)) {
      size_t b = i;
      while (i < s.size() && IsWordChar(s[i])) ++i;
      regex_ = RegexFollows(std::wstring_view(s).substr(b, i - b));
      return i;
    } else {
      Brace(c);
      if (c != L' ' && c != L'\t' && c != L'\r') regex_ = c != L')' && c != L']';
    }
    return i + 1;
  }

  // Braces inside a substitution; the one that closes it returns to the template's text.
  void Brace(wchar_t c) {
    if (templates_.empty()) return;
    if (c == L'{') ++templates_.back();
    if (c != L'}') return;
    if (templates_.back() == 0)
      templates_.back() = -1;
    else
      --templates_.back();
  }

  static size_t SkipRegex(const std::wstring& s, size_t i) {
    bool inClass = false;
    for (++i; i < s.size(); ++i) {
      wchar_t c = s[i];
      if (c == L'\\') {
        ++i;
      } else if (c == L'[') {
        inClass = true;
      } else if (c == L']') {
        inClass = false;
      } else if (c == L'/' && !inClass) {
        return i + 1;
      }
    }
    return i;
  }

  bool comment_ = false;
  wchar_t quote_ = 0;
  std::vector<int> templates_;  // per open template: open braces in its substitution, -1 in its text
  bool regex_ = true;
  unsigned openedAt_ = 0;
};

// Recognises `#include "name"` / `#link "name"` (also <name> or 'name') at the start of
// a line of plain code. Whatever follows the name must be blank or a comment.
Directive ParseDirective(const std::wstring& line, std::wstring& name, std::wstring& keyword, size_t& rest) {
  size_t i = SkipBlanks(line, 0);
  if (i >= line.size() || line[i] != L'#') return Directive::None;
  Directive kind;
  if (line.compare(i, 8, L"#include") == 0) {
    kind = Directive::Include;
    keyword = L"#include";
  } else if (line.compare(i, 5, L"#link") == 0) {
    kind = Directive::Link;
    keyword = L"#link";
  } else {
    return Directive::None;
  }
  i += keyword.size();
  if (i < line.size() && IsWordChar(line[i])) return Directive::None;  // some other word
  i = SkipBlanks(line, i);
  if (i >= line.size()) return Directive::Malformed;
  wchar_t open = line[i];
  wchar_t close = open == L'<' ? L'>' : open;
  if (open != L'"' && open != L'\'' && open != L'<') return Directive::Malformed;
  size_t end = line.find(close, i + 1);
  if (end == std::wstring::npos) return Directive::Malformed;
  name = line.substr(i + 1, end - i - 1);
  rest = SkipBlanks(line, end + 1);
  // Only comments may follow.
  for (size_t at = rest; (at = SkipBlanks(line, at)) < line.size();) {
    if (line.compare(at, 2, L"//") == 0) break;
    if (line.compare(at, 2, L"/*") != 0) return Directive::TrailingText;
    size_t commentEnd = line.find(L"*/", at + 2);
    if (commentEnd == std::wstring::npos) break;
    at = commentEnd + 2;
  }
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

bool SourceAssembler::Assemble(const std::wstring& text, const std::wstring& name, std::wstring& out, SourceMap& map,
                               AssemblyError& error) {
  return AddLines(SplitLines(text), name, 0, out, map, error);
}

bool SourceAssembler::AddLines(const std::vector<std::wstring>& lines, const std::wstring& name, int depth,
                               std::wstring& out, SourceMap& map, AssemblyError& error) {
  int file = map.AddFile(name);
  LexState lex;
  for (unsigned n = 1; n <= lines.size(); ++n) {
    const std::wstring& line = lines[n - 1];
    std::wstring written;
    std::wstring keyword;
    size_t rest = line.size();
    Directive d = lex.PlainCode() ? ParseDirective(line, written, keyword, rest) : Directive::None;
    if (d == Directive::Malformed) {
      error = {L"SyntaxError: " + keyword + L" needs a file name in quotes", name, n};
      return false;
    }
    if (d == Directive::TrailingText) {
      error = {L"SyntaxError: unexpected text after the " + keyword + L" directive", name, n};
      return false;
    }
    if (d == Directive::Include) {
      if (!Include(written, name, n, depth, out, map, error)) return false;
      if (rest < line.size()) {  // a trailing comment stays: it may open a block comment
        out += line.substr(rest);
        out += L'\n';
        map.AddLine(file, n);
        lex.Scan(line, rest, n);
      }
      continue;
    }
    if (d == Directive::Link) {
      std::wstring path;
      std::wstring failure;
      // A miss says where it looked; a find with no path has nothing to load (the classes
      // are there already).
      if (!hooks_.find || !hooks_.find(written, true, path))
        failure = L"Could not find link library \"" + written + L"\"" + (path.empty() ? L"" : L" (" + path + L")");
      else if (hooks_.link && !path.empty())
        failure = hooks_.link(written, path);
      if (!failure.empty()) {
        error = {failure, name, n};
        return false;
      }
      out += line.substr(rest);  // the directive goes, a trailing comment stays
      out += L"\n";
      map.AddLine(file, n);
      lex.Scan(line, rest, n);
      continue;
    }
    if (n == 1 && depth == 0 && line.compare(0, 2, L"#!") == 0) {
      out += L"\n";
    } else {
      out += line;
      out += L'\n';
      lex.Scan(line, 0, n);
    }
    map.AddLine(file, n);
  }
  if (lex.InComment()) {
    // Left open, it would swallow the text that follows the file.
    error = {L"SyntaxError: unterminated comment", name, lex.OpenedAt()};
    return false;
  }
  return true;
}

bool SourceAssembler::Include(const std::wstring& written, const std::wstring& from, unsigned line, int depth,
                              std::wstring& out, SourceMap& map, AssemblyError& error) {
  std::wstring path;
  if (!hooks_.find || !hooks_.find(written, false, path)) {
    const std::wstring where = path.empty() ? L"" : L" (" + path + L")";
    error = {L"Could not find include file \"" + written + L"\"" + where, from, line};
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
