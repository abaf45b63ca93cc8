// A stream over an enciphered file: a plain header line naming what the file is,
// optional plain header entries ended by an empty line, then a body enciphered with the
// engine's own stream cipher (see EncrCipher.h). Reading loads and deciphers the whole
// file on the first read and serves the payload from memory; a body that does not
// decipher to the marker (a wrong key) is refused. Writing collects the payload and
// writes the file once, at Close. The body itself carries no length or checksum; a
// subclass that keeps them in a header entry checks them in CheckPayload.
#pragma once

#include "pixmill/foundation/stream/File.h"
#include "pixmill/foundation/stream/Stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Util {

class EncrFile : public Stream {
public:
    enum OpenMode { ModeRead, ModeWrite };

    // Type 3. The key bytes are kept complemented (SetKey).
    EncrFile(const std::wstring& path, const uint8_t* key, size_t keyLength, OpenMode mode = ModeRead);
    // A write-mode file not yet closed is written here only by subclasses' destructors
    // (the hooks below are gone by the time this one runs); failures are dropped.
    ~EncrFile() override;

    void SetKey(const uint8_t* key, size_t length);

    // Appends to the payload (write mode only; raises in read mode).
    void Write(const void* bytes, size_t count) override;
    // Loads on the first call (FileException on a missing file, a bad header or a body
    // without the marker), then copies from the payload; 0 at its end.
    size_t Read(void* buffer, size_t count) override;

    // Write mode: writes the file now, once. Raises FileException when it cannot.
    void Close();
    // The number of the header line's version text (0 before loading).
    double GetVersion() const { return m_version; }

protected:
    virtual const char* GetHeaderText() const = 0;
    // Both raise FileException "Invalid encrypted file: %ls."; an override that returns
    // takes the whole file (or the whole deciphered body) as it is.
    virtual void OnBadHeader(const std::wstring& path);
    virtual void OnMissingMarker(const std::wstring& path);
    virtual const char* GetVersionText() const { return "1.0"; }
    virtual bool WritesHeader() const { return true; }
    virtual void WriteHeaderEntries(File& file) { (void)file; }
    virtual bool WritesMarker() const { return true; }
    virtual void CheckVersion(double version, const std::wstring& path)
    {
        (void)version;
        (void)path;
    }
    // Skips lines up to and including the first empty one; the bytes it took.
    virtual size_t ReadHeaderEntries(const uint8_t* bytes, size_t count);
    // Runs once the body deciphered to the marker: the payload and how many body bytes the
    // file held. An override raises to refuse the file.
    virtual void CheckPayload(const std::vector<uint8_t>& payload, size_t storedBodyBytes, const std::wstring& path)
    {
        (void)payload;
        (void)storedBodyBytes;
        (void)path;
    }
    // Write mode: what will be enciphered, the marker first (empty before any write).
    const std::vector<uint8_t>& PlainBody() const { return m_body; }

    // For subclass destructors: writes a write-mode file that was not closed.
    void CloseQuietly() noexcept;

private:
    void Load();
    std::vector<uint8_t> ReadWholeFile() const;
    size_t SkipHeader(const std::vector<uint8_t>& file);

    std::wstring m_path;
    bool m_writeMode;
    std::vector<uint8_t> m_body; // the payload (read) or marker and payload (write)
    std::vector<uint8_t> m_key;  // complemented
    size_t m_position = 0;
    double m_version = 0;
    bool m_loaded = false;
    bool m_written = false;
};

} // namespace Util
