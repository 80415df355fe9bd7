// Runs the real program as a child process in the test's sandbox (headless: no display), with
// its standard output and error in a file, and talks to its loopback transport.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_path.hpp"
#include "support/test_env.hpp"
#include "support/eventually.hpp"

// Starts the program, finds its address in the captured output and speaks HTTP and WebSocket to
// it. A test builds a Program, passes the text from start_address() to Address::parse, and gives
// the result to EventSocket::open or call_command, which both authenticate with its cookie. The
// network calls block and report failure as false or an empty optional.
extern char** environ;

namespace orvane::testing {

// Owns one child process. The exit status is collected once and kept in status_, which the other
// methods and the destructor consult before they touch the pid again.
class Program {
  public:
    explicit Program(std::vector<std::string> args, std::string name = "program") {
        out_ = sandbox() / (name + ".out");
        std::vector<std::string> argv{build_path(ORVANE_UPLOADER_BIN)};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers refer into the strings of argv, so argv must not change or go away before
        // the spawn. The list ends with a null pointer, as exec requires.
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
            env.push_back(v);
        }
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The file is appended to, not truncated, so two runs with the same name in one sandbox
        // share their output. Runs that must be told apart need different names.
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // File actions run in the order added: descriptor 1 must already be the output file when 2
        // becomes its copy.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Only what the program opens itself: nothing of the test process is inherited.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        const int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns the error number itself. A pid of -1 marks that there is no child.
        if (rc != 0) pid_ = -1;
    }
    ~Program() {
        // A pid of -1 would make kill signal every process it may reach, and a pid already waited
        // for may belong to another process by now.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string output() const {
        std::ifstream in(out_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The loopback start address once printed (generous wait), or nothing when it ended first.
    std::optional<std::string> start_address() {
        static const std::regex re(R"(start_address=(\S+))");
        std::optional<std::string> address;
        orvane::testing::eventually([&] {
            std::smatch m;
            const std::string text = output();
            if (std::regex_search(text, m, re)) address = m[1].str();
            // Stopping at the child's end as well saves waiting out the limit for a program that
            // failed early.
            return address || exited(false);
        });
        return address;
    }
    // The exit status (waits for the end), -1 for a signal.
    int wait() {
        exited(true);
        // -2 means no status could be collected, distinct from -1 and from exit codes 0 to 255.
        return status_ ? *status_ : -2;
    }
    void kill9() {
        ::kill(pid_, SIGKILL);
        // Collecting the status here also keeps the destructor from signalling the pid again.
        wait();
    }

  private:
    // The system hands out a child's status only once, so later calls must answer from status_.
    // Without blocking, waitpid returns 0 while the child runs, which differs from pid_ and gives
    // false.
    bool exited(bool block) {
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, block ? 0 : WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
    }
    pid_t pid_ = -1;
    std::filesystem::path out_;
    std::optional<int> status_;
};

// Port and secret out of "http://127.0.0.1:PORT/?k=SECRET".
struct Address {
    std::uint16_t port = 0;
    std::string secret;
    // Port 4000 and secret abc give "orvane_k_4000=abc".
    std::string cookie() const { return "orvane_k_" + std::to_string(port) + "=" + secret; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // The whole text must match; otherwise the result keeps port 0 and an empty secret.
    static Address parse(const std::string& url) {
        static const std::regex re(R"(http://127\.0\.0\.1:(\d+)/\?k=([0-9a-zA-Z_-]+))");
        std::smatch m;
        Address a;
        if (std::regex_match(url, m, re)) {
            a.port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
            a.secret = m[2].str();
        }
        return a;
    }
};

// The page's events socket.
class EventSocket {
  public:
    bool open(const Address& a) {
        namespace websocket = boost::beast::websocket;
        boost::beast::error_code ec;
        ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), a.port}, ec);
        if (ec) return false;
        const std::string cookie = a.cookie(), origin = "http://" + a.host();
        // Must be set before the handshake, since it adds the cookie and origin to the upgrade
        // request.
        ws_.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& req) {
            req.set(boost::beast::http::field::cookie, cookie);
            req.set(boost::beast::http::field::origin, origin);
        }));
        ws_.handshake(a.host(), "/events", ec);
        return !ec;
    }
    // The next message, or nothing once the socket closed.
    std::optional<std::string> next(std::chrono::milliseconds limit = orvane::testing::kHangLimit) {
        boost::beast::flat_buffer b;
        boost::beast::error_code ec;
        // A message that never comes must not hang the test: the socket is shut after the limit.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock lock(m);
            // If the read ends before this wait begins, the predicate sees done and returns at
            // once. On a timeout the shutdown makes the blocked read fail, and the socket is of no
            // further use.
            if (!cv.wait_for(lock, limit, [&] { return done; })) ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
        });
        ws_.read(b, ec);
        {
            // Setting done under the lock keeps the notification from falling between the
            // watchdog's check and its sleep.
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
        // The watchdog refers to locals of this call, so it must end before they do.
        watchdog.join();
        if (ec) return std::nullopt;
        return boost::beast::buffers_to_string(b.data());
    }

  private:
    // Declared before ws_, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

// POST /ipc/<name> with the launch secret; the status and body (nothing when the connection
// ended without an answer).
inline std::optional<std::pair<int, std::string>> call_command(const Address& a, const std::string& name,
                                                               const std::string& body = "{}") {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::beast::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), a.port}, ec);
    if (ec) return std::nullopt;
    http::request<http::string_body> req{http::verb::post, "/ipc/" + name, 11};
    req.set(http::field::host, a.host());
    req.set(http::field::cookie, a.cookie());
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets the content length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    http::write(s, req, ec);
    if (ec) return std::nullopt;
    boost::beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res, ec);
    if (ec) return std::nullopt;
    // An error status from the server is still a result here; only a failed connection, write or
    // read gives nothing.
    return std::make_pair(static_cast<int>(res.result_int()), res.body());
}

}  // namespace orvane::testing
