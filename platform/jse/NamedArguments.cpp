/*
 * Wraps the arguments of calls written with names, such as f(a: 1), in a call of the marker over
 * an object literal, leaving the rest of the source text as it was. A tokenizer first cuts the
 * source into tokens that hold offsets, so that parentheses and colons inside strings, comments,
 * regular expressions and template text are not mistaken for code. Telling a regular expression
 * from a division depends on the tokens already pushed, so the text is read strictly from left to
 * right. The rewriter then pairs the parentheses, picks those that open a call and start with a
 * name and a colon, and splices its insertions in by offset.
 */
#include "platform/jse/NamedArguments.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace jse {
namespace {

// Keywords are Ident tokens too, told apart by their text when it matters. A Punct is one
// character, so ?. arrives as two tokens and ++ as two.
enum class Kind { Ident, Number, String, Template, Regex, Punct };

// Offsets into the source, end exclusive; the text itself is not copied.
struct Token {
  Kind kind;
  size_t begin;
  size_t end;
  bool closesHead = false;  // a ')' that ends the head of if, while, for or with
};

// Takes a backslash, which begins a unicode escape, and everything from 0x80 up without consulting
// a Unicode table. Step tests for the spaces 0xA0 and 0xFEFF before it asks this.
bool IsIdentStart(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' || c == L'$' || c == L'\\' || c >= 0x80;
}

bool IsIdentPart(wchar_t c) { return IsIdentStart(c) || (c >= L'0' && c <= L'9'); }

bool IsControlWord(const std::wstring& w) { return w == L"if" || w == L"while" || w == L"for" || w == L"with"; }

// Words after which a parenthesis opens no call, and after which a slash starts a
// regular expression.
const std::unordered_set<std::wstring>& Keywords() {
  static const std::unordered_set<std::wstring> words = {
      L"if",    L"while", L"for",        L"switch", L"catch", L"function", L"return", L"typeof", L"void",   L"delete",
      L"in",    L"of",    L"instanceof", L"new",    L"with",  L"do",       L"else",   L"case",   L"throw",  L"yield",
      L"await", L"var",   L"let",        L"const",  L"class", L"extends",  L"export", L"import", L"default"};
  return words;
}

class Tokenizer {
 public:
  explicit Tokenizer(const std::wstring& s) : src_(s) {}

  // Good for one run: the tokens are moved out to the caller.
  std::vector<Token> Run() {
    while (pos_ < src_.size()) Step();
    return std::move(tokens_);
  }

 private:
  wchar_t At(size_t i) const { return i < src_.size() ? src_[i] : L'\0'; }

  void Step() {
    wchar_t c = src_[pos_];
    if (c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f' || c == 0xA0 || c == 0xFEFF) {
      ++pos_;
    } else if (c == L'/' && At(pos_ + 1) == L'/') {
      while (pos_ < src_.size() && src_[pos_] != L'\n') ++pos_;
    } else if (c == L'/' && At(pos_ + 1) == L'*') {
      size_t end = src_.find(L"*/", pos_ + 2);
      // An unclosed comment takes the rest of the text.
      pos_ = end == std::wstring::npos ? src_.size() : end + 2;
    } else if (c == L'"' || c == L'\'') {
      Quoted(c);
    } else if (c == L'`') {
      ++pos_;
      TemplateChunk(pos_ - 1);
    } else if (c == L'}' && !templateDepth_.empty() && templateDepth_.back() == 0) {
      // This brace ends the substitution, and the chunk after it may open another. `${a}-${b}`
      // gives the tokens `${ then a then }-${ then b then }`.
      templateDepth_.pop_back();
      ++pos_;
      TemplateChunk(pos_ - 1);
    } else if (c == L'/' && RegexAllowed()) {
      Regex();
    } else if ((c >= L'0' && c <= L'9') || (c == L'.' && At(pos_ + 1) >= L'0' && At(pos_ + 1) <= L'9')) {
      Number();
    } else if (IsIdentStart(c)) {
      size_t b = pos_;
      while (pos_ < src_.size() && IsIdentPart(src_[pos_])) {
        if (src_[pos_] == L'\\') ++pos_;  // unicode escape inside a name
        ++pos_;
      }
      // A backslash at the very end of the text moves pos_ past it, hence the min.
      Push(Kind::Ident, b, std::min(pos_, src_.size()));
    } else {
      // Braces of the substitution's own code are counted so that they do not end it. In `${ {x:
      // 1}.x }` the inner pair takes the depth to 1 and back to 0, and the next closing brace
      // resumes the template.
      if (!templateDepth_.empty()) {
        if (c == L'{') ++templateDepth_.back();
        if (c == L'}') --templateDepth_.back();
      }
      bool head = false;
      if (c == L'(') {
        // Must look before the parenthesis is pushed, while the last token is still the word in
        // front of it.
        parens_.push_back(!tokens_.empty() && IsKeyword(tokens_.size() - 1) && IsControlWord(Text(tokens_.back())));
      } else if (c == L')' && !parens_.empty()) {
        head = parens_.back();
        parens_.pop_back();
      }
      Push(Kind::Punct, pos_, pos_ + 1);
      tokens_.back().closesHead = head;
      ++pos_;
    }
  }

  std::wstring Text(const Token& t) const { return src_.substr(t.begin, t.end - t.begin); }

  // A keyword, unless it names a member after a dot (o.delete, o.default).
  bool IsKeyword(size_t i) const {
    const Token& t = tokens_[i];
    if (t.kind != Kind::Ident || !Keywords().count(Text(t))) return false;
    return i == 0 || !(tokens_[i - 1].kind == Kind::Punct && src_[tokens_[i - 1].begin] == L'.');
  }

  void Push(Kind k, size_t b, size_t e) { tokens_.push_back({k, b, e, false}); }

  void Quoted(wchar_t quote) {
    size_t b = pos_++;
    while (pos_ < src_.size() && src_[pos_] != quote && src_[pos_] != L'\n') {
      // Steps over the escaped character too, so an escaped quote does not end the string.
      if (src_[pos_] == L'\\') ++pos_;
      ++pos_;
    }
    pos_ = std::min(pos_ + 1, src_.size());
    Push(Kind::String, b, pos_);
  }

  // Reads template text up to its end or up to a substitution, whose code is tokenised.
  void TemplateChunk(size_t b) {
    while (pos_ < src_.size()) {
      wchar_t c = src_[pos_];
      if (c == L'\\') {
        pos_ += 2;
      } else if (c == L'`') {
        ++pos_;
        Push(Kind::Template, b, pos_);
        return;
      } else if (c == L'$' && At(pos_ + 1) == L'{') {
        pos_ += 2;
        Push(Kind::Template, b, pos_);
        templateDepth_.push_back(0);
        return;
      } else {
        ++pos_;
      }
    }
    pos_ = src_.size();
    Push(Kind::Template, b, pos_);
  }

  void Regex() {
    size_t b = pos_++;
    bool inClass = false;
    while (pos_ < src_.size() && src_[pos_] != L'\n') {
      wchar_t c = src_[pos_];
      if (c == L'\\') {
        pos_ += 2;
        continue;
      }
      // A slash inside a class does not end the expression: /[/]/ is one token.
      if (c == L'[') inClass = true;
      if (c == L']') inClass = false;
      ++pos_;
      if (c == L'/' && !inClass) break;
    }
    while (pos_ < src_.size() && IsIdentPart(src_[pos_])) ++pos_;
    Push(Kind::Regex, b, std::min(pos_, src_.size()));
  }

  void Number() {
    size_t b = pos_;
    while (pos_ < src_.size()) {
      wchar_t c = src_[pos_];
      // A sign belongs to the number only after an exponent's e: 1e+5 is one token, but 0xE+1 is
      // three, since E is a digit there.
      bool exponentSign = (c == L'+' || c == L'-') && pos_ > b && (src_[pos_ - 1] == L'e' || src_[pos_ - 1] == L'E') &&
                          !(src_[b] == L'0' && (At(b + 1) == L'x' || At(b + 1) == L'X'));
      if (!(IsIdentPart(c) || c == L'.' || exponentSign)) break;
      ++pos_;
    }
    Push(Kind::Number, b, pos_);
  }

  // Decides by the token before the slash: after an operand it divides, after an operator or
  // keyword it starts an expression.
  bool RegexAllowed() const {
    if (tokens_.empty()) return true;
    const Token& t = tokens_.back();
    if (t.kind == Kind::Ident) return IsKeyword(tokens_.size() - 1);
    // A template chunk ending in a brace has just opened a substitution, where an expression
    // starts; one ending in a backquote is a finished value, as are strings, numbers and regular
    // expressions.
    if (t.kind != Kind::Punct) return t.kind == Kind::Template && src_[t.end - 1] == L'{';
    wchar_t p = src_[t.begin];
    if (p == L')') return t.closesHead;  // if (x) /re/ starts a statement
    if (p == L']') return false;
    // a++ / x and a-- / x divide
    if ((p == L'+' || p == L'-') && tokens_.size() >= 2) {
      const Token& q = tokens_[tokens_.size() - 2];
      // The two signs must touch to be one operator; in a + + /x/ they are apart, so a regular
      // expression follows.
      if (q.kind == Kind::Punct && src_[q.begin] == p && q.end == t.begin) return false;
    }
    return true;
  }

  const std::wstring& src_;
  size_t pos_ = 0;
  std::vector<Token> tokens_;
  std::vector<int> templateDepth_;  // open braces inside each open substitution
  std::vector<bool> parens_;        // per open '(': whether it opens a control-statement head
};

bool IsPunct(const std::wstring& s, const Token& t, wchar_t c) { return t.kind == Kind::Punct && s[t.begin] == c; }

// Whether the parenthesis at token i follows something callable: a name that is no keyword, a
// member, an optional call's ?. or a closing parenthesis or bracket. The parenthesis closing an if
// or while head does not count, as a statement follows it.
bool OpensCall(const std::wstring& s, const std::vector<Token>& toks, size_t i) {
  if (i == 0) return false;
  const Token& p = toks[i - 1];
  if (p.kind == Kind::Ident) {
    bool member = i >= 2 && IsPunct(s, toks[i - 2], L'.');  // o.delete(...) calls a method
    return member || Keywords().count(s.substr(p.begin, p.end - p.begin)) == 0;
  }
  // f?.(...) is an optional call
  if (IsPunct(s, p, L'.') && i >= 2 && IsPunct(s, toks[i - 2], L'?') && toks[i - 2].end == p.begin) return true;
  return (IsPunct(s, p, L')') && !p.closesHead) || IsPunct(s, p, L']');
}

}  // namespace

// With the marker M, f(a: 1) has its parenthesis end at offset 2 and the closing one begin at 6;
// M({ goes in at 2 and }) at 6, giving f(M({a: 1})).
std::wstring RewriteNamedArguments(const std::wstring& source, const std::wstring& marker) {
  // Without a colon there can be no named argument, so most of the work is spared.
  if (source.find(L':') == std::wstring::npos) return source;
  std::vector<Token> toks = Tokenizer(source).Run();

  // Match each '(' with its ')'.
  std::vector<size_t> closing(toks.size(), SIZE_MAX);
  std::vector<size_t> open;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (IsPunct(source, toks[i], L'(')) open.push_back(i);
    if (IsPunct(source, toks[i], L')') && !open.empty()) {
      // An opening parenthesis that finds no partner keeps SIZE_MAX and is left alone below; a
      // surplus closing one is ignored.
      closing[open.back()] = i;
      open.pop_back();
    }
  }

  std::vector<std::pair<size_t, std::wstring>> inserts;
  for (size_t i = 0; i + 2 < toks.size(); ++i) {
    if (!IsPunct(source, toks[i], L'(') || closing[i] == SIZE_MAX || !OpensCall(source, toks, i)) continue;
    // Only the first argument is examined. In f(a ? b : c) the token after a is a question mark,
    // so a conditional is not taken for a name.
    if (toks[i + 1].kind != Kind::Ident || !IsPunct(source, toks[i + 2], L':')) continue;
    inserts.emplace_back(toks[i].end, marker + L"({");
    inserts.emplace_back(toks[closing[i]].begin, L"})");
  }
  if (inserts.empty()) return source;
  // Nested calls put the offsets out of order: for f(a: g(b: 1)) the outer end is added before the
  // inner start, while the copying below needs them ascending.
  std::stable_sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::wstring out;
  out.reserve(source.size() + inserts.size() * (marker.size() + 2));
  size_t at = 0;
  for (const auto& [offset, text] : inserts) {
    out.append(source, at, offset - at);
    out += text;
    at = offset;
  }
  out.append(source, at, std::wstring::npos);
  return out;
}

}  // namespace jse
