// One Markreader object's Expat parser, and the calls of the script's handler members
// that Expat's callbacks make while a parse runs.
#pragma once

#include "sdk/OxSDK_ScriptHost.h"

#include <expat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace markreader {

class Parser {
public:
    // Null when Expat cannot make one. With namespaces, names read URI, separator, local name.
    static std::unique_ptr<Parser> Create(const char* encoding, char separator, bool namespaces);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // While a parse call runs: the call's context and this object, which the handlers are
    // members of. A parse started from one of this parser's own handlers would re-enter
    // Expat, so it is refused with a script error.
    class Feeding {
    public:
        Feeding(Parser& parser, jseContext cx, jseVariable self);
        ~Feeding();
        Feeding(const Feeding&) = delete;
        Feeding& operator=(const Feeding&) = delete;

    private:
        Parser& m_parser;
    };

    // Expat's status, 1 or 0. A handler that threw stops the parse: the result is then 0 and
    // the script sees the handler's exception.
    int Parse(std::string_view text, bool isFinal);
    void* Buffer(size_t bytes);
    bool ParseBuffer(int bytes, bool isFinal);
    // The last parse stopped because a handler failed.
    bool Aborted() const { return m_aborted; }

    int ErrorCode() const;
    static const char* ErrorString(int code);
    unsigned long ErrorLine() const;
    unsigned long ErrorColumn() const;
    long long ByteIndex() const;
    int SpecifiedAttributeCount() const;
    bool SetBase(const std::string& base);
    std::string Base() const;
    void SetEncoding(const std::string& name);
    bool SetParamEntityParsing(int mode);

private:
    explicit Parser(XML_Parser parser);
    void InstallCallbacks();

    struct Callbacks;
    friend struct Callbacks;
    struct Argument;
    // While feeding: a script string of the text, and one of the attribute texts.
    Argument NewString(std::string_view utf8);
    Argument NewAttributeArray(const XML_Char** attributes);

    // The script members Expat's callbacks call, in the order of kHandlerNames.
    static constexpr size_t kHandlerCount = 14;

    XML_Parser m_parser;
    jseContext m_cx = nullptr;
    const ScriptHostTable* m_host = nullptr; // the context's, while feeding
    jseVariable m_self = nullptr;
    // While feeding: a member handle per handler, which reads the member's value at each use,
    // so a handler a script replaces mid-parse is the one called. Null for a member that did
    // not exist when feeding began.
    std::array<jseVariable, kHandlerCount> m_members{};
    // While feeding: whether the object has the member itself (a script put it there) or
    // inherits it; -1 until asked. Asked once per feeding, since asking costs as much as a
    // call.
    std::array<signed char, kHandlerCount> m_own{};
    // While feeding: the global Array constructor's value, which makes the attribute arrays.
    jseVariable m_arrayFunction = nullptr;

    // While feeding: script strings of short texts, so that the names and texts a document
    // repeats are converted once. A slot keeps its handle and takes a new text on a miss;
    // a slot already handed out for the event being called is not overwritten.
    struct CachedText {
        std::string utf8;
        jseVariable var = nullptr;
        uint64_t event = 0;
    };
    static constexpr size_t kCachedTexts = 512;
    static constexpr size_t kLongestCachedText = 64;
    std::array<CachedText, kCachedTexts> m_texts;
    uint64_t m_event = 0;
    std::wstring m_wide; // conversion buffer
    bool m_feeding = false;
    bool m_aborted = false;
};

} // namespace markreader
