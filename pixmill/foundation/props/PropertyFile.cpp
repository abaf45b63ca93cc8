/*
 * Turns the lines of a property stream into entries of a table tree. ParseStream trims each line
 * and sends it by its first character to the comment, root or key handler, which share one
 * ParseState: comment text waits there for the next key line, and a root line changes the target
 * and the update permission for the key lines after it. A key line passes the filter and the depth
 * check, then ApplyLine splits it, unescapes the value and sets, appends or prepends it. ApplyLine
 * and SetFromFile catch and log what a bad line raises, so reading goes on.
 */
#include "pixmill/foundation/props/PropertyFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertyPaths.h"
#include "pixmill/foundation/props/SecretKeys.h"
#include "pixmill/foundation/stream/StreamBuffer.h"

#include <cwchar>
#include <cwctype>
#include <string_view>

namespace Props {
namespace {

enum class Operator { Set, Append, Prepend };

// This build's answers to "%arch(name)".
constexpr const wchar_t* kThisArch[] = {L"linux", L"unix"};

struct ParseState {
    PropertyTable* target;   // null: key lines are ignored
    PropertyTable* root;
    const wchar_t* filePath;
    bool isUserFile;
    // Stays true until a root line that finds its table replaces it with the answer of
    // UpdatesEnabled.
    bool allowUpdate = true;
    std::wstring comment;
    long lineNumber = 0;
};

constexpr wchar_t kReplacement = 0xFFFD;

// Reads the lines of a property file. UTF-8 files are decoded here rather than by the
// stream: a byte that is no part of a valid sequence (0xFF and NUL included) reads as
// U+FFFD and is reported once per file with its line, instead of ending the file.
class LineReader {
public:
    LineReader(Util::StreamBuffer& input, const wchar_t* filePath) : m_input(input), m_filePath(filePath)
    {
        const int32_t type = input.GetStreamType();
        // Streams of other types are read through their own ReadLine, without the byte checks of
        // NextChar.
        m_bytes = type == Util::TypeText || type == Util::TypeUTF8;
    }

    // One line without its end (CR, LF or CR LF); false at the end with nothing read.
    bool Next(std::wstring& line, long number)
    {
        if (!m_bytes)
            return m_input.ReadLine(line);
        line.clear();
        m_lineNumber = number;
        // Tells an empty line from the end of input: a last line without a line end is still
        // returned, and only a call that reads nothing gives false.
        bool any = false;
        for (;;) {
            const int32_t c = NextChar();
            if (c < 0)
                return any;
            any = true;
            if (c == L'\n')
                return true;
            if (c == L'\r') {
                // A lone CR also ends a line, so the byte after it may belong to the next one and
                // is kept: "a", CR, "b" gives "a" and then "b". The LF of a CR LF pair is dropped.
                const int next = Byte();
                if (next != '\n' && next >= 0)
                    m_pending = next;
                return true;
            }
            line.push_back(static_cast<wchar_t>(c));
        }
    }

private:
    int Byte()
    {
        if (m_pending < 0)
            return m_input.ReadByte();
        const int byte = m_pending;
        m_pending = -1;
        return byte;
    }

    int32_t NextChar()
    {
        const int lead = Byte();
        if (lead < 0)
            return -1;
        // Zero fails this test and matches none of the lead patterns below, so NUL ends in Bad
        // just as 0xFF does.
        if (lead > 0 && lead < 0x80)
            return lead;
        int length = 0;
        uint32_t value = 0;
        uint32_t smallest = 0;
        // The lead byte gives the length and the top bits; smallest is the lowest value that needs
        // this length. For 0xC3 0xA9 the lead leaves 3, and 3 << 6 | 0x29 is 0xE9.
        if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07, smallest = 0x10000;
        } else {
            return Bad(lead);
        }
        for (int i = 1; i < length; ++i) {
            const int next = Byte();
            if (next < 0 || (next & 0xC0) != 0x80) {
                // The byte that broke the sequence may be a line end or start a character, so it
                // is read again: 0xC3 followed by LF gives U+FFFD and still ends the line. At the
                // end of input this stores a negative value, which means nothing is pending.
                m_pending = next;
                return Bad(lead);
            }
            value = value << 6 | (static_cast<uint32_t>(next) & 0x3F);
        }
        // Refuses overlong forms, values above the Unicode range and surrogates. 0xC0 0x80 decodes
        // to 0, below 0x80, and 0xED 0xA0 0x80 decodes to 0xD800; each whole sequence becomes a
        // single U+FFFD.
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return Bad(lead);
        return static_cast<int32_t>(value);
    }

    int32_t Bad(int byte)
    {
        if (!m_reported) {
            m_reported = true;
            Log::Warning(L"Bad byte 0x%02X in properties file '%ls' at line %ld, read as U+FFFD", byte, m_filePath,
                         m_lineNumber);
        }
        return kReplacement;
    }

    Util::StreamBuffer& m_input;
    const wchar_t* m_filePath;
    bool m_bytes = false;
    bool m_reported = false;
    int m_pending = -1;   // a byte read ahead, -1 when none
    long m_lineNumber = 0;
};

std::wstring_view SkipSpace(std::wstring_view text)
{
    while (!text.empty() && std::iswspace(text.front()))
        text.remove_prefix(1);
    return text;
}

bool StartsWith(std::wstring_view text, std::wstring_view prefix)
{
    // substr cuts at the end of text, so a text shorter than prefix compares unequal and does not
    // raise.
    return text.substr(0, prefix.size()) == prefix;
}

void HandleCommentLine(ParseState& state, const std::wstring& line)
{
    // "#text" and a lone "#" are switched-off lines, not documentation.
    if (line.size() < 2 || line[1] != L' ')
        return;
    // "#  LABEL: Size" is stored as "LABEL: Size" plus a line end, so the keyword stands at the
    // start of the line, where ParseComment looks for it.
    state.comment += SkipSpace(std::wstring_view(line).substr(2));
    state.comment += L'\n';
}

// A missing entry, a table in its place or a record without a value all count as false; only
// "true", in any case, permits updates.
bool UpdatesEnabled(PropertyTable* root)
{
    PropertyEntry* entry = Lookup(root, L"local.PropertyUpdatesEnabled", nullptr);
    PropertyValue* record = entry ? entry->Record() : nullptr;
    return record && record->value && CuCompareNoCase(record->value->c_str(), L"true") == 0;
}

void HandleRootLine(ParseState& state, const std::wstring& line)
{
    size_t end = 1;
    while (end < line.size() && std::iswalpha(line[end]))
        ++end;
    // Cleared before the checks, so after a refused root line the key lines are ignored until a
    // later root line succeeds, instead of landing in the previous table.
    state.target = nullptr;
    // The name must be letters only and be closed by ']'. For "[local]" end stops at 6 and the
    // name is the 5 characters from 1; text after the ']' is ignored.
    if (end == 1 || end >= line.size() || line[end] != L']') {
        Log::Warning(L"Invalid root specification in properties file '%ls'", state.filePath);
        return;
    }
    if (state.isUserFile) {
        Log::Warning(L"A properties_user file can't change root in mods file for '%ls'", state.filePath);
        return;
    }
    std::wstring name = line.substr(1, end - 1);
    PropertyEntry* entry = state.root ? FindChild(state.root, name.c_str(), name.size()) : nullptr;
    if (!entry) {
        Log::Warning(L"Root change attempted to non existent subtable '%ls' in file '%ls'",
                 name.c_str(), state.filePath);
        return;
    }
    state.target = entry->SubTable();
    // Read again at each switch, so a setting loaded before this line already counts.
    state.allowUpdate = UpdatesEnabled(state.root);
}

bool IsWordChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

bool IsPatternSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// Splits "%name(argument) rest"; false when the line has no such prefix. The argument
// ends at the first ')'.
bool SplitFilter(const std::wstring& line, std::wstring& name, std::wstring& argument, std::wstring& rest)
{
    if (line.empty() || line[0] != L'%')
        return false;
    size_t open = 1;
    while (open < line.size() && IsWordChar(line[open]))
        ++open;
    if (open == 1 || open >= line.size() || line[open] != L'(')
        return false;
    size_t close = line.find(L')', open + 1);
    if (close == std::wstring::npos)
        return false;
    size_t restBegin = close + 1;
    while (restBegin < line.size() && IsPatternSpace(line[restBegin]))
        ++restBegin;
    // For "%arch(linux) a=1" open is 5, close is 11 and restBegin is 13, which gives "arch",
    // "linux" and "a=1".
    name = line.substr(1, open - 1);
    argument = line.substr(open + 1, close - open - 1);
    rest = line.substr(restBegin);
    return true;
}

bool ArchMatches(std::wstring_view argument)
{
    bool negate = !argument.empty() && argument.front() == L'!';
    if (negate)
        argument.remove_prefix(1);
    bool match = false;
    for (const wchar_t* arch : kThisArch)
        match = match || argument == arch;
    // A leading '!' turns the answer round: "linux" passes and "!linux" does not, while an unknown
    // name fails and passes with '!'. The comparison is exact, including case.
    return match != negate;
}

// Strips a filter prefix from line; false when the filter drops the line.
bool PassesFilter(const ParseState& state, std::wstring& line)
{
    std::wstring name, argument, rest;
    // A line without a complete "%name(...)" prefix is no filter line and goes on unchanged, even
    // when it starts with '%'.
    if (!SplitFilter(line, name, argument, rest))
        return true;
    if (name != L"arch") {
        Log::Warning(L"Unrecognized property filter '%ls' in file '%ls'", name.c_str(), state.filePath);
        return false;
    }
    line = rest;
    return ArchMatches(argument);
}

// Each level of a key is a table; a key of absurd depth is refused before it is built.
bool KeyTooDeep(const ParseState& state, const std::wstring& line)
{
    const size_t equals = line.find(L'=');
    // Only the key part is measured; without an '=' the end is npos and the whole line counts.
    if (KeyDepth(std::wstring_view(line).substr(0, equals)) <= kMaxKeyDepth)
        return false;
    Log::Warning(L"Property key deeper than %d levels refused in file '%ls' at line %ld",
                 static_cast<int>(kMaxKeyDepth), state.filePath, state.lineNumber);
    return true;
}

void HandleKeyLine(ParseState& state, std::wstring line)
{
    // The order matters: PassesFilter strips the prefix from line, so the tests for an empty line
    // and for depth see only what follows it. Without a target nothing is checked or reported.
    if (state.target && PassesFilter(state, line) && !line.empty() && !KeyTooDeep(state, line))
        ApplyLine(state.target, line, state.comment.c_str(), state.filePath, state.allowUpdate, state.isUserFile);
    // Cleared even when the line was ignored or dropped, or its comment would label the next key.
    state.comment.clear();
}

// A malformed line is shown masked when a secret word occurs anywhere in it.
const wchar_t* ShownLine(const std::wstring& line)
{
    // With the dots replaced, the line counts as one name, so a secret word before a dot is found
    // as well.
    std::wstring undotted = line;
    for (wchar_t& c : undotted)
        c = c == L'.' ? L' ' : c;
    return IsSecretKey(undotted.c_str()) ? ShownValue(undotted.c_str(), line.c_str()) : line.c_str();
}

// A backslash makes the next character literal, whatever it is: "a\\b" becomes "a\b", and "\n"
// becomes the letter n, not a line end.
std::wstring Unescape(std::wstring_view text)
{
    std::wstring value;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and stays.
        if (text[i] == L'\\' && i + 1 < text.size())
            ++i;
        value += text[i];
    }
    return value;
}

// A fresh record with the new text: the old one may be shared with a copy of the table.
void ReplaceText(PropertyEntry& entry, const std::wstring& text)
{
    // Copying the old record keeps its label, type and help beside the new text.
    auto record = std::make_shared<PropertyValue>(entry.value ? *entry.value : PropertyValue());
    record->value = text;
    entry.value = std::move(record);
}

// True when the key exists and the line has been dealt with.
bool AppendOrPrepend(PropertyTable* target, const std::wstring& key, const std::wstring& value, Operator op)
{
    PropertyEntry* entry = FindChild(target, key.c_str(), key.size());
    // False lets the caller fall through to a plain set, so "+=" or "-=" on a missing key creates
    // it.
    if (!entry)
        return false;
    PropertyValue* record = entry->Record();
    // A record without a type counts as a string. The refusal still returns true, since a plain
    // set would otherwise overwrite the value.
    if (!record || (record->type && *record->type != L"string")) {
        Log::Error(L"Only 'string' properties may be prepended or appended to (key = '%ls')", key.c_str());
        return true;
    }
    std::wstring old = record->value.value_or(L"");
    // Path lists get a ';' between old and new text, other strings are joined directly. Appending
    // "/b" to "/a" gives "/a;/b" for a path key, and prepending gives "/b;/a".
    std::wstring separator = IsPathKey(key) && !old.empty() ? L";" : L"";
    ReplaceText(*entry, op == Operator::Append ? old + separator + value : value + separator + old);
    return true;
}

void ApplyKeyLine(PropertyTable* target, const std::wstring& line, const wchar_t* comment,
                  const wchar_t* filePath, bool allowUpdate, bool isUserFile)
{
    // The first '=' splits the line, so a value may contain more of them: "a=b=c" sets a to "b=c".
    size_t equals = line.find(L'=');
    // A malformed line may still hold a secret ("password hunter2"): it is shown masked.
    if (equals == std::wstring::npos || equals == 0)
        throw Exception(L"Key and value expected for %ls", ShownLine(line));
    // The character before '=' picks the operator and is then left out of the key: in "x+=1"
    // equals is 2 and keyLength is 1. A line such as "+=1" leaves no key and is refused below.
    Operator op = line[equals - 1] == L'+' ? Operator::Append : line[equals - 1] == L'-' ? Operator::Prepend : Operator::Set;
    size_t keyLength = op == Operator::Set ? equals : equals - 1;
    if (keyLength == 0)
        throw Exception(L"Key and value expected for %ls", ShownLine(line));
    std::wstring key = line.substr(0, keyLength);
    std::wstring value = Unescape(std::wstring_view(line).substr(equals + 1));
    // Runs after unescaping, so a backslash in a path has to be doubled in the file. An empty
    // value stays empty instead of becoming the file's folder.
    if (IsPathKey(key) && !value.empty())
        value = ResolvePathValue(value, filePath);
    if (op != Operator::Set && AppendOrPrepend(target, key, value, op))
        return;
    SetFromFile(target, key.c_str(), value.c_str(), comment && *comment ? comment : nullptr, allowUpdate, isUserFile);
}

// Changes an existing value or inserts a new one, and raises when a change is refused. An update
// replaces the text only; comment is used just for a new record, so the first definition's label,
// type and help remain.
void SetFromFileOrRaise(PropertyTable* target, const wchar_t* key, const wchar_t* value, const wchar_t* comment,
                        bool allowUpdate, bool isUserFile)
{
    PropertyEntry* existing = Lookup(target, key, nullptr);
    if (existing) {
        if (!allowUpdate)
            throw Util::BaseException(L"Updating existing property values not allowed");
        if (!existing->Record())
            throw Util::BaseException(L"Can only update individual properties table entries");
        // Once a user file has set a value, no later set from a file replaces it here, not even
        // one from another user file.
        if (existing->userModified)
            throw Util::BaseException(L"Can't modify a user-modified property value (K-V-P=%ls, %ls)", key,
                                      ShownValue(key, value));
        ReplaceText(*existing, value ? value : L"");
        existing->userModified = isUserFile;
        return;
    }
    auto record = std::make_shared<PropertyValue>();
    record->value = DupText(value, 0);
    if (comment)
        ParseComment(comment, record.get());
    InsertPath(target, key, PropertyEntry::MakeValue(std::move(record), isUserFile));
}

} // namespace

void ParseStream(PropertyTable* target, Util::StreamBuffer* input, PropertyTable* root,
                 const wchar_t* filePath, bool isUserFile)
{
    ParseState state{target, root, filePath ? filePath : L"", isUserFile, true, std::wstring()};
    if (root) {
        // Later files of the same base name (other folders, companions) layer onto the
        // table the first one created.
        std::wstring base = FileBaseName(filePath);
        // The current target is kept when root has no entry of this name yet.
        if (PropertyEntry* own = FindChild(root, base.c_str(), base.size()))
            state.target = own->SubTable();
    }
    std::wstring raw;
    LineReader reader(*input, state.filePath);
    while (reader.Next(raw, ++state.lineNumber)) {
        std::wstring line = CuTrim(raw.c_str(), true);
        // Blank lines leave the waiting comment alone, so a gap between a comment block and its
        // key line does no harm. They still count in lineNumber.
        if (line.empty())
            continue;
        if (line[0] == L'#')
            HandleCommentLine(state, line);
        else if (line[0] == L'[')
            HandleRootLine(state, line);
        else
            HandleKeyLine(state, std::move(line));
    }
}

void ApplyLine(PropertyTable* target, const std::wstring& line, const wchar_t* comment,
               const wchar_t* filePath, bool allowUpdate, bool isUserFile)
{
    try {
        // A set that is refused has already been caught and logged inside SetFromFile, so what
        // arrives here comes from splitting the line or resolving its path.
        ApplyKeyLine(target, line, comment, filePath, allowUpdate, isUserFile);
    } catch (const Util::BaseException& e) {
        Log::Severe(L"%ls", e.GetMessageText());
    }
}

void SetFromFile(PropertyTable* target, const wchar_t* key, const wchar_t* value, const wchar_t* comment,
                 bool allowUpdate, bool isUserFile)
{
    try {
        SetFromFileOrRaise(target, key, value, comment, allowUpdate, isUserFile);
    } catch (const Util::BaseException& e) {
        Log::Severe(L"%ls", e.GetMessageText());
    }
}

// The first LABEL and TYPE win. After a HELP line, every line not taken by a keyword continues the
// help text, and that includes a repeated LABEL or TYPE line.
void ParseComment(const wchar_t* comment, PropertyValue* record)
{
    if (!comment || !record)
        return;
    std::wstring help;
    bool helpMode = false;
    for (std::wstring_view rest(comment); !rest.empty();) {
        size_t end = rest.find(L'\n');
        std::wstring_view line = rest.substr(0, end);
        // Without a final line end, end is npos and the rest is emptied, which ends the loop.
        rest.remove_prefix(end == std::wstring_view::npos ? rest.size() : end + 1);
        if (StartsWith(line, L"LABEL:") && !record->label) {
            record->label = std::wstring(SkipSpace(line.substr(6)));
        } else if (StartsWith(line, L"TYPE:") && !record->type) {
            record->type = std::wstring(SkipSpace(line.substr(5)));
        } else if (StartsWith(line, L"HELP:")) {
            help += SkipSpace(line.substr(5));
            helpMode = true;
        } else if (helpMode) {
            // Continuation lines are joined by one space: "HELP: Size" followed by "in pixels"
            // gives "Size in pixels". No space is put in front while the help is still empty.
            if (!help.empty())
                help += L' ';
            help += SkipSpace(line);
        }
    }
    if (!help.empty())
        record->help = help;
}

} // namespace Props
