// One running instance per user and data directory: an exclusive lock on a file in the data
// directory (released by the system when the process ends, also after a crash), and a private
// hand-over channel through which a later start passes its arguments to the running instance.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace orvane::app {

inline constexpr std::string_view kLockFileName = "orvane-uploader.instance.lock";

struct LockAcquired {
    int fd = -1;  // kept open (and locked) until the process ends
    std::filesystem::path path;
};
struct LockHeld {};
struct LockNotEvaluated {
    std::string reason;
};
using LockOutcome = std::variant<LockAcquired, LockHeld, LockNotEvaluated>;

// The data directory is created (with its parents, 0700) when missing. Logs nothing.
LockOutcome acquire_instance_lock();
LockOutcome acquire_instance_lock_in(const std::filesystem::path& data_dir);

// What a later start hands over.
struct HandOver {
    std::vector<std::string> argv;  // program path first
    std::string cwd;
};

// The socket of the instance that runs on `data_dir`: in $XDG_RUNTIME_DIR/orvane-uploader
// (0700; else a private folder under the temp folder), named after the data directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> handover_socket_path(
    const std::filesystem::path& data_dir);

// The running instance's end: accepts connections of this user only (peer uid checked) on a
// thread of its own, reads one hand-over per connection, hands it to `deliver` and acknowledges
// it after `deliver` returned. Stops when destroyed.
class HandOverServer {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<HandOverServer>, std::string> listen(
        std::filesystem::path socket_path, std::function<void(HandOver)> deliver);
    ~HandOverServer();
    HandOverServer(const HandOverServer&) = delete;
    HandOverServer& operator=(const HandOverServer&) = delete;

  private:
    HandOverServer(int fd, int wake_fd, std::filesystem::path path, std::function<void(HandOver)> deliver);
    void serve();
    void handle(int client);

    int fd_;
    int wake_fd_;  // eventfd that ends the accept loop
    std::filesystem::path path_;
    std::function<void(HandOver)> deliver_;
    std::thread thread_;
};

// The single-instance channel that a start reaching the shell claims, whether or not it holds
// the instance lock: a lock file beside the hand-over socket keeps one owner at a time, so a
// start that could not evaluate the instance lock still never runs beside another.
struct ChannelOwned {
    int lock_fd = -1;  // kept open (and locked) until the process ends
    std::unique_ptr<HandOverServer> server;  // none when listening failed (listen_error)
    std::string listen_error;
};
struct ChannelTaken {};  // another instance owns it: hand over and end
struct ChannelUnavailable {
    std::string reason;
};
using ChannelOutcome = std::variant<ChannelOwned, ChannelTaken, ChannelUnavailable>;

ChannelOutcome claim_handover_channel(const std::filesystem::path& data_dir,
                                      std::function<void(HandOver)> deliver);

// A later start's end: connects (retrying while the running instance is still starting, up to
// `patience`), checks that the peer is this user, sends and waits for the acknowledgement.
[[nodiscard]] std::expected<void, std::string> send_handover(const std::filesystem::path& socket_path,
                                                             const HandOver& message,
                                                             std::chrono::milliseconds patience);

// The wire form: one JSON object {"argv":[...],"cwd":"..."}.
std::string encode_handover(const HandOver& h);
[[nodiscard]] std::expected<HandOver, std::string> decode_handover(std::string_view text);

}  // namespace orvane::app
