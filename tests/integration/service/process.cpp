/*
 * Runs the service executable as a child and hands it over once it has announced itself. The
 * child's standard output is a pipe, from which key=value lines are collected until "ready".
 * Memory figures come from Linux's /proc.
 */
#include "process.hpp"

#include "support/build_path.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace orvane::service::testing {

namespace {
long status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}
}  // namespace

Child::~Child() {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

int Child::stop(int signal) {
    int status = 0;
    ::kill(pid, signal);
    ::waitpid(pid, &status, 0);
    // Keeps the destructor from signalling a process that has already been reaped.
    pid = -1;
    return status;
}

long Child::rss_kib() const {
    return status_field(pid, "VmRSS");
}
long Child::peak_kib() const {
    return status_field(pid, "VmHWM");
}

Child start_executable(const std::vector<std::string>& args) {
    Child child;
    std::string exe = orvane::testing::build_path(ORVANE_SERVICE_EXE);
    int fds[2];
    if (::pipe(fds) != 0) return child;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        argv.push_back(exe.data());
        // execv wants writable pointers, so the arguments are copied first.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    child.pid = pid;
    FILE* out = ::fdopen(fds[0], "r");
    char line[4096];
    bool ready = false;
    // The parent closed its write end, so a child that exits early ends this loop instead of
    // blocking it.
    while (std::fgets(line, sizeof line, out)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l == "ready") {
            ready = true;
            break;
        }
        auto eq = l.find('=');
        // "a=b=c" is split at the first sign, into "a" and "b=c".
        if (eq != std::string::npos) child.printed[l.substr(0, eq)] = l.substr(eq + 1);
    }
    std::fclose(out);
    if (!ready) {
        int status = 0;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        child.pid = -1;
    }
    return child;
}

}  // namespace orvane::service::testing
