// A private session bus with a test notification daemon (python3-dbusmock), started once per
// test process: libnotify keeps the process's first session-bus connection.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.hpp"

namespace orvane::testing {

// A private dbus-daemon for this test process, named in DBUS_SESSION_BUS_ADDRESS; its pid, or -1
// when it gave no address.
inline pid_t start_session_bus() {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return pid;
}

class NotifyDaemon : public ::testing::Environment {
  public:
    void SetUp() override {
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() / ("orvane-notify-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        log_ = dir_ / "daemon.log";
        bus_pid_ = start_session_bus();
        ASSERT_GT(bus_pid_, 0) << "dbus-daemon gave no address";
        mock_pid_ = ::fork();
        if (mock_pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "notification_daemon", "-l",
                    log_.c_str(), nullptr);
            ::_exit(127);
        }
        const int waited = std::system("gdbus wait --session --timeout 300 org.freedesktop.Notifications");
        ASSERT_EQ(waited, 0) << "the test notification daemon did not come up";
    }
    void TearDown() override {
        for (pid_t pid : {mock_pid_, bus_pid_})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The daemon's record of method calls so far.
    std::string log_text() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Waits (generously) until the record holds `needle`.
    bool wait_for_log(const std::string& needle) const {
        return orvane::testing::eventually([&] { return log_text().find(needle) != std::string::npos; });
    }

  private:
    std::filesystem::path dir_;
    std::filesystem::path log_;
    pid_t bus_pid_ = -1;
    pid_t mock_pid_ = -1;
};

}  // namespace orvane::testing
