// One Markreader object's Expat parser, and the calls of the script's handler members
// that Expat's callbacks make while a parse runs.
#pragma once

#include "sdk/OxSDK_ScriptHost.h"

#include <expat.h>

#include <array>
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

    // The script members Expat's callbacks call, in the order of kHandlerNames.
    static constexpr size_t kHandlerCount = 14;

    XML_Parser m_parser;
    jseContext m_cx = nullptr;
    jseVariable m_self = nullptr;
    // While feeding: a member handle per handler, which reads the member's value at each use,
    // so a handler a script replaces mid-parse is the one called. Null for a member that did
    // not exist when feeding began.
    std::array<jseVariable, kHandlerCount> m_members{};
    // While feeding: whether the object has the member itself (a script put it there) or
    // inherits it; -1 until asked. Asked once per feeding, since asking costs as much as a
    // call.
    std::array<signed char, kHandlerCount> m_own{};
    // While feeding: the global Array constructor, which makes the attribute arrays.
    jseVariable m_arrayFunction = nullptr;
    bool m_feeding = false;
    bool m_aborted = false;
};

} // namespace markreader
