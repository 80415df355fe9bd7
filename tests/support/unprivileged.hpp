// Permission checks that hold whoever runs the suite: root reads every folder and opens every
// file, so a test of an unreadable folder or file acts, for that part, as the user "nobody".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvane::testing {

// While alive, the whole process (every thread) acts as "nobody": effective user and group
// nobody's, no supplementary groups. The real and saved ids stay root's, so the destructor takes
// root back. The running test's sandbox is handed to nobody first, so the test still reaches its
// own files (a folder closed with mode 0 stays closed: the owner has no rights on it either).
// For a user who is not root it changes nothing: the test already runs unprivileged.
class Unprivileged {
  public:
    Unprivileged();
    ~Unprivileged();
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

    // True when the process now acts without privileges; else error() says why.
    explicit operator bool() const { return error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    void restore();

    bool dropped_ = false;
    gid_t egid_ = 0;
    std::vector<gid_t> groups_;
    std::string error_;
};

// nobody's ids (65534 when the system has no such user).
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// For a child after fork(): becomes nobody for good (real, effective and saved ids, no
// supplementary groups). False when that failed.
bool become_unprivileged_for_good();

}  // namespace orvane::testing
