// Facts of the machine: operating system, release, architecture, host name, and the user's
// interface languages.
#pragma once

#include <string>
#include <vector>

namespace orvane::platform {

struct SystemFacts {
    std::string os;          // "linux"
    std::string os_version;  // VERSION_ID of /etc/os-release, else the kernel release
    std::string arch;        // uname's machine, e.g. "x86_64"
    std::string hostname;    // "unknown" when it cannot be read or is not valid UTF-8
};

SystemFacts system_facts();

// VERSION_ID of an os-release text (quotes removed), or empty.
std::string os_release_version(const std::string& os_release_text);

// The user's interface languages in order of preference: LANGUAGE (a ":"-separated list), then
// LC_ALL, LC_MESSAGES and LANG; empty entries are left out.
std::vector<std::string> preferred_languages();

}  // namespace orvane::platform
