#include "database/full_disk.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFullDiskLog = "app::database::full_disk";
// The probe's checkpoint waits this long at most for readers still in the log.
constexpr int kProbeBusyMs = 200;
// How often the probe tries.
constexpr auto kProbeEvery = std::chrono::milliseconds(250);
// Free space the disk must have once the log is written back before the writes go again: room
// for the log to reach its next checkpoint (1000 pages, about 4 MiB) and for the database file to
// take those pages, twice over. The log the checkpoint cut back may give the disk that much
// itself; with less, the writes would fill it again before the next checkpoint, and the alert
// would go down and up while the disk stays full.
constexpr std::uint64_t kRoomToResume = std::uint64_t{8} << 20;

struct HoldState {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> held;  // main database files whose logs take no writes
    bool probing = false;        // the probe's thread runs
    std::atomic<bool> any{false};
    std::atomic<std::uint64_t> holds{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> probes{0};
};

// Never destroyed: the probe's thread and SQLite's files may outlive static destruction.
HoldState& hold_state() {
    static auto* s = new HoldState;
    return *s;
}

bool is_held(const std::string& database) {
    auto& h = hold_state();
    if (!h.any.load()) return false;
    std::lock_guard lock(h.mutex);
    return h.held.contains(database);
}

std::uint64_t room_left(const std::string& database) {
    struct statvfs st {};
    const fs::path dir = fs::path(database).parent_path();
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The log written back into the database file and cut to nothing, with room left beside it. On
// a connection of its own: the pool's may all be in use by writes that wait.
bool probe_database(const std::string& database, std::uint64_t room) {
    std::error_code ec;
    if (!fs::exists(database, ec)) return true;  // removed: nothing left to hold
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_timeout(db, kProbeBusyMs);
    // A connection that has read nothing yet has not opened the log: its checkpoint would do
    // nothing and succeed.
    int rc = sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    int log_frames = -1;
    int copied = -1;
    if (rc == SQLITE_OK)
        rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                       &copied);
    sqlite3_close_v2(db);
    return rc == SQLITE_OK && log_frames <= 0 && room_left(database) >= room;
}

void probe_until_released() {
    auto& h = hold_state();
    // Never under the state's lock: a log line may itself be a write, which reads the hold.
    log::warn(kFullDiskLog, "[Database] - disco cheio: escritas retidas até o log voltar ao banco");
    std::unique_lock lock(h.mutex);
    std::uint64_t tries = 0;
    for (;;) {
        lock.unlock();
        // Once per episode: the flag is already up on the later passes.
        mark_disk_full();
        lock.lock();
        h.changed.wait_for(lock, kProbeEvery);
        const std::vector<std::string> databases(h.held.begin(), h.held.end());
        lock.unlock();
        std::vector<std::string> released;
        for (const auto& database : databases) {
            h.probes.fetch_add(1);
            ++tries;
            if (probe_database(database, kRoomToResume)) released.push_back(database);
        }
        lock.lock();
        for (const auto& database : released) h.held.erase(database);
        if (!h.held.empty()) continue;
        h.any.store(false);
        disk_full_held().store(false);
        h.probing = false;
        lock.unlock();
        h.changed.notify_all();
        log::info(kFullDiskLog,
                  "[Database] - espaço em disco de volta: log gravado no banco, escritas liberadas",
                  {{"probes", tries}});
        clear_disk_full();
        return;
    }
}

void begin_hold(const std::string& database) {
    auto& h = hold_state();
    bool start = false;
    {
        std::lock_guard lock(h.mutex);
        if (!h.held.insert(database).second) return;
        h.any.store(true);
        disk_full_held().store(true);
        h.holds.fetch_add(1);
        start = !std::exchange(h.probing, true);
    }
    h.changed.notify_all();
    // Told and logged from the probe's thread: this one is inside a write of SQLite's.
    if (start) std::thread(probe_until_released).detach();
}

// The file layer: every call goes to the one it wraps, except a write to a held log.
struct GuardFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* database;  // the main database file this one belongs to; null for others
    bool log;
};

constexpr int kRealOffset = static_cast<int>((sizeof(GuardFile) + 15) & ~std::size_t{15});

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_guard{};

sqlite3_file* real_of(sqlite3_file* f) {
    return reinterpret_cast<GuardFile*>(f)->real;
}

int guard_close(sqlite3_file* f) {
    auto* g = reinterpret_cast<GuardFile*>(f);
    const int rc = g->real->pMethods ? g->real->pMethods->xClose(g->real) : SQLITE_OK;
    delete g->database;
    g->database = nullptr;
    return rc;
}
int guard_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}
int guard_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    auto* g = reinterpret_cast<GuardFile*>(f);
    if (g->log && g->database && is_held(*g->database)) {
        hold_state().refused.fetch_add(1);
        return SQLITE_FULL;
    }
    const int rc = g->real->pMethods->xWrite(g->real, buf, amount, offset);
    if ((rc & 0xff) == SQLITE_FULL && g->database) {
        hold_state().failed.fetch_add(1);
        begin_hold(*g->database);
    }
    return rc;
}
int guard_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int guard_sync(sqlite3_file* f, int flags) {
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int guard_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int guard_lock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int guard_unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int guard_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int guard_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int guard_sector_size(sqlite3_file* f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int guard_device(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int guard_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int guard_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void guard_shm_barrier(sqlite3_file* f) {
    real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int guard_shm_unmap(sqlite3_file* f, int remove) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
int guard_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    auto* r = real_of(f);
    if (r->pMethods->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return r->pMethods->xFetch(r, offset, amount, out);
}
int guard_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    auto* r = real_of(f);
    if (r->pMethods->iVersion < 3) return SQLITE_OK;
    return r->pMethods->xUnfetch(r, offset, p);
}

const sqlite3_io_methods kGuardMethods = {
    3,
    guard_close,
    guard_read,
    guard_write,
    guard_truncate,
    guard_sync,
    guard_file_size,
    guard_lock,
    guard_unlock,
    guard_check_reserved,
    guard_file_control,
    guard_sector_size,
    guard_device,
    guard_shm_map,
    guard_shm_lock,
    guard_shm_barrier,
    guard_shm_unmap,
    guard_fetch,
    guard_unfetch,
};

int guard_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* g = reinterpret_cast<GuardFile*>(f);
    g->base.pMethods = nullptr;
    g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
    g->real->pMethods = nullptr;
    g->database = nullptr;
    g->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = g_real->xOpen(g_real, name, g->real, flags, out_flags);
    // Whatever the wrapped layer opened is closed through this one.
    if (g->real->pMethods) g->base.pMethods = &kGuardMethods;
    if (rc == SQLITE_OK && name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0) {
        const char* main = (flags & SQLITE_OPEN_WAL) ? sqlite3_filename_database(name) : name;
        if (main) g->database = new std::string(main);
    }
    return rc;
}

int guard_delete(sqlite3_vfs*, const char* name, int sync) {
    return g_real->xDelete(g_real, name, sync);
}
int guard_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int guard_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
void* guard_dl_open(sqlite3_vfs*, const char* name) {
    return g_real->xDlOpen(g_real, name);
}
void guard_dl_error(sqlite3_vfs*, int n, char* out) {
    g_real->xDlError(g_real, n, out);
}
void (*guard_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_real->xDlSym(g_real, handle, symbol);
}
void guard_dl_close(sqlite3_vfs*, void* handle) {
    g_real->xDlClose(g_real, handle);
}
int guard_randomness(sqlite3_vfs*, int n, char* out) {
    return g_real->xRandomness(g_real, n, out);
}
int guard_sleep(sqlite3_vfs*, int us) {
    return g_real->xSleep(g_real, us);
}
int guard_current_time(sqlite3_vfs*, double* out) {
    return g_real->xCurrentTime(g_real, out);
}
int guard_last_error(sqlite3_vfs*, int n, char* out) {
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}
int guard_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
    return g_real->xCurrentTimeInt64(g_real, out);
}
int guard_set_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return g_real->xSetSystemCall(g_real, name, call);
}
sqlite3_syscall_ptr guard_get_call(sqlite3_vfs*, const char* name) {
    return g_real->xGetSystemCall(g_real, name);
}
const char* guard_next_call(sqlite3_vfs*, const char* name) {
    return g_real->xNextSystemCall(g_real, name);
}

}  // namespace

void install_full_disk_guard() {
    static const bool installed = [] {
        g_real = sqlite3_vfs_find(nullptr);
        // The version-3 calls below are forwarded as they are: only a layer that has them is
        // wrapped.
        if (!g_real || g_real->iVersion < 3) return false;
        g_guard.iVersion = 3;
        g_guard.szOsFile = kRealOffset + g_real->szOsFile;
        g_guard.mxPathname = g_real->mxPathname;
        g_guard.zName = "orvane-full-disk";
        g_guard.xOpen = guard_open;
        g_guard.xDelete = guard_delete;
        g_guard.xAccess = guard_access;
        g_guard.xFullPathname = guard_full_pathname;
        g_guard.xDlOpen = guard_dl_open;
        g_guard.xDlError = guard_dl_error;
        g_guard.xDlSym = guard_dl_sym;
        g_guard.xDlClose = guard_dl_close;
        g_guard.xRandomness = guard_randomness;
        g_guard.xSleep = guard_sleep;
        g_guard.xCurrentTime = guard_current_time;
        g_guard.xGetLastError = guard_last_error;
        g_guard.xCurrentTimeInt64 = guard_current_time64;
        g_guard.xSetSystemCall = guard_set_call;
        g_guard.xGetSystemCall = guard_get_call;
        g_guard.xNextSystemCall = guard_next_call;
        return sqlite3_vfs_register(&g_guard, 1) == SQLITE_OK;
    }();
    (void)installed;
}

bool writes_held() {
    return hold_state().any.load();
}

rt::Task<void> wait_for_disk_space(std::chrono::milliseconds poll) {
    while (writes_held()) co_await rt::app_clock().sleep_for(poll);
}

bool wait_for_disk_space_blocking(std::chrono::milliseconds at_most) {
    auto& h = hold_state();
    std::unique_lock lock(h.mutex);
    return h.changed.wait_for(lock, at_most, [&] { return h.held.empty(); });
}

FullDiskStats full_disk_stats() {
    auto& h = hold_state();
    return FullDiskStats{h.holds.load(), h.refused.load(), h.failed.load(), h.probes.load()};
}

}  // namespace orvane::db
