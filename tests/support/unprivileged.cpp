/*
 * Switches the test process from root to the user "nobody" and back, or for good in a child. The
 * constructor gives the sandbox away, saves root's groups, drops the ids and then checks that the
 * sandbox is still reachable. A failing step leaves its reason in error_, and whatever was already
 * dropped is taken back by restore(), which the destructor calls too.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/test_env.hpp"

namespace orvane::testing {
namespace fs = std::filesystem;

namespace {

struct Ids {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

const Ids& nobody() {
    static const Ids ids = [] {
        Ids out;
        if (const passwd* pw = ::getpwnam("nobody")) {
            out.uid = pw->pw_uid;
            out.gid = pw->pw_gid;
        }
        return out;
    }();
    return ids;
}

std::string os_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Links are handed over themselves, never what they point to.
std::string hand_over(const fs::path& root, uid_t uid, gid_t gid) {
    if (::lchown(root.c_str(), uid, gid) != 0) return os_text("lchown") + " " + root.string();
    std::error_code ec;
    // An error ends the loop as the end of the walk does; ec tells the two apart below.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (::lchown(it->path().c_str(), uid, gid) != 0)
            return os_text("lchown") + " " + it->path().string();
    }
    return ec ? "cannot walk " + root.string() + ": " + ec.message() : std::string();
}

}  // namespace

uid_t unprivileged_uid() {
    return nobody().uid;
}
gid_t unprivileged_gid() {
    return nobody().gid;
}

Unprivileged::Unprivileged() {
    if (::geteuid() != 0) return;
    const Ids ids = nobody();
    // Comes before the ids change, since giving files to another user takes root's rights.
    if (auto e = hand_over(sandbox(), ids.uid, ids.gid); !e.empty()) {
        error_ = e;
        return;
    }
    egid_ = ::getegid();
    // A size of 0 asks just for the number of groups, to size the list.
    const int n = ::getgroups(0, nullptr);
    groups_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups_.data()) < 0) {
        error_ = os_text("getgroups");
        return;
    }
    // glibc applies each of these to every thread of the process.
    dropped_ = true;
    // The user id goes last: without root's effective id the two group calls would be refused.
    // dropped_ is already set, so a failure halfway is undone as well.
    if (::setgroups(0, nullptr) != 0) {
        error_ = os_text("setgroups");
    } else if (::setegid(ids.gid) != 0) {
        error_ = os_text("setegid");
    } else if (::seteuid(ids.uid) != 0) {
        error_ = os_text("seteuid");
    }
    if (!error_.empty()) {
        restore();
        return;
    }
    // A change of ids makes the process undumpable, and /proc/self then root's.
    (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // By the effective ids (access() alone would ask for the real ones, still root's).
    if (::faccessat(AT_FDCWD, sandbox().c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        error_ = os_text("nobody cannot reach the test folder") + " " + sandbox().string();
        restore();
    }
}

Unprivileged::~Unprivileged() {
    restore();
}

void Unprivileged::restore() {
    if (!dropped_) return;
    // Cleared first, so the destructor does nothing after a constructor that already restored. The
    // user id returns before the groups, which need root's rights to be set.
    dropped_ = false;
    (void)!::seteuid(0);
    (void)!::setegid(egid_);
    (void)!::setgroups(groups_.size(), groups_.data());
    (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

bool become_unprivileged_for_good() {
    const Ids ids = nobody();
    // With the saved id replaced too, no way back to root remains; groups again come before the
    // user.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(ids.gid, ids.gid, ids.gid) == 0 &&
           ::setresuid(ids.uid, ids.uid, ids.uid) == 0;
}

}  // namespace orvane::testing
