// Digests, HMAC, key derivation and random values (OpenSSL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::service {

std::string to_hex(std::string_view bytes);
std::string sha256_raw(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw bytes
std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t bytes);
// PBKDF2-HMAC-SHA256, hex of 32 bytes.
std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, int iterations);
bool constant_time_equal(std::string_view a, std::string_view b);

// MD5 and SHA-256 of a stream fed in chunks.
class StreamDigest {
  public:
    explicit StreamDigest(bool with_sha256 = true);
    ~StreamDigest();
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;
    void update(const void* data, std::size_t size);
    void finish();  // after this, md5_hex and sha256_hex hold the results
    std::string md5_hex;
    std::string sha256_hex;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvane::service
