// Checksums of queued files: SHA-1 of the whole content, streamed through one 1 MiB buffer under
// a permit of the program-wide open-file bound, then recorded through the store hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/async/runtime.hpp"
#include "shared/checksum_request.hpp"

namespace orvane::monitoring {

using orvane::ChecksumMessage;

inline constexpr std::size_t kChecksumPiece = 1024 * 1024;

struct FileChecksum {
    std::string checksum;  // 40 lower-case hex digits
    std::uint64_t size = 0;
    std::chrono::steady_clock::time_point started;  // when the wait for the open-file permit began
};

// 40 lower-case hex digits of the SHA-1 of `data`.
std::string sha1_hex(std::string_view data);

// Blocking: hashes an open regular file from its current offset to its end. Reads until a read
// answers 0 bytes (a short read does not end it). Errors are "{os text}".
[[nodiscard]] std::expected<std::string, std::string> sha1_of_fd(
    int fd, std::size_t piece = kChecksumPiece);

// The file's checksum: absent when the file no longer exists; errors carry the texts
// "Erro ao ler metadados: {}", "Erro ao abrir arquivo para checksum: {}" and
// "Erro ao ler arquivo durante cálculo de checksum: {}". Only regular files are read, so a
// FIFO or device with a media name never blocks the reader.
rt::Task<std::expected<std::optional<FileChecksum>, std::string>> compute_file_checksum(
    std::string path);

// Where a computed checksum is recorded; the database engineer's repository fills these in.
struct ChecksumStore {
    // The duplicate index upsert; its failure is only a warning.
    std::function<std::expected<void, std::string>(const std::string& checksum, std::uint64_t size)>
        save_dedupe;
    // files.checksum, then the uploads rows (by upload id, else by file and target when the
    // request came from discovery); its failure ends the request.
    std::function<std::expected<void, std::string>(const ChecksumMessage& request,
                                                   const std::string& checksum)>
        save_checksum;
};

// One request, handled to completion with its log lines; nothing is retried. The store hooks
// run on the blocking pool.
rt::Task<void> handle_checksum_request(ChecksumMessage request, const ChecksumStore& store);

}  // namespace orvane::monitoring

namespace orvane::monitoring {

// The checksum actor's mailbox: unbounded, one request handled to completion at a time, in
// arrival order. Sending never waits; it fails only once the actor is closed.
class ChecksumActor {
  public:
    ChecksumActor(rt::asio::any_io_executor ex, ChecksumStore store);
    ChecksumActor(const ChecksumActor&) = delete;
    ChecksumActor& operator=(const ChecksumActor&) = delete;

    // False ("channel closed") once closed.
    bool send(ChecksumMessage request);
    // Requests already queued are still handled; later sends fail.
    void close();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvane::monitoring
