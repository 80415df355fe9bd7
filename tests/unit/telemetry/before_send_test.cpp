/*
 * Checks the hook that drops a telemetry report or returns it rewritten for sending. Reports of
 * expected conditions are held back; others get a type and text from their leading tag, a title
 * with variable parts masked, and a fingerprint built on a signature. Repeats are then recognised
 * by user, source and signature, in a database table when a pool is open and otherwise in a set
 * held in memory. That set outlives a single test, so the tests depend on distinct sources to stay
 * independent of each other.
 */
#include "telemetry/before_send.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/log_capture.hpp"
#include "telemetry/dedupe.hpp"
#include "telemetry/signature.hpp"
#include "telemetry_fixture.hpp"

namespace orvane::telemetry {
namespace {

// The in-memory fallback lives for the whole process: every test uses sources of its own.
std::string unique_source(const std::string& base) {
    // The counter is shared by all callers in the process, so two tests passing the same base
    // still get different results, such as "app::tag::4" and "app::tag::5".
    static std::atomic<int> n{0};
    return base + "::" + std::to_string(++n);
}

sentry::Event report(std::optional<std::string> message,
                     std::optional<std::string> logger = std::nullopt) {
    sentry::Event e;
    e.message = std::move(message);
    e.logger = std::move(logger);
    return e;
}

// Clearing the pool on both sides means a test starts without a database and uses the in-memory
// set, unless it calls open_user_db itself.
class BeforeSendTest : public ::testing::Test {
  protected:
    void SetUp() override { db::clear_db_pool(); }
    void TearDown() override { db::clear_db_pool(); }
};

// The 404 has to stand as a whole number: "resposta 404" is dropped with or without a trailing
// space, but "código 4040" passes.
TEST_F(BeforeSendTest, SuppressesExpectedConditions) {
    struct Case {
        std::string text;
        bool dropped;
    };
    const Case cases[] = {
        {"Arquivo não encontrado: IMG_0001.jpg", true},
        {"ARQUIVO NÃO ENCONTRADO", true},  // lower-cased in full Unicode first
        {"Erro HTTP 404 ao buscar", true},
        {"falhou com status 404 agora", true},
        {"resposta 404", true},
        {"resposta 404 ", true},
        {"falhou: código 4040", false},
        {"Database não inicializado. Faça login primeiro.", true},
        {"timed out waiting for connection", true},
        {"Operação demorou mais de 5s", true},
        {"[Worker] disco cheio", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_suppressed_report(c.text), c.dropped) << c.text;
        // With a fresh source the deduplication has no earlier report to match, so an empty result
        // here means suppression.
        auto kept = sentry_before_send(report(c.text, unique_source("app::supp")));
        EXPECT_EQ(!kept.has_value(), c.dropped) << c.text;
    }
}

TEST_F(BeforeSendTest, StructuredErrorFieldsAreTestedOnlyWhenText) {
    // The message itself passes the filter, so whatever is dropped below is dropped because of the
    // structured field.
    auto with_field = [](nlohmann::json value) {
        auto e = report("[Sync] harmless", unique_source("app::fields"));
        e.contexts[std::string(sentry::kFieldsContext)] = {{"error", value}};
        return e;
    };
    EXPECT_FALSE(sentry_before_send(with_field("timed out waiting for connection")).has_value());
    // The number 404 is not text and is left untested, whereas the string "HTTP 404" under
    // error_body is enough to drop a report.
    EXPECT_TRUE(sentry_before_send(with_field(404)).has_value());
    auto body = report("[Sync] harmless", unique_source("app::fields"));
    body.contexts[std::string(sentry::kFieldsContext)] = {{"error_body", "HTTP 404"}};
    EXPECT_FALSE(sentry_before_send(body).has_value());
}

// The type is the trimmed text between the brackets, and the value is what follows once separators
// are stripped: "[  Pasta  ] -- criada" gives "Pasta" and "criada". If the tag is empty, unclosed
// or followed by no text, the type becomes "LogEvent" and the value keeps the whole message,
// brackets included.
TEST_F(BeforeSendTest, ExceptionTypeComesFromTheLeadingTag) {
    struct Case {
        std::string message;
        std::string type, value;
    };
    const Case cases[] = {
        {"[Worker] Upload falhou: file_name=IMG_1.jpg target_id=123", "Worker",
         "Upload falhou: file_name=IMG_1.jpg target_id=123"},
        {"[Sync] - ", "LogEvent", "[Sync] - "},
        {"[] vazio", "LogEvent", "[] vazio"},
        {" [HTTP] erro", "HTTP", "erro"},
        {"[  Pasta  ] -- criada", "Pasta", "criada"},
        {"sem etiqueta", "LogEvent", "sem etiqueta"},
        {"[aberto sem fim", "LogEvent", "[aberto sem fim"},
    };
    for (const auto& c : cases) {
        auto out = sentry_before_send(report(c.message, unique_source("app::tag")));
        ASSERT_TRUE(out.has_value()) << c.message;
        // The report came in without an exception, so the hook has to add exactly one.
        ASSERT_EQ(out->exception.size(), 1u);
        EXPECT_EQ(out->exception[0].type, c.type) << c.message;
        EXPECT_EQ(out->exception[0].value, c.value) << c.message;
        EXPECT_EQ(out->extra["message_full"], c.value);
    }
}

// Only "Error" and an empty type count as generic and give way to the tag. The comparison is
// case-sensitive, so "error" stays. The empty exception value is filled from the message in all
// four cases.
TEST_F(BeforeSendTest, ExistingExceptionKeepsItsOwnTypeUnlessGeneric) {
    struct Case {
        std::string type, expected;
    };
    for (const auto& c : {Case{"Error", "Folder"}, Case{"", "Folder"}, Case{"IoError", "IoError"},
                          Case{"error", "error"}}) {
        auto e = report("[Folder] pasta criada", unique_source("app::exc"));
        e.exception.push_back({c.type, std::string()});
        auto out = sentry_before_send(e);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->exception[0].type, c.expected) << c.type;
        EXPECT_EQ(out->exception[0].value, "pasta criada");
    }
}

TEST_F(BeforeSendTest, FixedReportIsTitledGroupedAndTagged) {
    const std::string source = unique_source("app::actors::upload::worker_actor");
    auto e = report("[Worker] Upload falhou: file_name=IMG_1.jpg target_id=123", source);
    e.user = sentry::User{"u-1", std::nullopt, std::nullopt};
    // A stale value is planted to show that the hook overwrites it.
    e.extra["message_full"] = "antigo";
    auto out = sentry_before_send(e);
    ASSERT_TRUE(out.has_value());
    const std::string value = "Upload falhou: file_name=IMG_1.jpg target_id=123";
    EXPECT_EQ(out->message, "Worker: Upload falhou: file_name=<file> target_id=<id>");
    ASSERT_EQ(out->exception.size(), 1u);
    EXPECT_EQ(out->exception[0].type, "Worker");
    EXPECT_EQ(out->exception[0].value, value);
    EXPECT_EQ(out->extra, nlohmann::json({{"message_full", value}}));
    EXPECT_EQ(out->contexts["orvane_error"],
              nlohmann::json({{"message_full", value}, {"source", source}}));
    // The signature hashes type, source and masked text joined by '|'. The user is not part of it,
    // so reports from different users share a fingerprint.
    const std::string signature =
        sha256_hex("Worker|" + source + "|Upload falhou: file_name=<file> target_id=<id>");
    EXPECT_EQ(out->fingerprint, (std::vector<std::string>{"orvane-uploader", source, signature}));
    // The tag carries only the first 16 of the 64 hex digits, while the fingerprint above holds
    // them all.
    EXPECT_EQ(out->tags,
              (std::map<std::string, std::string>{{"dedupe.source", source},
                                                  {"dedupe.signature", signature.substr(0, 16)}}));
}

// Without a logger the culprit serves as the source, and the signature is computed from "LogEvent"
// and "unknown". No exception, title or context is made up for such a report.
TEST_F(BeforeSendTest, ReportWithoutTextKeepsItsFieldsAndGroupsAsUnknown) {
    sentry::Event e;
    e.culprit = unique_source("culpado");
    e.extra["k"] = 1;
    auto out = sentry_before_send(e);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->message.has_value());
    EXPECT_TRUE(out->exception.empty());
    EXPECT_EQ(out->extra, nlohmann::json({{"k", 1}}));
    EXPECT_TRUE(out->contexts.empty());
    EXPECT_EQ(out->fingerprint[1], *e.culprit);
    EXPECT_EQ(out->fingerprint[2], report_signature("LogEvent", *e.culprit, "unknown"));
}

TEST_F(BeforeSendTest, ReportWithoutLoggerGetsOnlyTheFullText) {
    // The source will be "unknown" here, so the unique part has to go into the message instead.
    auto out = sentry_before_send(report("[X] sem logger " + unique_source("s")));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->contexts["orvane_error"].size(), 1u);
    EXPECT_TRUE(out->contexts["orvane_error"].contains("message_full"));
    EXPECT_EQ(report_source(*out), "unknown");
}

// Three identical reports from one source all pass, where an ordinary report would be held back
// from the second on. They also skip the grouping step: the title is fixed and the fingerprint
// stays empty.
TEST_F(BeforeSendTest, FatalReportsAreNeverDeduplicated) {
    const std::string source = unique_source("app::main");
    for (int i = 0; i < 3; ++i) {
        auto e = report("Panic: boom at a.cpp:1:1", source);
        e.level = sentry::Level::Fatal;
        auto out = sentry_before_send(e);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->message, "backend_panic");
        EXPECT_TRUE(out->fingerprint.empty());
    }
}

// The first report inserts a row with a count of 0, and repeats within 24 hours are held back and
// add 1. Once a day has gone by, the report is sent again and last_seen_at moves to now, but the
// count stays at 2.
TEST_F(BeforeSendTest, OneReportPerSignatureUserAndDayInTheDatabase) {
    auto pool = test::open_user_db();
    auto conn = pool.get();
    const std::string source = unique_source("app::db");
    auto send = [&] {
        auto e = report("[Worker] falhou file_name=a.jpg", source);
        e.user = sentry::User{"u-1", std::nullopt, std::nullopt};
        return sentry_before_send(e).has_value();
    };
    // The table is read again on each call. By index: 0 user, 1 source, 2 suppressed count, 3
    // first message, 4 whether last_seen_at is within five seconds of now.
    auto row = [&] {
        return test::query(conn->get(),
                           "SELECT user_id, source, suppressed_count, first_message, "
                           // Written a moment ago: the clock may have ticked a second since.
                           "abs(strftime('%s', 'now') - strftime('%s', last_seen_at)) <= 5 "
                           "FROM sentry_event_dedupe")
            .rows;
    };
    using O = std::optional<std::string>;
    EXPECT_TRUE(send());
    ASSERT_EQ(row().size(), 1u);
    EXPECT_EQ(row()[0],
              (std::vector<O>{O("u-1"), O(source), O("0"), O("falhou file_name=a.jpg"), O("1")}));
    EXPECT_FALSE(send());
    EXPECT_EQ(row()[0][2], O("1"));

    // One minute short of the window is still inside it, so the next report only raises the count
    // from 1 to 2.
    sqlite3_exec(
        conn->get(),
        "UPDATE sentry_event_dedupe SET last_seen_at = datetime('now', '-23 hours', '-59 minutes')",
        nullptr, nullptr, nullptr);
    EXPECT_FALSE(send());
    EXPECT_EQ(row()[0][2], O("2"));
    sqlite3_exec(conn->get(),
                 "UPDATE sentry_event_dedupe SET last_seen_at = datetime('now', '-24 hours')",
                 nullptr, nullptr, nullptr);
    EXPECT_TRUE(send());
    EXPECT_EQ(row()[0][4], O("1"));  // last_seen_at moved to now
    EXPECT_EQ(row()[0][2], O("2"));

    // Another user, or none, is another key.
    auto other = report("[Worker] falhou file_name=a.jpg", source);
    EXPECT_TRUE(sentry_before_send(other).has_value());
    EXPECT_EQ(test::query(conn->get(), "SELECT user_id FROM sentry_event_dedupe ORDER BY user_id")
                  .rows.size(),
              2u);
    // A report without a user is stored as "anonymous", which sorts ahead of "u-1" and so is the
    // first row.
    EXPECT_EQ(*test::query(conn->get(), "SELECT user_id FROM sentry_event_dedupe ORDER BY user_id")
                   .rows[0][0],
              "anonymous");

    // Calling the function directly allows a missing first message, which must be stored as NULL.
    EXPECT_TRUE(should_report_event("u-2", source, std::string(64, 'a'), std::nullopt));
    EXPECT_FALSE(test::query(conn->get(),
                             "SELECT first_message FROM sentry_event_dedupe WHERE user_id = 'u-2'")
                     .rows.at(0)[0]
                     .has_value());
}

// The database is tried on both calls, hence two debug events, but the set remembers the first key
// and refuses the second.
TEST_F(BeforeSendTest, WithoutADatabaseTheInMemorySetDecides) {
    testing::LogCapture capture;
    const std::string source = unique_source("app::nodb");
    EXPECT_TRUE(should_report_event("anonymous", source, "sig", "m"));
    EXPECT_FALSE(should_report_event("anonymous", source, "sig", "m"));
    const auto debug = capture.with_message(
        "[Sentry] dedupe persistente indisponível, usando fallback em memória");
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(log::value_text(debug[0].field("error")->value),
              "Database não inicializado. Faça login primeiro.");
    EXPECT_EQ(log::value_text(debug[0].field("source")->value), source);
}

TEST_F(BeforeSendTest, LockedDatabaseFallsBackAtOnce) {
    auto pool = test::open_user_db();
    const std::string source = unique_source("app::locked");
    const std::string sig(64, 'b');
    // Sent an hour ago according to the table.
    ASSERT_TRUE(should_report_event("u-1", source, sig, "m"));
    {
        // The update runs before the lock is taken, as it would be blocked afterwards. The inner
        // scope also hands the connection back to the pool.
        auto conn = pool.get();
        sqlite3_exec(conn->get(),
                     "UPDATE sentry_event_dedupe SET last_seen_at = datetime('now', '-1 hours')",
                     nullptr, nullptr, nullptr);
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(pool.path().c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock straight away without writing anything, so any
    // insert from another connection fails as locked until the rollback.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::LogCapture capture;
    // The set has not seen the key, so it is sent although the table would hold it back.
    EXPECT_TRUE(should_report_event("u-1", source, sig, "m"));
    // The set recorded the key on the previous call, so this time the fallback itself holds the
    // report back.
    EXPECT_FALSE(should_report_event("u-1", source, sig, "m"));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const auto debug = capture.with_message(
        "[Sentry] dedupe persistente indisponível, usando fallback em memória");
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(log::value_text(debug[0].field("error")->value),
              "Erro ao inserir dedupe Sentry: database is locked");
    // The pooled connection is back to the pool's own busy time-out.
    auto conn = pool.get();
    EXPECT_EQ(test::query(conn->get(), "PRAGMA busy_timeout").rows.at(0)[0],
              std::optional<std::string>("15000"));
}

}  // namespace
}  // namespace orvane::telemetry
