// A shared library a device opens by name at its first use, and the calls it takes from
// it: the first failure (the library or a symbol missing) is kept as the reason, with the
// loader's own message. Header only, so a codec's fuzz target can take it without the glue.
#pragma once

#include <dlfcn.h>

#include <string>

namespace oxsdk {

class OpenedLibrary {
public:
    // RTLD_NOW: a library that lacks a symbol it needs fails here, not in the middle of its
    // work; RTLD_LOCAL keeps its symbols from the engine and the other devices.
    explicit OpenedLibrary(const char* fileName) : m_name(fileName), m_handle(dlopen(fileName, RTLD_NOW | RTLD_LOCAL))
    {
        if (!m_handle)
            m_failure = m_name + " cannot be opened: " + LoaderMessage();
    }

    // Sets the slot to the symbol's address; after the first failure nothing more is asked.
    template <class Fn>
    void Resolve(Fn*& slot, const char* symbol)
    {
        if (!m_failure.empty())
            return;
        dlerror();
        slot = reinterpret_cast<Fn*>(dlsym(m_handle, symbol));
        if (!slot)
            m_failure = m_name + " has no " + symbol + ": " + LoaderMessage();
    }

    // Empty when the library and every symbol asked for were found.
    const std::string& failure() const { return m_failure; }

private:
    static std::string LoaderMessage()
    {
        const char* message = dlerror();
        return message ? message : "no message";
    }

    std::string m_name;
    void* m_handle;
    std::string m_failure;
};

} // namespace oxsdk
