// The signed-in user's database in the test's sandbox: the real pool and the real schema.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "database/connection.hpp"
#include "database/schema.hpp"

namespace orvane::testing {

inline void open_user_database(const std::string& user = "u1") {
    auto path = db::get_user_db_path(user);
    ASSERT_TRUE(path.has_value()) << path.error();
    auto pool = db::init_db_pool(*path);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto made = db::create_schema(conn->get());
    ASSERT_TRUE(made.has_value()) << made.error();
}

}  // namespace orvane::testing
