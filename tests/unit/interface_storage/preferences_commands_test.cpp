/*
 * Checks that preferences are text values stored by key in the signed-in user's database, and that
 * they can be replaced and cleared.
 */
#include "storage_fixture.hpp"

namespace orvane::storage_test {
namespace {

class PreferenceCommands : public StorageCommands {
  protected:
    void SetUp() override {
        // The base class empties the pool, so signing in must come after it.
        StorageCommands::SetUp();
        sign_in();
    }
};

TEST_F(PreferenceCommands, StoresTextValuesUnderKeys) {
    // A key that was never set answers null, while a stored empty string answers "". Callers can
    // tell the two apart.
    EXPECT_EQ(call("get_preference", R"({"key":"app_locale"})"), "ok null");
    EXPECT_EQ(call("set_preference", R"({"key":"app_locale","value":""})"), "ok null");
    EXPECT_EQ(call("get_preference", R"({"key":"app_locale"})"), R"(ok "")");
    EXPECT_EQ(call("set_preference", R"({"key":"app_locale","value":"pt"})"), "ok null");
    // Setting an existing key replaces its value: after "", "pt" and "en" there is still a single
    // row, holding "en".
    EXPECT_EQ(call("set_preference", R"({"key":"app_locale","value":"en"})"), "ok null");
    EXPECT_EQ(call("get_preference", R"({"key":"app_locale"})"), R"(ok "en")");
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM preferences WHERE key = 'app_locale'"),
              std::vector<std::string>{"1"});
    // Keys and values are bound, never spliced into the statement.
    EXPECT_EQ(call("set_preference", R"({"key":"x'); DROP TABLE preferences; --","value":"a'b"})"),
              "ok null");
    EXPECT_EQ(call("get_preference", R"({"key":"x'); DROP TABLE preferences; --"})"),
              R"(ok "a'b")");
    // Leaving out the value is an error and does not clear the key.
    EXPECT_EQ(call("set_preference", R"({"key":"app_locale"})"),
              "err \"invalid args `value` for command `set_preference`: command set_preference "
              "missing required key "
              "value\"");
}

TEST_F(PreferenceCommands, ClearingRemovesEveryKey) {
    EXPECT_EQ(call("set_preference", R"({"key":"uploads_paused","value":"true"})"), "ok null");
    EXPECT_EQ(call("set_preference", R"({"key":"auto_folder_path","value":"/fotos"})"), "ok null");
    EXPECT_EQ(call("clear_all_preferences"), "ok null");
    EXPECT_EQ(call("get_preference", R"({"key":"uploads_paused"})"), "ok null");
    // Counting the rows shows that both keys are gone, including the one not read back above.
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM preferences"),
              std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace orvane::storage_test
