/*
 * Wraps OpenSSL so that callers pass and get plain strings. One-shot helpers return raw bytes or
 * their lowercase hex, and StreamDigest produces hex digests for data that arrives in chunks. Its
 * calls go in order: construct, update as often as needed, finish once, then read the hex fields.
 */
#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace orvane::service {

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // The unsigned loop type keeps the index within 0 to 15: byte 0xaf gives 'a', then 'f'.
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

static std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    // The buffer fits the largest digest, so just the first len bytes count: 16 for MD5, 32 for
    // SHA-256.
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256_raw(std::string_view data) {
    return digest(EVP_sha256(), data);
}
std::string sha256_hex(std::string_view data) {
    return to_hex(sha256_raw(data));
}
std::string md5_hex(std::string_view data) {
    return to_hex(digest(EVP_md5(), data));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // Throwing keeps the zero-filled string from being used as a random value.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("random source unavailable");
    return out;
}

std::string random_hex(std::size_t bytes) {
    return to_hex(random_bytes(bytes));
}

std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, int iterations) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out, out);
    return to_hex(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp needs equal sizes; its running time does not depend on where the bytes differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Defined here so that the header needs no OpenSSL types.
struct StreamDigest::State {
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    ~State() {
        EVP_MD_CTX_free(md5);
        EVP_MD_CTX_free(sha);
    }
};

StreamDigest::StreamDigest(bool with_sha256) : state_(std::make_unique<State>()) {
    EVP_DigestInit_ex(state_->md5, EVP_md5(), nullptr);
    if (with_sha256) {
        EVP_DigestInit_ex(state_->sha, EVP_sha256(), nullptr);
    } else {
        EVP_MD_CTX_free(state_->sha);
        // A null sha tells update and finish to skip SHA-256, which leaves sha256_hex empty. It
        // also keeps the destructor from freeing the context twice.
        state_->sha = nullptr;
    }
}

// Defaulted here because unique_ptr needs the complete State to delete it.
StreamDigest::~StreamDigest() = default;

void StreamDigest::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(state_->md5, data, size);
    if (state_->sha) EVP_DigestUpdate(state_->sha, data, size);
}

void StreamDigest::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->md5, out, &len);
    // Inside the class this name means the field, not the free function.
    md5_hex = to_hex(std::string_view(reinterpret_cast<char*>(out), len));
    if (state_->sha) {
        EVP_DigestFinal_ex(state_->sha, out, &len);
        sha256_hex = to_hex(std::string_view(reinterpret_cast<char*>(out), len));
    }
}

}  // namespace orvane::service
