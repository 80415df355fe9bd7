// The upload session that is current, shared by the pool (which opens and closes it) and its
// workers (which tag each metric row with it as they write the row), and the uploads whose
// outcome is still being written: a session does not end under one of them, so no row of a
// session is written after its totals are taken. A session belongs to the user's database it was
// opened in: an upload of another database never takes it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "database/connection.hpp"

namespace orvane::actors {

class UploadSessionBoard {
public:
    // Held by a worker while it handles one reserved upload, until its outcome rows are written.
    class Outcome {
    public:
        explicit Outcome(UploadSessionBoard& board) : board_(&board) {}
        Outcome(Outcome&& o) noexcept : board_(std::exchange(o.board_, nullptr)) {}
        Outcome& operator=(Outcome&&) = delete;
        ~Outcome() {
            if (board_) board_->end_outcome();
        }

    private:
        UploadSessionBoard* board_;
    };

    std::optional<std::string> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    // The session, when it was opened in the database of generation `db_generation`.
    std::optional<std::string> current_for(std::uint64_t db_generation) const {
        std::lock_guard lock(mutex_);
        if (db_generation != db_generation_) return std::nullopt;
        return current_;
    }
    void set(std::optional<std::string> id, std::uint64_t db_generation) {
        std::lock_guard lock(mutex_);
        current_ = std::move(id);
        db_generation_ = db_generation;
    }
    // A session of the database open now.
    void set(std::optional<std::string> id) { set(std::move(id), db::current_db_generation()); }
    // Clears the session when no outcome is being written; false, and nothing changed, otherwise.
    bool clear_if_quiet() {
        std::lock_guard lock(mutex_);
        if (writing_ != 0) return false;
        current_.reset();
        return true;
    }
    [[nodiscard]] Outcome begin_outcome() {
        std::lock_guard lock(mutex_);
        ++writing_;
        return Outcome(*this);
    }
    std::uint64_t outcomes_in_progress() const {
        std::lock_guard lock(mutex_);
        return writing_;
    }

private:
    void end_outcome() {
        std::lock_guard lock(mutex_);
        --writing_;
    }

    mutable std::mutex mutex_;
    std::optional<std::string> current_;
    std::uint64_t db_generation_ = 0;
    std::uint64_t writing_ = 0;
};

}  // namespace orvane::actors
