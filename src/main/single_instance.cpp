/*
 * Decides whether this process runs alone and, if not, carries its arguments to the running one
 * over a Unix socket. Two file locks back this: one in the data directory, and one beside the
 * socket that makes its holder the channel's owner. The owner's HandOverServer serves one client
 * at a time on its own thread: it checks the user, reads JSON up to the end of the stream,
 * delivers it and then confirms. send_handover is the other end and counts only that confirmation
 * as success. Both ends must derive the same socket path from the same data directory.
 */
#include "main/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "shared/log.hpp"
#include "shared/os_error.hpp"
#include "shared/paths.hpp"

namespace orvane::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSingleInstanceLog = "app::main::single_instance";
// 1,048,576 bytes; a message of exactly this size still passes.
constexpr std::size_t kMaxMessage = 1 << 20;
// The sender compares the whole reply, newline included, so both ends must agree on it, even when
// two different builds meet.
constexpr std::string_view kAck = "ok\n";

std::string errno_text(int e) { return os_error_text(e); }

// FNV-1a: a short, stable name for the data directory.
std::string short_hash(std::string_view s) {
    std::uint64_t h = 1469598103934665603ULL;
    // Taken as unsigned: a negative char such as 0xC3 would be sign-extended and flip the upper 56
    // bits of h as well.
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // Padded to 16 digits, so the socket's file name always has the same length.
    return fmt::format("{:016x}", h);
}

// The kernel supplies the credentials, so the peer cannot choose them. A failed query counts as a
// stranger.
bool peer_is_me(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

// A private folder: created 0700, refused when it is a link, not a folder or not ours.
std::expected<void, std::string> private_dir(const fs::path& dir) {
    // An existing folder is no error here; the checks that follow judge it the same way as a new
    // one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    struct stat st{};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::unexpected(fmt::format("{} não é uma pasta privada deste usuário", dir.string()));
    // Only our own folder gets this far. 0755 & 0077 leaves 0055, so the mode is tightened to
    // 0700; a folder already at 0700 is left alone.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
    return {};
}

// A socket address for `path`. A path longer than the address allows is reached through its
// folder's descriptor ("/proc/self/fd/N/name"), which stays open as long as the address is used.
class SocketAddress {
  public:
    // Reports trouble through ok(), which callers must check before using the address.
    explicit SocketAddress(const fs::path& path) {
        std::memset(&addr_, 0, sizeof(addr_));
        addr_.sun_family = AF_UNIX;
        std::string p = path.string();
        // With the 108 bytes Linux gives sun_path, 107 characters fit beside the closing zero;
        // from 108 on the path goes through the folder.
        if (p.size() >= sizeof(addr_.sun_path)) {
            dir_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir_fd_ < 0) return;
            p = fmt::format("/proc/self/fd/{}/{}", dir_fd_, path.filename().string());
            if (p.size() >= sizeof(addr_.sun_path)) return;
        }
        // The extra byte copies the closing zero.
        std::memcpy(addr_.sun_path, p.c_str(), p.size() + 1);
        ok_ = true;
    }
    ~SocketAddress() {
        if (dir_fd_ >= 0) ::close(dir_fd_);
    }
    // A copy would close the same folder descriptor twice.
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool ok() const { return ok_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof(addr_); }

  private:
    sockaddr_un addr_{};
    int dir_fd_ = -1;
    bool ok_ = false;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer's end of stream, within `limit` bytes and `timeout_ms` per read.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit, int timeout_ms) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return std::unexpected("tempo esgotado na passagem de argumentos");
        if (r < 0) return std::unexpected(errno_text(errno));
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_text(errno));
        // The end of the stream is the only mark of a complete message, so a sender has to shut
        // down its writing side before it waits for a reply.
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return std::unexpected("mensagem grande demais");
    }
}

}  // namespace

LockOutcome acquire_instance_lock() {
    auto dir = get_app_data_dir();
    if (!dir) return LockNotEvaluated{fmt::format("diretório de dados: {}", dir.error())};
    return acquire_instance_lock_in(*dir);
}

LockOutcome acquire_instance_lock_in(const fs::path& data_dir) {
    if (auto made = create_private_dirs(data_dir); !made)
        return LockNotEvaluated{fmt::format("criar diretório de dados: {}", made.error())};
    const fs::path path = data_dir / kLockFileName;
    // Close-on-exec: a program we start (a browser) must never inherit the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return LockNotEvaluated{fmt::format("abrir arquivo de lock: {}", errno_text(errno))};
    // The lock belongs to the open descriptor: the kernel drops it when the process ends, even
    // after a crash, and a lock file left on disk blocks nobody. The descriptor must therefore
    // stay open for as long as the instance runs.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockAcquired{fd, path};
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    // Only this error proves another holder. Anything else leaves the question open, and main then
    // goes on starting.
    if (e == EWOULDBLOCK) return LockHeld{};
    return LockNotEvaluated{fmt::format("try_lock: {}", errno_text(e))};
}

std::expected<fs::path, std::string> handover_socket_path(const fs::path& data_dir) {
    fs::path base;
    // An empty variable counts as unset. The fallback folder carries the user id, so users sharing
    // the temporary directory do not meet in one folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        base = fs::path(runtime) / "orvane-uploader";
    else
        base = fs::temp_directory_path() / fmt::format("orvane-uploader-{}", ::getuid());
    if (auto ok = private_dir(base); !ok) return std::unexpected(ok.error());
    // Normalised first, so "/data/./app" and "/data/app" lead to the same socket.
    return base / fmt::format("instance-{}.sock", short_hash(data_dir.lexically_normal().string()));
}

std::string encode_handover(const HandOver& h) {
    nlohmann::json j;
    j["argv"] = h.argv;
    j["cwd"] = h.cwd;
    // Invalid UTF-8 in an argument is replaced; the default handler would throw and nothing would
    // be handed over.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<HandOver, std::string> decode_handover(std::string_view text) {
    // Parsing with exceptions off yields a discarded value for bad JSON, so broken input ends as
    // an error return.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("argv") || !j["argv"].is_array())
        return std::unexpected("mensagem de passagem inválida");
    HandOver h;
    for (const auto& a : j["argv"]) {
        // One argument that is not a string refuses the whole message; a partial list is never
        // delivered. A missing cwd, by contrast, just stays empty.
        if (!a.is_string()) return std::unexpected("mensagem de passagem inválida");
        h.argv.push_back(a.get<std::string>());
    }
    if (auto it = j.find("cwd"); it != j.end() && it->is_string()) h.cwd = it->get<std::string>();
    return h;
}

std::expected<std::unique_ptr<HandOverServer>, std::string> HandOverServer::listen(
    fs::path socket_path, std::function<void(HandOver)> deliver) {
    SocketAddress addr(socket_path);
    if (!addr.ok()) return std::unexpected("caminho do socket longo demais");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // The caller owns the channel, so a socket file left here belongs to an ended run.
    ::unlink(socket_path.c_str());
    // The socket file gets its mode from the umask at bind: 0777 without 0177 is 0600, so it is
    // never open to others, even briefly. The umask applies to the whole process and is put back
    // at once.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd, addr.get(), addr.size());
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        const int e = bound != 0 ? bind_errno : errno;
        ::close(fd);
        return std::unexpected(errno_text(e));
    }
    // Lets the destructor end a poll that has no timeout.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(errno_text(e));
    }
    return std::unique_ptr<HandOverServer>(new HandOverServer(fd, wake, std::move(socket_path), std::move(deliver)));
}

HandOverServer::HandOverServer(int fd, int wake_fd, fs::path path, std::function<void(HandOver)> deliver)
    : fd_(fd), wake_fd_(wake_fd), path_(std::move(path)), deliver_(std::move(deliver)) {
    // Started in the body, once the descriptors and the callback are set, because serve uses them
    // right away.
    thread_ = std::thread([this] { serve(); });
}

// Wake, join, then close: closing first could leave serve polling a descriptor number that
// something else has since reused.
HandOverServer::~HandOverServer() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_fd_);
    ::unlink(path_.c_str());
}

void HandOverServer::serve() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listening socket, so a stop wins over waiting clients.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The client may have gone between poll and accept; the server just waits for the next
        // one.
        if (client < 0) continue;
        // Clients are served in turn, so deliver_ runs on this thread and should return quickly;
        // others wait in the listen queue meanwhile.
        handle(client);
        ::close(client);
    }
}

void HandOverServer::handle(int client) {
    if (!peer_is_me(client)) {
        log::warn(kSingleInstanceLog,
                  "[SingleInstance] passagem de argumentos recusada: outro usuário");
        return;
    }
    auto text = read_all(client, kMaxMessage, 2000);
    if (!text) {
        log::warn(kSingleInstanceLog, "[SingleInstance] passagem de argumentos falhou",
                  {{"error", text.error()}});
        return;
    }
    auto message = decode_handover(*text);
    if (!message) {
        log::warn(kSingleInstanceLog, "[SingleInstance] passagem de argumentos falhou",
                  {{"error", message.error()}});
        return;
    }
    // The confirmation follows delivery. On each refusal above, the connection closes without it,
    // and the sender reads an empty reply and reports a failure.
    deliver_(std::move(*message));
    (void)write_all(client, kAck);
}

ChannelOutcome claim_handover_channel(const fs::path& data_dir, std::function<void(HandOver)> deliver) {
    auto socket = handover_socket_path(data_dir);
    if (!socket) return ChannelUnavailable{socket.error()};
    fs::path lock_path = *socket;
    // Appends to the file name, giving "instance-….sock.lock". The lock needs a file of its own
    // because listen removes and recreates the socket file.
    lock_path += ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ChannelUnavailable{errno_text(errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return ChannelTaken{};
        return ChannelUnavailable{errno_text(e)};
    }
    // The lock stays taken even when listening fails: a later start then reports the paths it
    // could not hand over instead of running beside this one.
    ChannelOwned owned;
    owned.lock_fd = fd;
    auto server = HandOverServer::listen(*socket, std::move(deliver));
    if (server)
        owned.server = std::move(*server);
    else
        owned.listen_error = server.error();
    return owned;
}

std::expected<void, std::string> send_handover(const fs::path& socket_path, const HandOver& message,
                                               std::chrono::milliseconds patience) {
    SocketAddress addr(socket_path);
    if (!addr.ok()) return std::unexpected("caminho do socket longo demais");
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string last_error;
    for (;;) {
        // A new socket for each attempt, since one whose connect failed is not reliably reusable.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(errno_text(errno));
        if (::connect(fd, addr.get(), addr.size()) == 0) {
            // Checked before any argument is sent, so another user's listener receives nothing.
            if (!peer_is_me(fd)) {
                ::close(fd);
                return std::unexpected("o socket da instância pertence a outro usuário");
            }
            std::expected<void, std::string> result;
            // The shutdown ends the message for the server's read_all while this side can still
            // receive the reply.
            if (!write_all(fd, encode_handover(message)) || ::shutdown(fd, SHUT_WR) != 0) {
                result = std::unexpected(errno_text(errno));
            } else {
                // The reply gets what is left of the patience, but at least one second: with 2000
                // ms and a connection after 1700 ms, the wait is 1000 ms and not 300.
                const int wait_ms = static_cast<int>(std::max<std::int64_t>(
                    1000, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                              .count()));
                auto ack = read_all(fd, 64, wait_ms);
                if (!ack) result = std::unexpected(ack.error());
                else if (*ack != kAck) result = std::unexpected("a instância em execução não confirmou a passagem");
            }
            ::close(fd);
            return result;
        }
        last_error = errno_text(errno);
        ::close(fd);
        // Checked after the attempt, so even zero patience makes one try. The error returned is
        // that of the last connect.
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(last_error);
        ::usleep(50'000);  // the running instance may still be starting its listener
    }
}

}  // namespace orvane::app
