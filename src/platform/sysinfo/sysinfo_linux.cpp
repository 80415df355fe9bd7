/*
 * Gathers the machine facts and the language list afresh on each call, from uname, the os-release
 * files, gethostname and the environment. No error reaches the caller: a fact that cannot be read
 * falls back to another source or to "unknown". The os-release text passes through read_file,
 * which yields an empty string on failure, so a missing file and a missing key look alike to
 * system_facts.
 */
#include "platform/sysinfo/sysinfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace orvane::platform {
namespace {

// The lead byte gives the sequence length, and 0 marks a byte that cannot lead: 0xC3 >> 5 is 6, so
// "é" (C3 A9) takes two bytes. An empty string passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

std::string read_file(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::string os_release_version(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        // The key is 11 characters long. The trailing CR or spaces go before the quotes, since the
        // quote test looks at the last character.
        std::string v = line.substr(11);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

SystemFacts system_facts() {
    SystemFacts f;
    f.os = "linux";
    struct utsname u {};
    const bool have_uname = ::uname(&u) == 0;
    f.arch = have_uname ? u.machine : "unknown";
    std::string version = os_release_version(read_file("/etc/os-release"));
    if (version.empty()) version = os_release_version(read_file("/usr/lib/os-release"));
    if (version.empty() && have_uname) version = u.release;
    f.os_version = version.empty() ? "unknown" : version;
    // Zeroed, and one byte longer than the length passed on, so a cut-off name still ends in NUL.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && valid_utf8(host))
        f.hostname = host;
    else
        f.hostname = "unknown";
    return f;
}

std::vector<std::string> preferred_languages() {
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            // "pt_BR::en" gives pt_BR, an empty item that is skipped, then en.
            const auto item = rest.substr(0, colon);
            if (!item.empty()) out.emplace_back(item);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v) out.emplace_back(v);
    return out;
}

}  // namespace orvane::platform
