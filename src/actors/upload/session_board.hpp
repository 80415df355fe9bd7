// The open upload session of each user's database, shared by the pool and its workers. The first
// upload of a database that has none opens it as it starts (the pool's pass would come up to 3 s
// later, after a short busy period has ended, and its metric rows would have nowhere to go); the
// pool opens one when it sees queued work, and ends it when its database's queue has drained.
// Each metric row takes the session of its own database as the row is written. The board also
// counts, per database, the uploads whose outcome is still being written: a session does not end
// under one of them, so no row of a session is written after its totals are taken.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace orvane::actors {

class UploadSessionBoard {
public:
    // Held by a worker while it handles one reserved upload, until its outcome rows are written.
    class Outcome {
    public:
        Outcome(UploadSessionBoard& board, std::uint64_t db_generation) : board_(&board), generation_(db_generation) {}
        Outcome(Outcome&& o) noexcept : board_(std::exchange(o.board_, nullptr)), generation_(o.generation_) {}
        Outcome& operator=(Outcome&&) = delete;
        ~Outcome() {
            if (board_) board_->end_outcome(generation_);
        }

    private:
        UploadSessionBoard* board_;
        std::uint64_t generation_;
    };

    struct Session {
        std::string id;
        std::uint64_t db_generation = 0;
        // Where its row is; absent for one set by hand, which lives in whichever is open.
        std::optional<db::DbPool> database;
    };

    // The session open in the database of generation `db_generation`.
    std::optional<std::string> current_for(std::uint64_t db_generation) const;
    // Records a session opened elsewhere, or (with none) forgets that database's.
    void set(std::optional<std::string> id, std::uint64_t db_generation);
    // The same for the database open now.
    void set(std::optional<std::string> id) { set(std::move(id), db::current_db_generation()); }

    // The session of `database`: the one on the board, or else one opened there now (the newest
    // row an earlier run left open is taken up instead). Blocking; the failure is the store's.
    [[nodiscard]] std::expected<std::string, std::string> open_for(const db::DbPool& database);
    // Closes the rows an earlier run left open in `database`, all but its session on the board.
    [[nodiscard]] std::expected<void, std::string> close_orphans(const db::DbPool& database);

    // Every session on the board.
    std::vector<Session> sessions() const;
    // When no outcome of that database is being written: takes its session off the board and
    // hands it to `end` (nullopt when it has none), during which no session of any database can
    // be opened. Otherwise false, and `end` is not called.
    bool end_if_quiet(std::uint64_t db_generation, const std::function<void(const std::optional<Session>&)>& end);

    [[nodiscard]] Outcome begin_outcome(std::uint64_t db_generation);
    std::uint64_t outcomes_in_progress(std::uint64_t db_generation) const;

private:
    void end_outcome(std::uint64_t db_generation);

    mutable std::mutex mutex_;  // the maps, held only to read or change them
    std::mutex changing_;       // held while a session row is opened or ended
    std::map<std::uint64_t, Session> open_;
    std::map<std::uint64_t, std::uint64_t> writing_;
};

}  // namespace orvane::actors
