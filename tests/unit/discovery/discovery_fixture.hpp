// A real user database in the sandbox, one target with a live monitoring, and helpers to make
// files and read rows.
#pragma once

#include "support/db_rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "support/test_env.hpp"
#include "support/eventually.hpp"

namespace orvane::monitoring::test {

namespace fs = std::filesystem;

// Each test starts from a fresh pool and the same target, t1. A derived fixture that overrides
// SetUp or TearDown must call these versions: first when setting up, because they create the root,
// and last when tearing down.
class DiscoveryDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Drops a pool left by an earlier test before a new one is opened.
        db::clear_db_pool();
        auto pool = db::init_db_pool(orvane::testing::sandbox() / "orvane.db");
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn.has_value()) << conn.error();
        auto schema = db::create_schema(conn->get());
        ASSERT_TRUE(schema.has_value()) << schema.error();
        // Raised only once the schema exists, because the actor holds its messages until this flag
        // is set and would then use the tables.
        db::set_db_ready(true);
        // The cache is global and every test reuses the id t1, so entries from another test could
        // otherwise be taken for this one's.
        db::TargetMidiasCache::global().invalidate("t1");
        root = orvane::testing::sandbox() / "fotos";
        fs::create_directories(root);
        exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Alvo')");
        exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '" +
             root.string() + "', 'active')");
    }
    void TearDown() override {
        db::TargetMidiasCache::global().invalidate("t1");
        // The flag goes down before the pool is cleared, so the database is not announced as ready
        // once its connections are gone.
        db::set_db_ready(false);
        db::clear_db_pool();
    }

  public:
    static void exec(const std::string& sql) { orvane::testing::exec_sql(sql); }
    static std::vector<std::string> rows(const std::string& sql) { return orvane::testing::query_rows(sql); }

    // Creates missing parent folders and replaces an existing file. A size of 0 still creates the
    // file, empty.
    static void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << std::string(size, fill);
    }

    // Polls until `done` holds; false when it did not within the guard time (a hang guard,
    // not a speed check).
    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds guard = orvane::testing::kHangLimit) {
        const auto until = std::chrono::steady_clock::now() + guard;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last check after the deadline catches a condition that came true during the final
        // sleep, and gives a guard of zero one try.
        return done();
    }

    fs::path root;
};

}  // namespace orvane::monitoring::test
