// The stream cipher of enciphered files: a 16-byte block transform of substitution
// tables drawn from the key and a fixed bit transposition, run in cipher-feedback mode
// over the whole body. One call enciphers or deciphers in place; neither can fail, and a
// wrong key only yields a body without the marker. The constants below are fixed for
// good: every enciphered file ever written depends on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Util {

struct EncrCipher {
    static constexpr int kRounds = 6;
    static constexpr uint32_t kInitialRegister = 0x6A09E667;
    static constexpr int kDrawsBeforeReduction = 8;
    // Output byte j takes bit b from input byte (j + kTransposeStep * b) % 16.
    static constexpr int kTransposeStep = 5;
    // 11 characters and LF at the start of every deciphered body.
    static constexpr char kMarker[] = "#VELUMI-ENC\n";
    static constexpr size_t kMarkerLength = 12;

    // key: the bytes the cipher works on (EncrFile passes its complemented key).
    static void Encipher(const uint8_t* key, size_t keyLength, uint8_t* data, size_t count);
    static void Decipher(const uint8_t* key, size_t keyLength, uint8_t* data, size_t count);
};

} // namespace Util
