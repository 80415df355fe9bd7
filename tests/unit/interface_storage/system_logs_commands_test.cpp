/*
 * Exercises the commands that save, page through and clean up the system log of a signed-in user.
 * Tests either save a batch through the command or insert rows with SQL when they need many rows
 * or exact times. The query helper sends the request, and summary() or messages() shortens the
 * answer to a string that tables of cases can compare. Full-text search is covered both for what
 * it matches and for following deletes.
 */
#include <fmt/format.h>

#include "storage_fixture.hpp"

namespace orvane::storage_test {
namespace {

class SystemLogCommands : public StorageCommands {
  protected:
    void SetUp() override {
        StorageCommands::SetUp();
        sign_in();
        // Only the rows of each test, not the warnings the sign-in may have stored.
        testing::exec_sql("DELETE FROM system_logs");
    }
    // The argument is the inside of a JSON object, without its braces, so a case lists only the
    // members it needs.
    static std::string query(const std::string& params) {
        return call("query_system_logs_paginated", R"({"params":{)" + params + "}}");
    }
    // "page/per_page/total/total_pages/rows"
    static std::string summary(const std::string& answer) {
        // An error answer is returned whole, so that a mismatch prints the message instead of
        // failing in the parser.
        if (!answer.starts_with("ok ")) return answer;
        auto j = nlohmann::json::parse(answer.substr(3));
        return fmt::format("{}/{}/{}/{}/{}", j["page"].dump(), j["per_page"].dump(),
                           j["total"].dump(), j["total_pages"].dump(), j["items"].size());
    }
    // Joins the messages in the order returned, each followed by "; ", which makes the sort order
    // part of the comparison.
    static std::string messages(const std::string& answer) {
        if (!answer.starts_with("ok ")) return answer;
        std::string out;
        const auto j = nlohmann::json::parse(answer.substr(3));
        for (const auto& i : j["items"]) out += i["message"].get<std::string>() + "; ";
        return out;
    }
};

TEST_F(SystemLogCommands, SavedEntriesKeepTheirPartsAndReadBack) {
    // The three entries carry an object, a plain string and a null as metadata. The last two are
    // otherwise identical, which the check for distinct ids below relies on.
    const std::string batch = R"({"logs":[
        {"timestamp":"2024-05-10T10:00:00.000Z","level":3,"message":"upload falhou","correlationId":"c1","userId":"42",
         "metadata":{"b":1,"a":"x y"},"error":{"name":"TypeError","message":"boom"},
         "context":{"service":"web","function":"load","file":"app.ts","line":12}},
        {"timestamp":"2024-05-10T09:00:00.000Z","level":1,"message":"texto","metadata":"oi"},
        {"timestamp":"2024-05-10T09:00:00.000Z","level":1,"message":"texto","metadata":null}]})";
    EXPECT_EQ(call("save_system_logs", batch), "ok null");
    // Each id has the 36 characters of a UUID, with the version digit 4 at position 15. Metadata
    // is stored as JSON text: object keys come out sorted, a string keeps its quotes, and a JSON
    // null becomes an SQL NULL.
    EXPECT_EQ(testing::query_rows(
                  "SELECT length(id), substr(id, 15, 1), metadata FROM system_logs ORDER BY rowid"),
              (std::vector<std::string>{R"(36|4|{"a":"x y","b":1})", R"(36|4|"oi")", "36|4|NULL"}));
    EXPECT_EQ(testing::query_rows("SELECT count(DISTINCT id) FROM system_logs"),
              std::vector<std::string>{"3"});

    // Only the first entry has level 3, so the page holds that one although it allows no more than
    // one anyway.
    auto answer = query(R"("page":1,"per_page":1,"level":3)");
    auto j = nlohmann::json::parse(answer.substr(3));
    ASSERT_EQ(j["items"].size(), 1u);
    // The id and the creation time differ on each run, so they are overwritten before the
    // comparison. Parsing also sorts the members by key, which is why their real order is checked
    // on the raw answer afterwards.
    j["items"][0]["id"] = "ID";
    j["items"][0]["created_at"] = "NOW";
    EXPECT_EQ(
        j.dump(),
        R"({"items":[{"context_file":"app.ts","context_function":"load","context_line":12,"context_service":"web",)"
        R"("correlation_id":"c1","created_at":"NOW","error_message":"boom","error_name":"TypeError","error_stack":null,)"
        R"("id":"ID","level":3,"message":"upload falhou","metadata":"{\"a\":\"x y\",\"b\":1}",)"
        R"("timestamp":"2024-05-10T10:00:00.000Z","user_id":"42"}],"page":1,"per_page":1,"total":1,"total_pages":1})");
    // The members in the table's order.
    EXPECT_TRUE(answer.starts_with(R"(ok {"items":[{"id":")")) << answer;
    EXPECT_NE(
        answer.find(
            R"(,"timestamp":"2024-05-10T10:00:00.000Z","level":3,"message":"upload falhou","correlation_id":"c1","user_id":"42","error_name":"TypeError","error_message":"boom","error_stack":null,"context_service":"web","context_function":"load","context_file":"app.ts","context_line":12,"metadata":"{\"a\":\"x y\",\"b\":1}","created_at":")"),
        std::string::npos)
        << answer;
    // Without a context the four columns stay null (not the table's default service).
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM system_logs WHERE context_service IS NULL"),
              std::vector<std::string>{"2"});
    // An empty batch is accepted and is not an error.
    EXPECT_EQ(call("save_system_logs", R"({"logs":[]})"), "ok null");
}

TEST_F(SystemLogCommands, ABatchIsStoredWholeOrNotAtAll) {
    // The second entry breaks the table's limit on levels, which run from 0 to 3. The first is
    // valid and comes before it, so an empty table afterwards shows that its insert was undone.
    const std::string batch = R"({"logs":[
        {"timestamp":"2024-05-10T10:00:00.000Z","level":1,"message":"um"},
        {"timestamp":"2024-05-10T10:00:00.000Z","level":4,"message":"dois"},
        {"timestamp":"2024-05-10T10:00:00.000Z","level":1,"message":"tres"}]})";
    EXPECT_EQ(
        call("save_system_logs", batch),
        R"(err {"Database":"Erro ao inserir log: CHECK constraint failed: level >= 0 AND level <= 3"})");
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM system_logs"),
              std::vector<std::string>{"0"});

    // An unreadable entry is refused before anything is stored.
    EXPECT_EQ(
        call("save_system_logs",
             R"({"logs":[{"timestamp":"t","level":1,"message":"a"},{"timestamp":"t","level":1}]})"),
        "err \"invalid args `logs` for command `save_system_logs`: missing field `message`\"");
    // The level must be a whole number; 1.5 is refused, not rounded.
    EXPECT_EQ(call("save_system_logs", R"({"logs":[{"timestamp":"t","level":1.5,"message":"a"}]})"),
              "err \"invalid args `logs` for command `save_system_logs`: invalid type: floating "
              "point `1.5`, expected i32\"");
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM system_logs"),
              std::vector<std::string>{"0"});
}

TEST_F(SystemLogCommands, PagesAreClampedAndFilteredBySearch) {
    // Makes 120 rows, one minute apart. Levels repeat every four rows, giving 30 of each. Messages
    // repeat every three, giving 40 of each text. Row 2 also has an error message with both search
    // words apart, rows 0 to 9 belong to "web", and row 7 alone has a correlation id.
    testing::exec_sql(R"(
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119)
        INSERT INTO system_logs (id, timestamp, level, message, error_message, context_service, correlation_id)
        SELECT printf('s%03d', i), strftime('%Y-%m-%dT%H:%M:%fZ', '2024-05-01', printf('+%d minutes', i)), i % 4,
               CASE WHEN i % 3 = 0 THEN 'upload falhou ' || i WHEN i % 3 = 1 THEN 'falhou o upload' ELSE 'tudo certo' END,
               CASE WHEN i = 2 THEN 'upload de teste falhou' END,
               CASE WHEN i < 10 THEN 'web' ELSE 'orvane-uploader' END, CASE WHEN i = 7 THEN 'corr' END
        FROM n)");
    struct Case {
        std::string params;
        std::string expected;  // page/per_page/total/total_pages/rows
    };
    // A page past the end becomes the last one: 120 rows at 50 a page make 3 pages, so page 9
    // turns into page 3 with 20 rows. The page size is held between 1 and 500. With no matches the
    // page is 1 and the page count 0. An empty correlation_id still filters and matches nothing.
    // The two words find 40 + 40 rows plus the error text of row 2, hence 81; as a phrase only the
    // 40 rows with the words side by side remain.
    const Case cases[] = {
        {R"("page":1,"per_page":50)", "1/50/120/3/50"},
        {R"("page":9,"per_page":50)", "3/50/120/3/20"},
        {R"("page":-3,"per_page":50)", "1/50/120/3/50"},
        {R"("page":1,"per_page":0)", "1/1/120/120/1"},
        {R"("page":1,"per_page":-5)", "1/1/120/120/1"},
        {R"("page":1,"per_page":1000)", "1/500/120/1/120"},
        {R"("page":1,"per_page":50,"level":3)", "1/50/30/1/30"},
        {R"("page":1,"per_page":50,"level":9)", "1/50/0/0/0"},
        {R"("page":5,"per_page":50,"level":9)", "1/50/0/0/0"},
        {R"("page":1,"per_page":50,"correlation_id":"corr")", "1/50/1/1/1"},
        {R"("page":1,"per_page":50,"correlation_id":"")", "1/50/0/0/0"},
        {R"("page":1,"per_page":50,"context_service":"web")", "1/50/10/1/10"},
        {R"("page":1,"per_page":200,"search":"upload falhou")",
         "1/200/81/1/81"},  // both words, any order
        {R"("page":1,"per_page":200,"search":"\"upload falhou\"")",
         "1/200/40/1/40"},  // the phrase, message or error
        {R"("page":1,"per_page":200,"search":"cert*")", "1/200/40/1/40"},
        {R"("page":1,"per_page":200,"search":"TUDO")", "1/200/40/1/40"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(query(c.params)), c.expected) << c.params;

    // Newest rows come first: row 119 leaves remainder 2 when divided by 3 and row 118 leaves 1,
    // which gives these two texts.
    EXPECT_EQ(messages(query(R"("page":1,"per_page":2)")), "tudo certo; falhou o upload; ");
    const std::string broken = query(R"("page":1,"per_page":50,"search":"\"upload")");
    // The rows are counted before they are fetched, so a malformed search is reported by the
    // counting step.
    EXPECT_EQ(broken, R"(err {"Database":"Erro ao contar logs: unterminated string"})");
}

TEST_F(SystemLogCommands, DateBoundsCompareParsedTimes) {
    testing::exec_sql(R"(
        INSERT INTO system_logs (id, timestamp, level, message) VALUES
          ('a', '2024-05-10T01:00:00.000Z', 1, 'a'),
          ('b', '2024-05-10T05:00:00.000Z', 1, 'b'),
          ('c', '2024-05-10T23:59:59.000Z', 1, 'c'),
          ('d', '2024-05-11T01:00:00.000Z', 1, 'd'),
          ('e', '2024-05-11T04:00:00.000Z', 1, 'e'))");
    struct Case {
        std::string params;
        std::string expected;
    };
    // Stored times have a "T" where the bounds have a space, and a space sorts before "T".
    // Compared as text, a start of "2024-05-10 03:00:00" would let in row a from 01:00 that day;
    // compared as times it is left out. Likewise d, at 01:00 on the 11th, lies within an end of
    // 02:59:59, but e at 04:00 does not.
    const Case cases[] = {
        {R"(,"start_date":"2024-05-10 03:00:00")", "e; d; c; b; "},
        {R"(,"end_date":"2024-05-11 02:59:59")",
         "d; c; b; a; "},                              // the page's local end of day, used as given
        {R"(,"end_date":"2024-05-10")", "c; b; a; "},  // a bare date covers its day
        {R"(,"start_date":"2024-05-10 03:00:00","end_date":"2024-05-11 02:59:59")", "d; c; b; "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messages(query(R"("page":1,"per_page":50)" + c.params)), c.expected) << c.params;
}

TEST_F(SystemLogCommands, CleanupRemovesEntriesOlderThanTheDays) {
    // The two old rows use different time formats, and cleanup has to recognise the age of both.
    testing::exec_sql(R"(
        INSERT INTO system_logs (id, timestamp, level, message) VALUES
          ('old', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-31 days'), 1, 'velho'),
          ('old2', datetime('now', '-40 days'), 1, 'velho'),
          ('new', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-29 days'), 1, 'novo'))");
    // A negative number of days removes nothing. Subtracted as it stands, it would put the cutoff
    // 30 days in the future and take every row.
    EXPECT_EQ(call("cleanup_old_system_logs", R"({"days":-30})"), "ok 0");
    // Rows 31 and 40 days old go, and the one 29 days old stays.
    EXPECT_EQ(call("cleanup_old_system_logs", R"({"days":30})"), "ok 2");
    EXPECT_EQ(testing::query_rows("SELECT id FROM system_logs"), std::vector<std::string>{"new"});
    // The full-text index follows the deletes.
    EXPECT_EQ(summary(query(R"("page":1,"per_page":50,"search":"velho")")), "1/50/0/0/0");
}

}  // namespace
}  // namespace orvane::storage_test
