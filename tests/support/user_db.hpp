// The signed-in user's database in the test's sandbox: the real pool and the real schema, ready.
#pragma once

#include <gtest/gtest.h>

#include <memory>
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
    db::set_db_ready(true);  // its schema stands, as at the end of a sign-in
}

// The running test's steps as steps of the open database's user's work, as a background service's
// are: what they log and notify goes to that database.
inline std::shared_ptr<const rt::Context> work_of_open_database() {
    return std::make_shared<const db::DatabaseOwner>(db::get_db_pool().value());
}

}  // namespace orvane::testing
