// A signed-in user's work: everything the program does in the background for that user (a
// monitoring's start, its watcher and scans, discovery batches, the folder pass and its remote
// folders, target sync and media fetch, checksums, notices, log rows, target clean-up, the
// recovery runs, the page's commands). It belongs to the sign-in and the database it began
// under: its steps reach that database only (db::get_db_pool), send that sign-in's token only
// (http::get_auth_token) and write their log rows and notices there only.
//
// A user's work begins when the user's database is open and ends at a sign-out, at a new token
// or when the next database opens. Ending it stops its watchers and scans and drops what it
// still had queued; what is in flight finishes in its own database, and its requests are not
// sent (kUserWorkEnded), which is never a failure of a file or an album. The stored monitorings
// are left as they are, so the page starts them afresh at the user's next sign-in.
//
// Work is handed its owner once, when it starts (rt::within, or an executor bound with
// rt::bind_context); spawned tasks, blocking jobs and mailbox messages carry it on.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"

namespace orvane::http {

// The answer to a request of work whose user has signed out (or whose database was replaced):
// not sent, not retried, and not a failure of what it was for.
inline constexpr std::string_view kUserWorkEnded =
    "Sessão do usuário encerrada; requisição não enviada";
// The answer to a database opening that a sign-out overtook: nothing was opened.
inline constexpr std::string_view kOpeningOvertaken =
    "Sessão encerrada antes de o banco do usuário abrir; nada foi aberto";

class UserWork final : public db::DatabaseOwner {
  public:
    UserWork(std::string user_id, db::DbPool database, std::optional<std::string> token);

    const std::string& user_id() const { return user_id_; }
    bool ended() const override { return ended_.load(std::memory_order_acquire); }
    // The token its requests carry: the one it began under, or (when it began with none) the
    // first one stored after; kUserWorkEnded once it has ended.
    std::expected<std::string, std::string> token() const;
    // Runs `stop` once when the work ends; at once when it already has.
    void on_end(std::function<void()> stop) const;

  private:
    friend void end_user_work();
    friend std::shared_ptr<const UserWork> begin_user_work(std::string, db::DbPool,
                                                           std::optional<std::uint64_t>);
    friend bool accept_token_for_current_work(std::string_view token);
    void end() const;

    std::string user_id_;
    mutable std::mutex mutex_;
    mutable std::optional<std::string> token_;
    mutable std::vector<std::function<void()>> stops_;
    mutable std::atomic<bool> ended_{false};
};
using UserWorkPtr = std::shared_ptr<const UserWork>;

// The work of the user whose database is open, or nullptr (nobody signed in, or signed out).
UserWorkPtr current_user_work();
// The current work when `database` is its database, else nullptr (its user has signed out).
UserWorkPtr user_work_for(const std::optional<db::DbPool>& database);
// The user's work the running step belongs to, or nullptr.
const UserWork* running_user_work();

// The open database's user begins their work (ending the one before, if any) and uploads may go
// on (open_session). With `asked_at_epoch`, nothing begins (nullptr) when a sign-out or another
// sign-in came after that epoch.
UserWorkPtr begin_user_work(std::string user_id, db::DbPool database,
                            std::optional<std::uint64_t> asked_at_epoch = std::nullopt);
// Ends the current work, if any: a sign-out, or another database about to open.
void end_user_work();
// A token stored for the current work: kept when it is the work's own (or the work had none);
// a different one is another sign-in, which ends the work. False when it ended it.
bool accept_token_for_current_work(std::string_view token);

// Whom work started now (a page's command, a periodic pass) is for: the current user's work;
// while the session is open without one (a database opened directly, as tools and tests do), one
// owner of the open database; nobody (nullptr) once signed out or before any database.
rt::ContextPtr work_for_now();
// The same for a periodic pass (the folder pass, the recovery runs); absent once signed out or
// while a database is opening: the pass waits for the next sign-in.
std::optional<rt::ContextPtr> periodic_pass_owner();

// Counts sign-outs and new sign-ins: a database opening asked for before a change of it opens
// nothing when it completes.
std::uint64_t sign_in_epoch();
void advance_sign_in_epoch();

}  // namespace orvane::http
