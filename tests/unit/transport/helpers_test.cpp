// Names, bodies, plans and the progress throttle of the upload transport, and the progress write
// against a real database.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <regex>

#include "database/connection.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/schema.hpp"
#include "http/upload/upload.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/runtime.hpp"
#include "shared/classifiers.hpp"
#include "support/test_env.hpp"
#include "support/eventually.hpp"

namespace orvane::transport {
namespace {

// Repeats the whole string rather than one char, so it also works for characters of several bytes
// such as é.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(UploadNames, OriginalNameKeepsAShortExtensionWithin250Characters) {
    struct Case {
        std::string source, expected;
    };
    // The dot and 259 letters make 260 characters, more than the whole limit, so this extension
    // can never be kept.
    const std::string ext260 = "." + repeat("e", 259);
    // A short extension is saved by shortening the stem: 247 letters and ".jpg" are 251
    // characters, so one letter goes and 246 + 4 = 250 remain. Names without a dot, names whose
    // only dot is the first character and names with an oversized extension are simply cut at 250.
    const Case cases[] = {
        {repeat("a", 250), repeat("a", 250)},
        {repeat("a", 247) + ".jpg", repeat("a", 246) + ".jpg"},
        {repeat("a", 300), repeat("a", 250)},
        {"." + repeat("a", 299), ("." + repeat("a", 299)).substr(0, 250)},
        {repeat("a", 40) + ext260, (repeat("a", 40) + ext260).substr(0, 250)},
        // Two-byte characters count once each and are never split.
        {repeat("é", 247) + ".jpg", repeat("é", 246) + ".jpg"},
        {repeat("é", 251), repeat("é", 250)},
    };
    for (const auto& c : cases) EXPECT_EQ(original_name_of(c.source), c.expected) << c.source;
}

TEST(UploadNames, SourceNameRefusesMissingOrInvalidComponents) {
    EXPECT_EQ(source_name_of("/a/b/foto.jpg"), "foto.jpg");
    // The empty path, a path ending in a slash, a name that is not valid UTF-8 and ".." all give
    // no name, rather than an empty or repaired one.
    for (std::string bad :
         {std::string(), std::string("/a/b/"), std::string("/a/\xff\xfe.jpg"), std::string("..")})
        EXPECT_FALSE(source_name_of(bad)) << bad;
}

TEST(UploadNames, StorageNameIs32HexDigitsAndTheOriginalExtension) {
    struct Case {
        std::string original, suffix;
    };
    // The suffix starts at the last dot and keeps its case, so "a.b.mp4" gives ".mp4" and "fim."
    // gives a lone dot. A name that is nothing but ".mov" counts as an extension here, unlike in
    // mime_type_for_path.
    const Case cases[] = {{"IMG_1.JPG", ".JPG"},
                          {"semponto", ""},
                          {".mov", ".mov"},
                          {"fim.", "."},
                          {"a.b.mp4", ".mp4"}};
    const std::regex hex("^[0-9a-f]{32}");
    for (const auto& c : cases) {
        const std::string name = storage_name_for(c.original);
        // The exact length rules out extra characters between the digits and the suffix. It is an
        // ASSERT because substr below throws when the name has fewer than 32 characters.
        ASSERT_EQ(name.size(), 32 + c.suffix.size()) << name;
        EXPECT_TRUE(std::regex_search(name, hex)) << name;
        EXPECT_EQ(name.substr(32), c.suffix);
    }
    // The digits do not derive from the original name, so two uploads of equally named files get
    // different storage names.
    EXPECT_NE(storage_name_for("x.jpg"), storage_name_for("x.jpg"));
}

TEST(UploadHelpers, ContentTypesAndTargetField) {
    struct Case {
        std::string path, type;
    };
    // The extension is compared without regard to case. Unknown extensions, names without one and
    // a file called just ".mov" fall back to the general binary type.
    const Case cases[] = {{"/f/A.JPEG", "image/jpeg"},
                          {"b.jpg", "image/jpeg"},
                          {"c.PNG", "image/png"},
                          {"d.mp4", "video/mp4"},
                          {"e.Mov", "video/quicktime"},
                          {"/f/.mov", "application/octet-stream"},
                          {"semponto", "application/octet-stream"},
                          {"x.heic", "application/octet-stream"}};
    for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
    // The target's id is sent under a key chosen by its type. Only the exact word "evento" selects
    // the evento key; anything else, even "Evento", is sent as album. The keys appear in sorted
    // order, so the evento key comes after arquivo.
    EXPECT_EQ(build_upload_target_body("123", "album", "n.jpg", "image/jpeg"),
              R"({"album":"123","arquivo":"n.jpg","tipo":"image/jpeg"})");
    EXPECT_EQ(build_upload_target_body("9", "evento", "n.jpg", "image/jpeg"),
              R"({"arquivo":"n.jpg","evento":"9","tipo":"image/jpeg"})");
    EXPECT_EQ(build_upload_target_body("9", "Evento", "n", "t"),
              R"({"album":"9","arquivo":"n","tipo":"t"})");
}

TEST(UploadHelpers, RegistrationBodies) {
    Registration r;
    r.target_id = "55";
    r.target_type = "album";
    r.storage_name = "abc.mp4";
    r.original_name = "Vídeo \"1\".mp4";
    // With no folder and no collection, neither key appears in the body at all, while substituir
    // is written as a plain false.
    EXPECT_EQ(
        build_video_body(r),
        R"({"album":"55","arquivo":"abc.mp4","originalName":"Vídeo \"1\".mp4","substituir":false})");
    r.target_type = "evento";
    r.folder_id = -7;
    r.substituir = true;
    // An empty collection id is still a set one, so it must be sent as an empty text and not left
    // out.
    r.collection_id = "";
    EXPECT_EQ(
        build_video_body(r),
        R"({"arquivo":"abc.mp4","collection_id":"","evento":"55","originalName":"Vídeo \"1\".mp4","sub":-7,"substituir":true})");

    struct Case {
        std::optional<std::int64_t> folder;
        std::optional<std::string> collection;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // Unlike the video body, the photo form always carries sub, empty when there is no folder, and
    // writes its flags and numbers as text. collection_id appears only when it is set. The fields
    // are compared as a list, so their order counts too.
    const Case cases[] = {
        {std::nullopt,
         std::nullopt,
         {{"arquivo", "abc.mp4"},
          {"originalName", "o.jpg"},
          {"substituir", "0"},
          {"album", "55"},
          {"sub", ""}}},
        {-7,
         "c1",
         {{"arquivo", "abc.mp4"},
          {"originalName", "o.jpg"},
          {"substituir", "0"},
          {"album", "55"},
          {"sub", "-7"},
          {"collection_id", "c1"}}},
    };
    for (const auto& c : cases) {
        Registration p;
        p.target_id = "55";
        // The capital letter makes this count as an album, which is why the expected fields hold
        // album and not evento.
        p.target_type = "Evento";
        p.storage_name = "abc.mp4";
        p.original_name = "o.jpg";
        p.folder_id = c.folder;
        p.collection_id = c.collection;
        EXPECT_EQ(build_photo_form(p).fields, c.fields);
    }
}

TEST(Multipart, PartPlansAndCompletionBody) {
    struct Case {
        std::uint64_t size, part;
        std::int32_t parts;
        std::uint64_t last;
    };
    // The part size grows with the file: 10,485,760 bytes still serve at 157,286,400, then
    // 20,971,520 and 52,428,800 take over. The first row is ten full parts plus one byte, so it
    // needs an eleventh part of size 1. The second divides evenly into 15, and its last part must
    // be a full one, with no empty part after it.
    const Case cases[] = {
        {104'857'601, 10'485'760, 11, 1},
        {157'286'400, 10'485'760, 15, 10'485'760},
        {314'572'800, 20'971'520, 15, 20'971'520},
        {1'073'741'824, 52'428'800, 21, 25'165'824},
    };
    for (const auto& c : cases) {
        const auto plan = plan_parts(c.size);
        EXPECT_EQ(plan.part_size, c.part) << c.size;
        EXPECT_EQ(plan.parts, c.parts) << c.size;
        // The last part is whatever the earlier ones leave: for 1,073,741,824 bytes, 20 parts of
        // 52,428,800 make 1,048,576,000 and leave 25,165,824.
        EXPECT_EQ(c.size - (plan.parts - 1) * plan.part_size, c.last) << c.size;
    }
    // The first tag has quotes as part of its value and the second has none; both must go out
    // exactly as held, under both spellings of the key. The upload id and the object key are
    // separate arguments, not part of each entry.
    const std::vector<CompletedPart> parts = {{1, "0", "\"e1\"", "\"e1\""}, {2, "0", "e2", "e2"}};
    EXPECT_EQ(
        build_completion_body(parts, "up-1", "k/1.mp4"),
        R"({"key":"k/1.mp4","parts":[{"ETag":"\"e1\"","PartNumber":1,"content-length":"0","etag":"\"e1\""},)"
        R"({"ETag":"e2","PartNumber":2,"content-length":"0","etag":"e2"}],"uploadId":"up-1"})");
}

TEST(Timeouts, DirectAndPartTables) {
    // The limits are inclusive: 1,000,000 bytes still get 120 seconds and one byte more gets 300.
    // The table does not rise throughout. Above 80,000,000 bytes it gives 4800 seconds, but above
    // 200,000,000 only 3600, until sizes over 1,000,000,000 get 36,000.
    const std::pair<std::uint64_t, std::uint64_t> direct[] = {{0, 120},
                                                              {1'000'000, 120},
                                                              {1'000'001, 300},
                                                              {10'000'001, 600},
                                                              {20'000'001, 1200},
                                                              {40'000'001, 2400},
                                                              {80'000'001, 4800},
                                                              {200'000'001, 3600},
                                                              {1'000'000'000, 3600},
                                                              {1'000'000'001, 36'000}};
    for (auto [size, secs] : direct) EXPECT_EQ(direct_timeout_secs(size), secs) << size;
    // The rows fit 1.5 seconds per MiB, held between 600 and 3600. 421,527,552 bytes are 402 MiB
    // and give 603; 50 MiB would give 75 and are raised to 600; 3000 MiB would give 4500 and are
    // cut to 3600.
    const std::pair<std::uint64_t, std::uint64_t> part[] = {
        {52'428'800, 600}, {421'527'552, 603}, {2'147'483'648, 3072}, {3'145'728'000, 3600}};
    for (auto [len, secs] : part) EXPECT_EQ(part_timeout_secs(len), secs) << len;
}

TEST(Progress, ThrottlesByFivePointsOrTwoSeconds) {
    rt::ManualClock clock;
    // The reporter reads this clock instead of the real one while the guard lives, so the
    // two-second rule is tested without waiting.
    rt::ScopedClock scoped(clock);
    std::vector<std::uint32_t> writes;
    UploadProgressReporter reporter("u1", [&](std::string id, std::uint32_t pct) {
        EXPECT_EQ(id, "u1");
        writes.push_back(pct);
    });
    struct Step {
        std::uint32_t report;
        int advance_ms;  // before the report
    };
    // 1 to 4 are too small a step, and 5 is written. The first 7 comes one second later and is
    // held back; the second, at two seconds, is written. 8 passes by time, 9 fails both tests and
    // 99 passes by distance. The repeated 99 is skipped, and so is 98 despite the five seconds,
    // because progress never goes back. 150 and 100 together lead to a single write of 100.
    const Step steps[] = {{1, 0},    {2, 0}, {3, 0},  {4, 0},  {5, 0},     {7, 1000}, {7, 1000},
                          {8, 2000}, {9, 0}, {99, 0}, {99, 0}, {98, 5000}, {150, 0},  {100, 0}};
    for (const auto& s : steps) {
        clock.advance(std::chrono::milliseconds(s.advance_ms));
        report_upload_progress(reporter, s.report);
    }
    EXPECT_EQ(writes, (std::vector<std::uint32_t>{5, 7, 8, 99, 100}));
}

// The reservation the fixture's rows were claimed under.
constexpr const char* kHeld = "2026-01-01 10:00:00";

// Gives each test a database with one upload in every state that matters: one in flight and three
// finished in different ways. The helpers fetch their connection from the current pool on each
// call, so they work only between SetUp and TearDown.
class ProgressDb : public ::testing::Test {
  protected:
    void SetUp() override {
        db::clear_db_pool();
        auto pool = db::init_db_pool(orvane::testing::sandbox() / "progress.db");
        ASSERT_TRUE(pool) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::create_schema(conn->get()));
        // The target goes in first because the upload rows refer to it by its id.
        exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')");
        // SQLite names the columns of a VALUES list column1 and column2, which lets each pair be
        // selected together with the fixed values. All four rows carry the same reservation, so
        // only the status can make their outcomes differ.
        for (const char* row : {"('up-live', 'uploading')", "('up-done', 'done')",
                                "('up-failed', 'failed')", "('up-cancelled', 'cancelled')"})
            exec(
                fmt::format("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
                            "status, upload_started_at) SELECT column1, 't1', 'f.jpg', '/f.jpg', 1, "
                            "column2, '{}' FROM (VALUES {})",
                            kHeld, row));
    }
    void TearDown() override { db::clear_db_pool(); }
    // A failed ASSERT leaves only this function, not the test that called it, so the test goes on
    // with the statement undone.
    void exec(const std::string& sql) {
        auto conn = db::get_db_pool()->get();
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(conn->get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "") << " in " << sql;
    }
    // An unknown id gives an empty status and progress 0, so compare the status as well: progress
    // 0 alone does not prove that the row exists.
    std::pair<std::string, int> row(const std::string& id) {
        auto conn = db::get_db_pool()->get();
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(conn->get(), "SELECT status, progress FROM uploads WHERE id = ?1", -1,
                           &st, nullptr);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        std::pair<std::string, int> out;
        if (sqlite3_step(st) == SQLITE_ROW)
            out = {reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                   sqlite3_column_int(st, 1)};
        sqlite3_finalize(st);
        return out;
    }
    // A reporter of a transfer that holds `reservation`, writing through the shared batches.
    static UploadProgressReporter reporter(std::string id, std::optional<std::string> reservation = kHeld) {
        return UploadProgressReporter(std::move(id), progress_sink_for(db::get_db_pool().value(), std::move(reservation)));
    }
    // A fresh "pending" row reserved by a claim made a while ago (so a claim of now is another
    // reservation); the reservation as its transfer holds it.
    db::ClaimedUpload reserved(const std::string& id) {
        exec(fmt::format("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
                         "VALUES ('{}', 't1', '{}.mp4', '/{}.mp4', 1, 'pending')",
                         id, id, id));
        // The claim may take up to ten rows and must find exactly one. A pending row left behind
        // by an earlier case therefore fails here instead of upsetting a later check.
        auto claimed = db::claim_pending_uploads_batch(10);
        EXPECT_TRUE(claimed && claimed->size() == 1u) << (claimed ? "" : claimed.error());
        db::ClaimedUpload u = claimed.value().front();
        EXPECT_EQ(u.id, id);
        // The copy and the row must get the same value, since a progress write finds its row by
        // comparing the two. Setting only one would make every report look like one from an ended
        // attempt.
        u.upload_started_at = "2026-01-01 09:00:00";
        exec(fmt::format("UPDATE uploads SET upload_started_at = '{}' WHERE id = '{}'", *u.upload_started_at, id));
        return u;
    }
    // This is not a mere look at the queue: each row it returns is thereby reserved and is no
    // longer pending. Check a row's state before calling it. A failed claim is reported and then
    // yields an empty list.
    static std::vector<std::string> ids_claimed_now() {
        auto claimed = db::claim_pending_uploads_batch(10);
        EXPECT_TRUE(claimed) << claimed.error();
        std::vector<std::string> ids;
        for (const auto& u : claimed.value_or(std::vector<db::ClaimedUpload>{})) ids.push_back(u.id);
        return ids;
    }
};

TEST_F(ProgressDb, LateProgressNeverChangesAFinishedRow) {
    struct Case {
        std::string id;
        std::pair<std::string, int> after;
    };
    const Case cases[] = {{"up-live", {"uploading", 42}},
                          {"up-done", {"done", 0}},
                          {"up-failed", {"failed", 0}},
                          {"up-cancelled", {"cancelled", 0}}};
    for (const auto& c : cases) {
        // The reservation matches in all four rows, so it is the status alone that protects the
        // finished ones.
        persist_upload_progress(c.id, kHeld, 42);
        EXPECT_EQ(row(c.id), c.after) << c.id;
    }
    persist_upload_progress("no-such-row", kHeld, 10);  // nothing to write, nothing fails
}

// A transfer's report reaches its row only while the row is still that transfer's attempt. After
// a sign-out and a sign-in the new sign-in's recovery puts the row back to "pending"; a part of
// the ended transfer that finishes a moment later must not take the row out of the queue again.
TEST_F(ProgressDb, AReportOfAnEndedAttemptLeavesTheRowAndTheNextClaimTakesIt) {
    const db::DbPool pool = db::get_db_pool().value();
    // The sign-in's recovery returns every "uploading" row; the fixture's live row is then
    // reserved again by its own transfer.
    auto sign_in_again = [&] {
        ASSERT_TRUE(db::force_recover_all_uploading());
        // Without this the live row would stay pending, and the next claim would return it next to
        // the case's own row, breaking the comparisons with a single id.
        exec(fmt::format("UPDATE uploads SET status = 'uploading', upload_started_at = '{}' WHERE id = 'up-live'", kHeld));
    };
    struct Case {
        std::string name;
        // Runs between the claim and the report, and brings the row into the state the late report
        // will meet.
        std::function<void(const db::ClaimedUpload&)> end;  // how the attempt ended, if it did
        std::pair<std::string, int> after;
        bool claimed_again;  // the next claim takes the row
    };
    // The report must write 42 in the first case alone. "Reserved again since" is the case that
    // needs the reservation: the row is "uploading" as before, so a check of the status only would
    // let the old transfer write into the new attempt. In the finished cases the progress set by
    // update_status, 100 for done and 0 otherwise, must survive.
    const Case cases[] = {
        {"still its own attempt", [](const db::ClaimedUpload&) {}, {"uploading", 42}, false},
        {"put back by a new sign-in's recovery",
         [&](const db::ClaimedUpload&) { sign_in_again(); }, {"pending", 0}, true},
        {"put back by the stalled-upload recovery",
         [&](const db::ClaimedUpload& u) {
             // Moving updated_at back an hour makes the row count as stalled. The expected count
             // of 1 also shows that the live row is left alone.
             exec("UPDATE uploads SET updated_at = datetime('now', '-1 hour') WHERE id = '" + u.id + "'");
             ASSERT_EQ(db::recover_stalled_uploads(), 1u);
         },
         {"pending", 0}, true},
        {"given back by its worker",
         [&](const db::ClaimedUpload& u) { ASSERT_EQ(db::release_reservations(pool, {u}), 1u); }, {"pending", 0}, true},
        {"reserved again since",
         [&](const db::ClaimedUpload& u) {
             sign_in_again();
             // The claim is made now, so the row's reservation differs from the backdated one that
             // the old transfer still holds.
             ASSERT_EQ(ids_claimed_now(), std::vector<std::string>{u.id});
         },
         {"uploading", 0}, false},
        {"done", [&](const db::ClaimedUpload& u) { ASSERT_TRUE(db::update_status(pool, u.id, "done", 100, std::nullopt)); },
         {"done", 100}, false},
        {"failed",
         [&](const db::ClaimedUpload& u) {
             ASSERT_TRUE(db::update_status(pool, u.id, "failed", 0, std::string("HTTP 500: boom")));
         },
         {"failed", 0}, false},
        {"cancelled",
         [&](const db::ClaimedUpload& u) { ASSERT_TRUE(db::update_status(pool, u.id, "cancelled", 0, std::nullopt)); },
         {"cancelled", 0}, false},
    };
    // The direct write, and the reporter's report through the shared batches (a report of the
    // live row's own transfer, queued after it, lands in the same batch or a later one).
    using Report = std::function<void(const db::ClaimedUpload&)>;
    // Rises by 5 for each case of the reporter run, from 15 up to 50 over the eight cases. Every
    // wait thus looks for a value that no earlier case has written.
    std::uint32_t live = 10;
    const std::pair<std::string, Report> writers[] = {
        {"persist_upload_progress", [](const db::ClaimedUpload& u) { persist_upload_progress(u.id, u.upload_started_at, 42); }},
        {"reporter",
         [&](const db::ClaimedUpload& u) {
             // A new reporter has written nothing yet, so 42 passes the throttle at once and
             // really reaches the queue.
             auto r = reporter(u.id, u.upload_started_at);
             report_upload_progress(r, 42);
             auto own = reporter("up-live");
             live += 5;
             report_upload_progress(own, live);
             // A refused report leaves no trace to wait for. The live row's report was queued
             // after it, so once that value shows up the first report has been handled too, and an
             // unchanged row is a result and not a matter of reading too soon.
             orvane::testing::eventually([&] { return row("up-live").second == static_cast<int>(live); });
         }},
    };
    // Numbers the rows across both writers, up-1 to up-16, so no id is inserted twice into the
    // same database.
    int n = 0;
    for (const auto& [writer, report] : writers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(writer + ": " + c.name);
            const db::ClaimedUpload u = reserved("up-" + std::to_string(++n));
            c.end(u);
            report(u);
            // The row is checked before the claim below, because claiming would turn a pending row
            // into an uploading one.
            EXPECT_EQ(row(u.id), c.after);
            // The claim shows the effect on the queue: a row that was put back must still be there
            // to take, and a finished or reserved one must not.
            EXPECT_EQ(ids_claimed_now(), c.claimed_again ? std::vector<std::string>{u.id} : std::vector<std::string>{});
            exec("UPDATE uploads SET status = 'done' WHERE id = '" + u.id + "'");  // out of the next cases' way
        }
    }
}

// Reports of several uploads in flight, through the default writer: each row ends with its own
// newest value, and finished rows stay as they are.
TEST_F(ProgressDb, QueuedReportsLandWithTheNewestValueOfEachUpload) {
    std::vector<UploadProgressReporter> reporters;
    for (const char* id : {"up-live", "up-done", "up-failed", "up-cancelled"}) reporters.push_back(reporter(id));
    // Each step is at least ten points, so the throttle lets all three values of every upload
    // through and it is the batches that have to settle on the newest.
    for (std::uint32_t pct : {10u, 37u, 64u})
        for (auto& r : reporters) report_upload_progress(r, pct);
    // Only the live row can show that the writes have run, since the finished rows are expected
    // never to change.
    orvane::testing::eventually([&] { return row("up-live") == std::pair<std::string, int>{"uploading", 64}; });
    EXPECT_EQ(row("up-live"), (std::pair<std::string, int>{"uploading", 64}));
    EXPECT_EQ(row("up-done"), (std::pair<std::string, int>{"done", 0}));
    EXPECT_EQ(row("up-failed"), (std::pair<std::string, int>{"failed", 0}));
    EXPECT_EQ(row("up-cancelled"), (std::pair<std::string, int>{"cancelled", 0}));
}

// A progress write dropped with a run time that stopped before its batch ran does not keep the
// reports after it from being written.
TEST_F(ProgressDb, ReportsAfterAWriteDroppedWithItsRunTimeStillLand) {
    {
        rt::Runtime first(1, 1);
        std::promise<void> release;
        // A plain future cannot be copied; sharing it lets the job below hold its own copy.
        auto released = release.get_future().share();
        // Its only blocking thread is busy, so the batch waits behind this job and is dropped.
        boost::asio::post(first.blocking_pool(), [released] { released.wait(); });
        UploadProgressReporter lost = reporter("up-live");
        // The write is queued behind the waiting job, so it cannot have started when the run time
        // begins to stop.
        report_upload_progress(lost, 20);
        // The only blocking thread is held until the promise is set, so stopping is done on a
        // second thread and this one stays free to release the job.
        std::thread stopper([&first] { first.stop(); });
        // Gives stop() time to begin first. If the job were released earlier, the batch could
        // still run and nothing would be dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.set_value();
        // The thread uses the run time by reference, so it must end before the block does.
        stopper.join();
    }
    UploadProgressReporter later = reporter("up-live");
    // 70 can land only if the dropped batch left nothing behind that makes the shared writer go on
    // waiting for it.
    report_upload_progress(later, 70);
    orvane::testing::eventually([&] { return row("up-live") == std::pair<std::string, int>{"uploading", 70}; });
    EXPECT_EQ(row("up-live"), (std::pair<std::string, int>{"uploading", 70}));
}

// Both transfer paths word this failure differently, and the classifier sees nothing but the text.
// If either were taken as final, a file that was still being written would never be tried again,
// so a change of wording has to keep this test passing.
TEST(ChangedFileTexts, AreRetriedByTheQueueNotFatal) {
    for (std::string text :
         {std::string(
              "Arquivo alterado durante o upload multipart: 10 bytes lidos de 20 esperados"),
          std::string("Arquivo alterado durante o upload: 10 bytes lidos de 20 esperados. Tentando "
                      "novamente automaticamente.")})
        EXPECT_FALSE(is_non_retryable_error(text)) << text;
}

}  // namespace
}  // namespace orvane::transport
