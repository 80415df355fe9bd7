/*
 * Gives each test a folder of its own and points HOME, the XDG variables and TMPDIR into it. A
 * listener on the test events does this before the test starts and records the folder in one
 * shared path, on which sandbox(), make_dir() and write_file() build. After a test that did not
 * fail, the folder is deleted again. The listener has to be installed before the tests run; until
 * the first one starts, the shared path is empty.
 */
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace orvane::testing {
namespace fs = std::filesystem;

namespace {

fs::path& current() {
    static fs::path p;
    return p;
}

// Whether every folder above `dir` lets others through (nobody must reach the sandbox when a
// test drops root's rights).
bool others_reach(const fs::path& dir) {
    // The walk starts at the parent: `dir` itself gets the right from root_dir(), and a folder
    // that does not exist yet counts as open.
    for (fs::path p = fs::absolute(dir).parent_path();; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) return false;
        if (p == p.root_path()) return true;
    }
}

fs::path root_dir() {
    static const fs::path root = [] {
        const char* base = std::getenv("ORVANE_TEST_TMP");
        fs::path top = base && *base ? fs::path(base) : fs::temp_directory_path() / "orvane-tests";
        if (::geteuid() == 0 && !others_reach(top)) top = fs::temp_directory_path() / "orvane-tests";
        std::random_device rd;
        // The random part keeps a reused process id from landing in the leftovers of an earlier
        // run.
        const fs::path dir = top / (std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir);
        std::error_code ec;  // a shared top folder may be another user's
        for (const auto& p : {top, dir})
            fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add, ec);
        return dir;
    }();
    return root;
}

std::string safe_name(std::string s) {
    // Parameterized tests carry slashes in their names, which would nest folders: "A/B.c/0"
    // becomes "A_B_c_0".
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

class SandboxListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        // Keeps folders apart when a test is repeated or two names turn equal in safe_name().
        static int counter = 0;
        fs::path dir = root_dir() / (std::to_string(++counter) + "-" +
                                     safe_name(std::string(info.test_suite_name()) + "." + info.name()));
        fs::create_directories(dir);
        current() = dir;
        const std::pair<const char*, const char*> vars[] = {
            {"HOME", "home"},           {"XDG_DATA_HOME", "xdg/data"},
            {"XDG_CONFIG_HOME", "xdg/config"}, {"XDG_CACHE_HOME", "xdg/cache"},
            {"XDG_RUNTIME_DIR", "xdg/runtime"}, {"TMPDIR", "tmp"},
        };
        for (auto [name, sub] : vars) {
            fs::create_directories(dir / sub);
            ::setenv(name, (dir / sub).c_str(), 1);
        }
        // The XDG rules want this folder open to its owner alone.
        fs::permissions(dir / "xdg/runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (info.result() && !info.result()->Failed() && !std::getenv("ORVANE_KEEP_TEST_DIRS")) {
            std::error_code ec;
            fs::remove_all(current(), ec);
        }
    }
    // The process's own folder goes too once nothing of a failed test is left in it.
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        std::error_code ec;
        // With no test run the path is empty, and root_dir() would create the folder just to
        // remove it.
        if (!current().empty()) fs::remove(root_dir(), ec);
    }
};

}  // namespace

const fs::path& sandbox() { return current(); }

fs::path make_dir(const std::string& name) {
    fs::path p = current() / name;
    fs::create_directories(p);
    return p;
}

fs::path write_file(const fs::path& relative, const std::string& content) {
    fs::path p = current() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

void install_sandbox_listener() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SandboxListener);
}

}  // namespace orvane::testing
