// Hash providers: message digests behind five virtual operations, over OpenSSL's
// EVP interfaces. The Crypto script class and request signing use them.
//
// Failures of the hash service are thrown as integers: the OpenSSL error code when
// OpenSSL names one, else kErrOther; data after the digest is finished is refused
// with kErrParameterBad. libcrypto is opened when the first provider is made; when it
// cannot be, the Util::BaseException that names it is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// RFC 4648 Base64, standard alphabet with '=' padding, no line breaks.
std::wstring Base64Encode(const void* bytes, size_t length);

class hash_provider_impl {
public:
    virtual ~hash_provider_impl() = default;
    virtual bool is_real() const = 0;
    virtual void hash_data(const void* bytes, size_t length) = 0;
    // Completes the digest; later calls keep the first result.
    virtual void finish() = 0;
    // The digest in Base64, empty until finished.
    virtual std::wstring result_as_text() const = 0;
};

// The provider of an unusable Crypto object: takes any data and gives "".
class null_hash_provider_impl final : public hash_provider_impl {
public:
    bool is_real() const override { return false; }
    void hash_data(const void*, size_t) override {}
    void finish() override {}
    std::wstring result_as_text() const override { return {}; }
};

// A digest in progress; subclasses feed the bytes to their algorithm.
class cryptography_hash_provider_impl : public hash_provider_impl {
public:
    cryptography_hash_provider_impl() = default;
    cryptography_hash_provider_impl(const cryptography_hash_provider_impl&) = delete;
    cryptography_hash_provider_impl& operator=(const cryptography_hash_provider_impl&) = delete;
    bool is_real() const override { return true; }
    void hash_data(const void* bytes, size_t length) override;
    void finish() override;
    std::wstring result_as_text() const override;

protected:
    virtual void update(const unsigned char* bytes, size_t length) = 0;
    virtual std::vector<unsigned char> final_digest() = 0;

private:
    bool m_finished = false;
    std::vector<unsigned char> m_digest;
};

class md5_hash_provider_impl final : public cryptography_hash_provider_impl {
public:
    md5_hash_provider_impl();
    ~md5_hash_provider_impl() override;

protected:
    void update(const unsigned char* bytes, size_t length) override;
    std::vector<unsigned char> final_digest() override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

class hmac_sha256_hash_provider_impl final : public cryptography_hash_provider_impl {
public:
    // The key is copied into the MAC state; the caller may wipe its copy at once.
    hmac_sha256_hash_provider_impl(const unsigned char* key, size_t keyLength);
    ~hmac_sha256_hash_provider_impl() override;

protected:
    void update(const unsigned char* bytes, size_t length) override;
    std::vector<unsigned char> final_digest() override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
