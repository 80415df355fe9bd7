/*
 * Checks the table of command names and the path of a call from its name and JSON body to its
 * answer. The table tests need no setup; the others share one runtime and a set of small handlers
 * registered once for the suite, each made to show one behaviour. A call is matched by name, its
 * body is checked, its handler reads the arguments, and the answer comes back through a callback,
 * possibly on another thread. Tests therefore wait with a time limit, and the handlers count their
 * runs in a shared counter where a refusal must come before any work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "interface/dispatcher.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/async/runtime.hpp"
#include "support/eventually.hpp"

namespace orvane::ipc {
namespace {

// Calls one command and waits for its answer (or for the dispatcher to refuse the name).
struct Call {
    // False means the name was refused; no answer is to be expected then.
    bool matched = false;
    // Empty when the name was refused and also when no answer came within the limit, so tests
    // check it before reading it.
    std::optional<Answer> answer;
};

Call call(std::string name, std::string body, bool bytes = false) {
    // Shared with the callback, because a late answer may arrive after this function has given up
    // waiting and returned.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Call c;
    c.matched = dispatch_command(Request(std::move(name), std::move(body), [promise](Answer a) { promise->set_value(std::move(a)); }, bytes));
    // Waits only for a matched name: a refused one is never answered and would use up the whole
    // limit.
    if (c.matched && future.wait_for(orvane::testing::kHangLimit) == std::future_status::ready) c.answer = future.get();
    return c;
}

TEST(CommandTable, HoldsTheProgramsNamesWithTheirModesAndLengths) {
    auto table = command_table();
    // The counts below must add up to this: 20 + 113 + 1 = 134. A new command changes the total,
    // the count of its mode and the count for its length.
    ASSERT_EQ(table.size(), 134u);
    std::set<std::string_view> names;
    std::map<std::size_t, int> lengths;
    int sync = 0, async = 0, exits = 0;
    for (const auto& e : table) {
        names.insert(e.name);
        ++lengths[e.name.size()];
        (e.mode == Mode::Sync ? sync : e.mode == Mode::Async ? async : exits)++;
        // The lookup returns the position in the table, so each entry must be found at its own
        // index; a duplicate name would fail here for one of the two.
        EXPECT_EQ(find_command(e.name), &e - table.data()) << e.name;
    }
    EXPECT_EQ(names.size(), 134u);
    EXPECT_EQ(sync, 20);
    EXPECT_EQ(async, 113);
    EXPECT_EQ(exits, 1);
    // Maps a name's length to the number of names that long; "add_log" is the single one of 7.
    const std::map<std::size_t, int> expected{{7, 1},   {8, 2},   {9, 1},   {11, 2},  {12, 5}, {13, 2}, {14, 8},
                                              {15, 6},  {16, 8},  {17, 13}, {18, 14}, {19, 11}, {20, 10}, {21, 10},
                                              {22, 10}, {23, 8},  {24, 4},  {25, 5},  {26, 4}, {27, 2}, {29, 1},
                                              {30, 4},  {32, 1},  {34, 2}};
    EXPECT_EQ(lengths, expected);
}

TEST(CommandTable, MatchesExactBytesOnly) {
    // "Add_log", "add-log" and "ADD_LOG" are as long as the real name, so only comparing the bytes
    // can refuse them. No command has 6 or 10 characters, which covers lengths missing from the
    // table.
    for (std::string_view miss : {"Add_log", "add_log ", "add-log", "ADD_LOG", "", "add_lo", "abcdefghij"})
        EXPECT_EQ(find_command(miss), -1) << miss;
    EXPECT_GE(find_command("add_log"), 0);
    EXPECT_EQ(not_found_text("add-log"), "Command add-log not found");
}

class Dispatcher : public ::testing::Test {
  protected:
    // Runs once for the suite, so the handlers can use only static members; no fixture object
    // exists yet.
    static void SetUpTestSuite() {
        runtime_ = new rt::Runtime(2, 2);
        // Set before any test dispatches, since the asynchronous handlers need an executor to run
        // on.
        set_command_executor(runtime_->executor());
        // Returns its argument unchanged, so the answer shows exactly what was read.
        registry().async("clear_folder_cache", [](Request& req) -> rt::Task<Answer> {
            Args args(req);
            std::string target_id;
            if (!args.read("targetId", target_id)) co_return args.failure();
            co_return Answer::text(target_id);
        });
        registry().async("get_cached_photos_page", [](Request& req) -> rt::Task<Answer> {
            Args args(req);
            std::string target_id;
            std::optional<std::int64_t> folder_id;
            std::optional<bool> force;
            // The reads stop at the first one that fails, and failure() then describes that key.
            if (!args.read("targetId", target_id) || !args.read("folderId", folder_id) ||
                !args.read("forceRefresh", force))
                co_return args.failure();
            // An absent folder shows as -1, while "force" tells whether the key had a value, not
            // which: false would give true here as well.
            co_return Answer::value(nlohmann::json{{"folder", folder_id ? *folder_id : -1}, {"force", force.has_value()}});
        });
        // Answers only once the test lets it, from another call's handler.
        registry().async("sync_target_photos", [](Request&) -> rt::Task<Answer> {
            auto ex = co_await boost::asio::this_coro::executor;
            // Suspends instead of blocking a thread. The test must have filled slow_release_
            // before it dispatches this command; the limit lets the handler finish with "never
            // released" if no signal comes.
            auto release = slow_release_->wait_for(ex, orvane::testing::kHangLimit);
            co_return Answer::text((co_await std::move(release)) ? "slow" : "never released");
        });
        registry().sync("get_system_locale", [](Request&) -> Answer { throw std::runtime_error("boom"); });
        // Counts the runs of a command without arguments and of one whose only key is optional.
        registry().async("get_unread_count", [](Request&) -> rt::Task<Answer> {
            ++runs_;
            co_return Answer::integer(0);
        });
        registry().sync("get_disk_full_state", [](Request&) -> Answer {
            ++runs_;
            return Answer::boolean(false);
        });
        registry().async("get_queue_stats", [](Request& req) -> rt::Task<Answer> {
            Args args(req);
            std::optional<std::string> target_id;
            if (!args.read("targetId", target_id)) co_return args.failure();
            // Counted after the arguments were read, so a refused call leaves the counter alone.
            ++runs_;
            co_return Answer::text(target_id.value_or("all"));
        });
    }
    static void TearDownTestSuite() {
        // Stopped before it is deleted, so that no worker is still running in an object that is
        // being freed.
        runtime_->stop();
        delete runtime_;
    }
    static rt::Runtime* runtime_;
    static std::optional<rt::OneShot<bool>::Receiver> slow_release_;
    // Atomic because handlers may raise it on runtime threads while the test reads it.
    static inline std::atomic<int> runs_{0};
};
rt::Runtime* Dispatcher::runtime_ = nullptr;
std::optional<rt::OneShot<bool>::Receiver> Dispatcher::slow_release_;

TEST_F(Dispatcher, UnknownNamesAreRefusedUnanswered) {
    auto c = call("add-log", "{}");
    EXPECT_FALSE(c.matched);
}

TEST_F(Dispatcher, ArgumentFailuresUseTheShellsTexts) {
    struct Case {
        std::string body;
        bool bytes;
        std::string answer;
    };
    // Expected answers are JSON text, hence the outer quotes. For a required string, an array
    // counts as a missing key, while an explicit null is a value of the wrong type.
    const std::vector<Case> cases{
        {"{}", false,
         "\"invalid args `targetId` for command `clear_folder_cache`: command clear_folder_cache missing required key "
         "targetId\""},
        {"[1]", false,
         "\"invalid args `targetId` for command `clear_folder_cache`: command clear_folder_cache missing required key "
         "targetId\""},
        {"{\"targetId\":5}", false,
         "\"invalid args `targetId` for command `clear_folder_cache`: invalid type: integer `5`, expected a string\""},
        {"abc", true,
         "\"invalid args `targetId` for command `clear_folder_cache`: command clear_folder_cache expected a value for "
         "key targetId but the IPC call used a bytes payload\""},
        {"{\"targetId\":null}", false,
         "\"invalid args `targetId` for command `clear_folder_cache`: invalid type: null, expected a string\""},
    };
    for (const auto& c : cases) {
        auto r = call("clear_folder_cache", c.body, c.bytes);
        ASSERT_TRUE(r.matched);
        ASSERT_TRUE(r.answer);
        EXPECT_FALSE(r.answer->ok) << c.body;
        EXPECT_EQ(r.answer->json, c.answer) << c.body;
    }
    // Keys that the command does not read are ignored, whatever they hold.
    auto ok = call("clear_folder_cache", R"({"targetId":"T1","extra":[1,2]})");
    ASSERT_TRUE(ok.answer);
    EXPECT_TRUE(ok.answer->ok);
    EXPECT_EQ(ok.answer->json, "\"T1\"");
}

// A body that carries no argument object is refused before any work, also by commands that
// read no key or only optional ones; an empty body and null are no payload.
TEST_F(Dispatcher, BodiesThatAreNoArgumentObjectAreRefusedForEveryCommand) {
    struct Case {
        std::string name, body, answer;
    };
    // The first bad byte is the seventh of the body, after {"t":" with its six characters, which
    // gives the column 7 expected below.
    const std::string bad_utf8 = "{\"t\":\"\xff\xfe\"}";
    // The message names a key only for commands that read one. Columns count from 1: "nope" goes
    // wrong at its second letter, and the five characters of {"a": end before a value.
    const std::vector<Case> cases{
        {"get_unread_count", "garbage{", "invalid args for command `get_unread_count`: expected value at line 1 column 1"},
        {"get_unread_count", "[1]", "invalid args for command `get_unread_count`: invalid type: sequence, expected a map"},
        {"get_unread_count", "\"x\"", "invalid args for command `get_unread_count`: invalid type: string \"x\", expected a map"},
        {"get_unread_count", bad_utf8, "invalid args for command `get_unread_count`: invalid unicode code point at line 1 column 7"},
        {"get_disk_full_state", "7", "invalid args for command `get_disk_full_state`: invalid type: integer `7`, expected a map"},
        {"get_queue_stats", "[1]",
         "invalid args `targetId` for command `get_queue_stats`: invalid type: sequence, expected a map"},
        {"get_queue_stats", "{\"a\":", "invalid args `targetId` for command `get_queue_stats`: EOF while parsing a value at line 1 column 5"},
        {"clear_folder_cache", "nope",
         "invalid args `targetId` for command `clear_folder_cache`: expected ident at line 1 column 2"},
        {"exit_app", "[]", "invalid args for command `exit_app`: invalid type: sequence, expected a map"},
    };
    // The counter is shared by the whole suite, so it starts again from zero here.
    runs_ = 0;
    for (const auto& c : cases) {
        auto r = call(c.name, c.body);
        ASSERT_TRUE(r.matched);
        ASSERT_TRUE(r.answer) << c.name << " " << c.body;
        EXPECT_FALSE(r.answer->ok) << c.name << " " << c.body;
        // Dumping the expected text as JSON adds the quotes and escapes the answer has, as in the
        // case with "x".
        EXPECT_EQ(r.answer->json, nlohmann::json(c.answer).dump()) << c.name << " " << c.body;
    }
    EXPECT_EQ(runs_, 0) << "no handler ran its work";

    for (std::string body : {"", "null", "{}", R"({"other":[1]})"}) {
        auto none = call("get_unread_count", body);
        ASSERT_TRUE(none.answer);
        EXPECT_EQ(none.answer->json, "0") << body;
        auto optional = call("get_queue_stats", body);
        ASSERT_TRUE(optional.answer);
        EXPECT_EQ(optional.answer->json, "\"all\"") << body;
    }
    // Four bodies, each sent to two counting commands, make 8 runs.
    EXPECT_EQ(runs_, 8);
    // Bytes carry no JSON: a command without keys ignores them, as before.
    auto bytes = call("get_disk_full_state", "\x01\x02", true);
    ASSERT_TRUE(bytes.answer);
    EXPECT_EQ(bytes.answer->json, "false");
}

TEST_F(Dispatcher, OptionalKeysMayBeAbsentOrNull) {
    auto absent = call("get_cached_photos_page", R"({"targetId":"T"})");
    ASSERT_TRUE(absent.answer);
    EXPECT_EQ(absent.answer->json, R"({"folder":-1,"force":false})");
    // Null for an optional key reads as absent, so the folder is -1 again.
    auto null = call("get_cached_photos_page", R"({"targetId":"T","folderId":null,"forceRefresh":true})");
    ASSERT_TRUE(null.answer);
    EXPECT_EQ(null.answer->json, R"({"folder":-1,"force":true})");
    // Optional does not mean lenient: a fraction is refused rather than cut down to 1.
    auto wrong = call("get_cached_photos_page", R"({"targetId":"T","folderId":1.5})");
    ASSERT_TRUE(wrong.answer);
    EXPECT_EQ(wrong.answer->json,
              "\"invalid args `folderId` for command `get_cached_photos_page`: invalid type: floating point `1.5`, "
              "expected i64\"");
}

TEST_F(Dispatcher, AsynchronousCallsAnswerInTheOrderTheyFinish) {
    auto [release, wait] = rt::OneShot<bool>::make();
    // Set before the dispatch below, because the slow handler starts waiting on it as soon as it
    // runs.
    slow_release_ = std::move(wait);
    // Shared, not on the stack: the last answer's thread may still be in `record` when the test ends.
    struct Answers {
        std::mutex m;
        std::vector<std::string> json;
        std::promise<void> both;
    };
    auto answers = std::make_shared<Answers>();
    auto both = answers->both.get_future();
    auto record = [answers](Answer a) {
        std::unique_lock lock(answers->m);
        answers->json.push_back(a.json);
        // The first answer is only recorded; the second one completes the promise, which may be
        // set just once.
        if (answers->json.size() < 2) return;
        // Released first, so the test thread woken by the promise does not run into a lock that is
        // still held.
        lock.unlock();
        answers->both.set_value();
    };
    // Dispatched first but finishes last, so an answer list in dispatch order would fail the test.
    ASSERT_TRUE(dispatch_command(Request("sync_target_photos", "{}", record)));
    auto released = std::make_shared<rt::OneShot<bool>::Sender>(std::move(release));
    ASSERT_TRUE(dispatch_command(Request("clear_folder_cache", R"({"targetId":"fast"})", [record, released](Answer a) {
        // Recorded before the release is sent; the other way round, "slow" could get into the list
        // first.
        record(std::move(a));
        released->send(true);  // the first call ends only after the second answered
    })));
    ASSERT_EQ(both.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    // The answers were added on other threads, so the list is read under the same lock.
    std::lock_guard lock(answers->m);
    EXPECT_EQ(answers->json, (std::vector<std::string>{"\"fast\"", "\"slow\""}));
}

TEST_F(Dispatcher, AThrowingHandlerAnswersInternalAndTheProcessLives) {
    // An exception becomes a failed answer: an object whose "Internal" holds the exception's text,
    // unlike the plain string of an argument failure.
    auto r = call("get_system_locale", "{}");
    ASSERT_TRUE(r.answer);
    EXPECT_FALSE(r.answer->ok);
    EXPECT_EQ(r.answer->json, R"({"Internal":"boom"})");
}

TEST_F(Dispatcher, CommandsWithoutAHandlerFailClearly) {
    auto r = call("get_queue_stats", "{}");
    // The text below belongs to a command that is in the table but has no handler, so the test is
    // skipped where one is registered.
    if (has_handler("get_queue_stats")) GTEST_SKIP();
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(r.answer->json, R"({"Internal":"get_queue_stats: not implemented yet"})");
}

}  // namespace
}  // namespace orvane::ipc
