/*
 * Keeps two maps keyed by database generation, the open sessions and the counts of outcomes being
 * written, under two locks. changing_ is taken first and held across database calls and the end
 * callback. mutex_ is taken inside it, around the maps alone, so a reader does not wait for a
 * database write. Opening, orphan closing and ending queue on changing_, while counting an outcome
 * needs only mutex_.
 */
#include "actors/upload/session_board.hpp"

#include "database/repositories/upload_sessions/upload_sessions.hpp"

namespace orvane::actors {

std::optional<std::string> UploadSessionBoard::current_for(std::uint64_t db_generation) const {
    std::lock_guard lock(mutex_);
    auto it = open_.find(db_generation);
    if (it == open_.end()) return std::nullopt;
    return it->second.id;
}

void UploadSessionBoard::set(std::optional<std::string> id, std::uint64_t db_generation) {
    std::lock_guard lock(mutex_);
    if (id)
        open_[db_generation] = Session{std::move(*id), db_generation, std::nullopt};
    else
        open_.erase(db_generation);
}

std::expected<std::string, std::string> UploadSessionBoard::open_for(const db::DbPool& database) {
    const std::uint64_t generation = database.generation();
    // Of two workers that start together, the second waits here, then finds the first one's
    // session in the check below and opens no second row.
    std::lock_guard change(changing_);
    if (auto id = current_for(generation)) return *id;
    const db::PinnedPool own(database);
    auto id = db::open_upload_session();
    if (!id) return id;
    std::lock_guard lock(mutex_);
    open_[generation] = Session{*id, generation, database};
    return id;
}

std::expected<void, std::string> UploadSessionBoard::close_orphans(const db::DbPool& database) {
    std::lock_guard change(changing_);
    const db::PinnedPool own(database);
    return db::close_orphan_upload_sessions(current_for(database.generation()));
}

std::vector<UploadSessionBoard::Session> UploadSessionBoard::sessions() const {
    std::lock_guard lock(mutex_);
    std::vector<Session> all;
    for (const auto& [generation, session] : open_) all.push_back(session);
    return all;
}

bool UploadSessionBoard::end_if_quiet(std::uint64_t db_generation,
                                      const std::function<void(const std::optional<Session>&)>& end) {
    // Still held while `end` runs, so `end` must not call open_for, close_orphans or end_if_quiet:
    // the thread would wait for itself.
    std::lock_guard change(changing_);
    std::optional<Session> ending;
    {
        // Count and removal share one lock: begin_outcome either comes first and prevents the end,
        // or comes later and finds no session.
        std::lock_guard lock(mutex_);
        if (auto w = writing_.find(db_generation); w != writing_.end() && w->second != 0) return false;
        if (auto it = open_.find(db_generation); it != open_.end()) {
            ending = std::move(it->second);
            open_.erase(it);
        }
    }
    // An upload that begins now waits in open_for until the row is closed, then opens a new one.
    end(ending);
    return true;
}

UploadSessionBoard::Outcome UploadSessionBoard::begin_outcome(std::uint64_t db_generation) {
    std::lock_guard lock(mutex_);
    ++writing_[db_generation];
    return Outcome(*this, db_generation);
}

std::uint64_t UploadSessionBoard::outcomes_in_progress(std::uint64_t db_generation) const {
    std::lock_guard lock(mutex_);
    auto it = writing_.find(db_generation);
    return it == writing_.end() ? 0 : it->second;
}

void UploadSessionBoard::end_outcome(std::uint64_t db_generation) {
    std::lock_guard lock(mutex_);
    // Erased at 0, so the map names only databases with work in hand.
    if (auto it = writing_.find(db_generation); it != writing_.end() && --it->second == 0) writing_.erase(it);
}

}  // namespace orvane::actors
