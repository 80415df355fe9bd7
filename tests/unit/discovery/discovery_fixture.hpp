// A real user database in the sandbox, one target with a live monitoring, and helpers to make
// files and read rows.
#pragma once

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

namespace orvane::monitoring::test {

namespace fs = std::filesystem;

class DiscoveryDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db::clear_db_pool();
        auto pool = db::init_db_pool(orvane::testing::sandbox() / "orvane.db");
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn.has_value()) << conn.error();
        auto schema = db::create_schema(conn->get());
        ASSERT_TRUE(schema.has_value()) << schema.error();
        db::set_db_ready(true);
        db::TargetMidiasCache::global().invalidate("t1");
        root = orvane::testing::sandbox() / "fotos";
        fs::create_directories(root);
        exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Alvo')");
        exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '" +
             root.string() + "', 'active')");
    }
    void TearDown() override {
        db::TargetMidiasCache::global().invalidate("t1");
        db::set_db_ready(false);
        db::clear_db_pool();
    }

  public:
    static void exec(const std::string& sql) {
        auto pool = db::get_db_pool();
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn.has_value()) << conn.error();
        auto r = db::exec(conn->get(), sql);
        ASSERT_TRUE(r.has_value()) << r.error() << "\n" << sql;
    }

    // Every row of `sql`, columns joined with "|" (NULL as "NULL").
    static std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto pool = db::get_db_pool();
        if (!pool) return {"ERR: " + pool.error()};
        auto conn = pool->get();
        if (!conn) return {"ERR: " + conn.error()};
        auto st = db::Statement::prepare(conn->get(), sql);
        if (!st) return {"ERR: " + st.error()};
        for (;;) {
            auto row = st->step();
            if (!row) return {"ERR: " + row.error()};
            if (!*row) break;
            std::string line;
            for (int i = 0; i < st->column_count(); ++i) {
                if (i) line += "|";
                line += st->is_null(i) ? std::string("NULL") : st->column_text(i);
            }
            out.push_back(line);
        }
        return out;
    }

    static void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << std::string(size, fill);
    }

    // Polls until `done` holds; false when it did not within the guard time (a hang guard,
    // not a speed check).
    static bool eventually(const std::function<bool()>& done,
                           std::chrono::seconds guard = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + guard;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    fs::path root;
};

}  // namespace orvane::monitoring::test
