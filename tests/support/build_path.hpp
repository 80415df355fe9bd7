// Files of the build (the service, the program, copied fixtures) are compiled in relative to the
// build folder: an absolute path on the command line would keep the compiler cache from serving a
// clone in another folder. The folder is found again from the running executable.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace orvane::testing {

inline std::filesystem::path build_folder() {
    std::error_code ec;
    const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (auto dir = exe_dir; !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir;
        if (dir == dir.root_path()) break;
    }
    return exe_dir;
}

// Call before fork(): the child may only exec what the parent resolved.
inline std::string build_path(const std::string& relative) {
    static const std::filesystem::path root = build_folder();
    return (root / relative).string();
}

}  // namespace orvane::testing
