// A small SQLite layer for the service's own file: one connection guarded by a mutex for the
// writes, a pool of read connections beside it, prepared statements with bound values only.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orvane::service {

// Thrown for a statement the service itself got wrong or a failing database; the handler edge
// turns it into a 500 answer.
struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The writer's lock. A waiter first tries for a short while before it sleeps: writes hold the
// lock for tens of microseconds, and a sleeping waiter's wake-up left the lock idle for longer
// than that while every other writer queued behind it.
class WriterMutex {
  public:
    void lock() {
        for (int i = 0; i < kTries; ++i) {
            if (mutex_.try_lock()) return;
            std::this_thread::yield();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    static constexpr int kTries = 64;
    std::recursive_mutex mutex_;
};

class Db {
  public:
    static std::expected<std::unique_ptr<Db>, std::string> open(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    sqlite3* raw() { return db_; }
    WriterMutex& mutex() { return mutex_; }
    void exec(const char* sql);
    std::int64_t last_insert_id() { return sqlite3_last_insert_rowid(db_); }
    int changes() { return sqlite3_changes(db_); }

    // Statements are parsed once per text and kept between uses (reset, bindings cleared).
    sqlite3_stmt* take_statement(const char* sql);
    void give_back_statement(const char* sql, sqlite3_stmt* stmt);

    // A connection of its own for a read outside any write: in WAL mode it sees the last commit
    // and neither waits for the write lock nor holds it up. Back to the pool when it goes.
    class Reader {
      public:
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        ~Reader();
        Db& operator*() const { return *conn_; }

      private:
        friend class Db;
        Reader(Db& owner, std::unique_ptr<Db> conn) : owner_(owner), conn_(std::move(conn)) {}
        Db& owner_;
        std::unique_ptr<Db> conn_;
    };
    Reader reader();

  private:
    enum class Role { Writer, Reader, Checkpointer };
    explicit Db(sqlite3* db) : db_(db) {}
    static std::expected<std::unique_ptr<Db>, std::string> open_connection(const std::string& path, Role role);
    // The log is copied back into the file on a thread of its own: in the commit that filled it,
    // the copy and its sync held the write lock, and every writer waited 10 ms and more.
    static int on_wal_commit(void* self, sqlite3* db, const char* name, int frames);
    void run_checkpoints();
    sqlite3* db_;
    std::string path_;
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Db>> readers_;
    std::mutex checkpoint_mutex_;
    std::condition_variable checkpoint_wake_;
    bool checkpoint_wanted_ = false;
    bool closing_ = false;
    std::thread checkpointer_;
    WriterMutex mutex_;
    std::mutex kept_mutex_;
    std::unordered_multimap<std::string, sqlite3_stmt*> kept_;
};

class Stmt {
  public:
    Stmt(Db& db, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::nullopt_t);
    Stmt& bind(int i, const std::optional<std::int64_t>& v);
    Stmt& bind(int i, const std::optional<std::string>& v);

    bool step();  // true while a row is available
    void run();   // steps to the end
    std::int64_t i64(int col);
    double f64(int col);
    std::string text(int col);
    bool is_null(int col);
    std::optional<std::int64_t> opt_i64(int col);
    std::optional<std::string> opt_text(int col);

  private:
    Db& db_;
    const char* sql_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Tx {
  public:
    explicit Tx(Db& db);
    ~Tx();
    void commit();

  private:
    Db& db_;
    bool done_ = false;
};

}  // namespace orvane::service
