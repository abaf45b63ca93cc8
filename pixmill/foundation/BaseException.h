// The engine's exception family. Exceptions are values: thrown by value, caught by
// reference, and a copy takes over the message buffer so exactly one object owns it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <type_traits>

namespace Util {

class BaseException {
public:
    static constexpr size_t kMessageRoom = 16384; // wide characters, terminator included
    static constexpr size_t kFormatLimit = 512;   // formats this long or longer are refused

    BaseException();
    template <class... Args>
    explicit BaseException(const wchar_t* format, Args... args) : BaseException(FormatTag{}, format, args...)
    {
        // A std::wstring passed for %ls would compile and read garbage; refuse it here.
        static_assert(((std::is_arithmetic_v<Args> || std::is_enum_v<Args> || std::is_pointer_v<Args> ||
                        std::is_null_pointer_v<Args>)&&...),
                      "exception formats take numbers and pointers only (use .c_str() for texts)");
    }
    BaseException(const BaseException& other) noexcept;
    BaseException& operator=(const BaseException& other) noexcept;
    ~BaseException();

    const wchar_t* GetMessageText() const { return m_buffer ? m_buffer : m_fallback; }

    bool Format(const wchar_t* format, ...);
    bool FormatV(const wchar_t* format, va_list args);
    bool EnsureBuffer();
    void AppendFormatV(const wchar_t* format, va_list args);

private:
    struct FormatTag {};
    BaseException(FormatTag, const wchar_t* format, ...);
    void TakeFrom(const BaseException& other) noexcept;

    // Copies move the buffer, so the source must be writable through a const copy
    // constructor (the runtime copies thrown objects through one).
    mutable wchar_t* m_buffer = nullptr;
    const wchar_t* m_fallback;
};

// Members without extra fields take the root's formatting constructor as they are.
#define VELUMI_EXCEPTION_MEMBER(Name, Base)                                                                            \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        Name() = default;                                                                                              \
        template <class... Args>                                                                                       \
        explicit Name(const wchar_t* format, Args... args) : Base(format, args...)                                     \
        {                                                                                                              \
        }                                                                                                              \
    }

VELUMI_EXCEPTION_MEMBER(FileException, BaseException);
VELUMI_EXCEPTION_MEMBER(MessageException, BaseException);
VELUMI_EXCEPTION_MEMBER(MutexException, BaseException);
VELUMI_EXCEPTION_MEMBER(VRLException, BaseException);

class SocketException : public BaseException {
public:
    // Every socket message has exactly one integer placeholder, filled with the code.
    SocketException(const wchar_t* format, int32_t code);
    int32_t GetCode() const { return m_code; }

private:
    int32_t m_code;
};

class PipeException : public BaseException {
public:
    explicit PipeException(uint32_t code);
    uint32_t GetCode() const { return m_code; }

private:
    uint32_t m_code;
};

class MessageVersionException : public BaseException {
public:
    static constexpr int32_t kExpectedMajor = 3;
    MessageVersionException(int32_t major, int32_t minor);
    int32_t GetMajor() const { return m_major; }
    int32_t GetMinor() const { return m_minor; }

private:
    int32_t m_major;
    int32_t m_minor;
};

// Not part of the family: a polymorphic exception that start-up handlers accept and print.
class StructuredException {
public:
    virtual ~StructuredException() = default;
    virtual const wchar_t* GetMessageText() const = 0;
};

} // namespace Util

namespace Props {
VELUMI_EXCEPTION_MEMBER(Exception, Util::BaseException);
} // namespace Props
