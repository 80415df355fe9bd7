// Starts the orvane-service executable as a child process and reads what it prints.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace orvane::service::testing {

struct Child {
    pid_t pid = -1;
    std::map<std::string, std::string> printed;  // key=value lines up to "ready"
    ~Child();
    long rss_kib() const;   // VmRSS
    long peak_kib() const;  // VmHWM
    // Sends `signal` and waits for the end; the wait status (for WIFSIGNALED and the like).
    int stop(int signal);
};

// Empty pid when the executable did not reach "ready".
Child start_executable(const std::vector<std::string>& args);

}  // namespace orvane::service::testing
