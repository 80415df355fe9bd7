/*
 * Checks reading and writing of preferences by key through the process-wide connection pool, since
 * neither operation takes a pool argument. The fixture opens a pool and creates the schema before
 * each of its tests, while the first test runs without a fixture and empties the pool slot itself.
 * A read can end in three ways, an error, no row or a stored text, and the helper that turns a
 * read into a bool takes that whole result.
 */
#include <gtest/gtest.h>

#include "database/preferences.hpp"
#include "database/schema.hpp"
#include "db_fixture.hpp"

namespace orvane::db::test {
namespace {

class PreferencesTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        pool_.emplace(open_pool());
        ASSERT_TRUE(create_schema(*pool_->get()));
    }
    void TearDown() override {
        // Lets go of this copy of the pool before the base class tears down what the pool was
        // opened on.
        pool_.reset();
        DbTest::TearDown();
    }
    std::optional<DbPool> pool_;
};

TEST(PreferencesBeforeSignIn, BothOperationsFailWithThePoolText) {
    // Empties the slot first, so the result does not depend on which test ran earlier in the
    // process.
    clear_db_pool();
    auto get = get_preference_value("uploads_paused");
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error(), "Database não inicializado. Faça login primeiro.");
    EXPECT_FALSE(preference_is_true(get));
    auto set = set_preference_value("uploads_paused", "true");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "Database não inicializado. Faça login primeiro.");
}

TEST_F(PreferencesTest, OnlyExactlyTrueCountsAsSet) {
    struct Case {
        const char* stored;
        bool set;
    };
    const Case cases[] = {{"true", true},   {"TRUE", false},  {"True", false},
                          {" true", false}, {"true ", false}, {"1", false},
                          {"yes", false},   {"", false},      {"false", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(set_preference_value(kPrefUploadsPaused, c.stored));
        auto read = get_preference_value(kPrefUploadsPaused);
        ASSERT_TRUE(read) << read.error();
        // The fallback text separates a stored empty string from a missing row; with "" as the
        // fallback both would pass.
        EXPECT_EQ(read->value_or("<absent>"), c.stored);
        EXPECT_EQ(preference_is_true(read), c.set) << "'" << c.stored << "'";
    }
    auto missing = get_preference_value(kPrefUploadLocalChecksumDedupe);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(preference_is_true(missing));
}

TEST_F(PreferencesTest, WritingTwiceKeepsOneRowWithBothTimesOfTheLastWrite) {
    auto c = pool_->get();
    ASSERT_TRUE(set_preference_value("k", "one"));
    // Stored times have one-second resolution, so two quick writes could look the same;
    // back-dating the row makes the second write visible.
    ASSERT_TRUE(exec(*c,
                     "UPDATE preferences SET created_at = '2000-01-01 00:00:00', updated_at = "
                     "'2000-01-01 00:00:00'"));
    ASSERT_TRUE(set_preference_value("k", "two"));
    EXPECT_EQ(query_int(*c, "SELECT count(*) FROM preferences"), 1);
    EXPECT_EQ(query_text(*c, "SELECT value FROM preferences"), "two");
    EXPECT_EQ(query_int(*c,
                        "SELECT created_at = updated_at AND updated_at > '2000-01-01 00:00:00' "
                        "FROM preferences"),
              1);
    EXPECT_EQ(query_int(*c, "SELECT length(updated_at) FROM preferences"), 19)
        << "datetime('now') form";

    ASSERT_TRUE(set_preference_value("Uploads_Paused", "true"));
    EXPECT_FALSE(get_preference_value("uploads_paused")->has_value()) << "keys differ by case";
    // The quote would end a string literal if key or value were pasted into the SQL text.
    const std::string odd = "it's; DROP TABLE preferences; --";
    ASSERT_TRUE(set_preference_value(odd, odd));
    EXPECT_EQ(get_preference_value(odd)->value_or(""), odd);
}

TEST_F(PreferencesTest, StatementFailuresNameTheKey) {
    ASSERT_TRUE(exec(*pool_->get(), "DROP TABLE preferences"));
    auto get = get_preference_value("k");
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error(), "Erro ao buscar preferência 'k': no such table: preferences");
    auto set = set_preference_value("k", "v");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "Erro ao salvar preferência 'k': no such table: preferences");
}

}  // namespace
}  // namespace orvane::db::test
