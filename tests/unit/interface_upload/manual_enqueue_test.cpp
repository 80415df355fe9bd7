// Files picked by hand, queued through the dispatcher against real files and a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "modules/notifications/notification_manager.hpp"
#include "shared/window.hpp"
#include "support/log_capture.hpp"
#include "unit/interface_upload/upload_fixture.hpp"
#include "support/eventually.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;

// The events the notification manager sends to the page.
class RecordingApp : public AppHandle {
  public:
    // No window is offered; the tests only look at what is emitted.
    std::shared_ptr<Window> get_window(std::string_view) const override { return nullptr; }
    // Keeps the notification batches and drops other events. The lock is needed because the
    // manager emits from its own tasks while the test reads.
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        if (event == "notification:batch") batches_.push_back(json::parse(payload));
    }
    // Every file reported in "duplicate" batches so far.
    std::vector<json> duplicates() const {
        // Flattens the batches into one list and returns a copy, so callers can inspect it without
        // holding the lock.
        std::lock_guard lock(mutex_);
        std::vector<json> files;
        for (const auto& b : batches_)
            if (b["type"] == "duplicate")
                for (const auto& f : b["data"]["files"]) files.push_back(f);
        return files;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<json> batches_;
};

class ManualEnqueueCommand : public UploadCommands {
  protected:
    void SetUp() override {
        UploadCommands::SetUp();
        // A stored collection id: the collection step answers without the web service.
        exec("UPDATE targets SET collection_id = 'col-1'");
        // The manager is installed globally and works with app_, so TearDown removes it again
        // before the base fixture goes down.
        notifications::set_notification_manager(
            std::make_shared<notifications::NotificationManager>(app_, nullptr, false));
    }
    void TearDown() override {
        notifications::set_notification_manager(nullptr);
        UploadCommands::TearDown();
    }

    // Waits until `n` duplicate files were reported (the manager batches them on its own tasks).
    std::vector<json> wait_duplicates(std::size_t n) {
        // The result of the wait is not checked here. When it runs out, the caller gets the
        // shorter list and its own size check fails.
        orvane::testing::eventually([&] { return app_->duplicates().size() >= n; });
        return app_->duplicates();
    }

    // Writes IMG_0000.jpg and so on. Each file holds "jpegdata", 8 bytes, which is the size
    // expected in the database and in the duplicate notices.
    std::vector<std::string> photos(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            out.push_back(write_file(fmt::format("pick/IMG_{:04}.jpg", i), "jpegdata").string());
        return out;
    }

    // The keys of `extra`, a JSON object as text, are merged over the defaults, so it can add a
    // field such as folderId or replace targetId.
    static std::string body(const std::vector<std::string>& paths, const std::string& extra = "") {
        json b{{"paths", paths}, {"targetId", "t1"}};
        if (!extra.empty()) b.update(json::parse(extra));
        return b.dump();
    }

    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
};

TEST_F(ManualEnqueueCommand, QueuesAcceptedFilesOnceAndReportsRepeatsAsDuplicates) {
    // 250 good files plus a wrong extension and a hidden file: 252 paths, of which 2 are refused
    // and logged while the rest are still queued.
    auto paths = photos(250);
    paths.push_back(write_file("pick/x.txt", "t").string());
    paths.push_back(write_file("pick/.hidden.jpg", "h").string());
    LogCapture logs;
    EXPECT_EQ(call("add_manual_upload_items_batch", body(paths, R"({"folderId":42})")), "ok 250");
    EXPECT_EQ(logs.with_message("Arquivo inválido, ignorando").size(), 2u);
    auto summary = logs.with_message("Batch upload manual concluído");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(log::value_text(summary[0].field("success_count")->value), "250");
    EXPECT_EQ(log::value_text(summary[0].field("error_count")->value), "2");
    EXPECT_EQ(log::value_text(summary[0].field("total")->value), "252");
    // Progress lines at positions 50 .. 250 (all accepted there).
    EXPECT_EQ(logs.with_message("Preparando arquivos (validação + metadata)...").size(), 5u);
    // One string checks all rows at once. MIN and MAX of the status being equal means that every
    // row is pending, and MAX of a nullable column is NULL only if no row has a value. The tail
    // "photo8" is the media type followed by the 8 bytes.
    EXPECT_EQ(
        scalar("SELECT COUNT(*) || '|' || COUNT(DISTINCT file_id) || '|' || "
               "MIN(status) || MAX(status) || '|' || MIN(folder_id) || '|' || "
               "ifnull(MAX(folder_name), 'NULL') || '|' || ifnull(MAX(monitoring_id), 'NULL') "
               "|| '|' || MIN(media_type) || MIN(file_size) FROM uploads"),
        "250|250|pendingpending|42|NULL|NULL|photo8");
    EXPECT_TRUE(app_->duplicates().empty());

    logs.clear();
    // The same 252 paths again: the 250 already queued are reported as duplicates and add no row,
    // while the two refused files are not among the notices.
    EXPECT_EQ(call("add_manual_upload_items_batch", body(paths)), "ok 0");
    const auto reported = wait_duplicates(250);
    EXPECT_EQ(reported.size(), 250u);
    const json first{{"name", "IMG_0000.jpg"}, {"path", paths[0]}, {"size", 8}};
    // Searched for in the whole list, so the test does not depend on the order in which the
    // notices arrive.
    EXPECT_NE(std::find(reported.begin(), reported.end(), first), reported.end());
    EXPECT_EQ(logs.with_message("Arquivo duplicado ignorado").size(), 250u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "250");
}

TEST_F(ManualEnqueueCommand, FailedOrCancelledUploadsAreQueuedAgain) {
    auto paths = photos(3);
    ASSERT_EQ(call("add_manual_upload_items_batch", body(paths)), "ok 3");
    // A failed or cancelled upload does not block its path, but a pending one does. Of the three
    // files, two are queued again and the third is the single duplicate, which leaves three
    // pending rows.
    exec(fmt::format("UPDATE uploads SET status = 'failed' WHERE file_path = '{}'", paths[0]));
    exec(fmt::format("UPDATE uploads SET status = 'cancelled' WHERE file_path = '{}'", paths[1]));
    EXPECT_EQ(call("add_manual_upload_items_batch", body(paths)), "ok 2");
    EXPECT_EQ(wait_duplicates(1).size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads WHERE status = 'pending'"), "3");
}

TEST_F(ManualEnqueueCommand, UnknownTargetAndOnlyRefusedPaths) {
    const auto txt = write_file("pick/a.txt", "t").string();
    // The path list is empty and the answer is still an error, so the target is checked even when
    // there is nothing to queue.
    EXPECT_EQ(call("add_manual_upload_items_batch", R"({"paths":[],"targetId":"T"})"),
              R"(err {"Validation":"Target T não encontrado"})");
    LogCapture logs;
    // Refused files are no command error: the answer is "ok 0" and each reason goes to the log, in
    // the order of the paths.
    EXPECT_EQ(call("add_manual_upload_items_batch", body({txt, "/nowhere/b.jpg"})), "ok 0");
    auto refused = logs.with_message("Arquivo inválido, ignorando");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(log::value_text(refused[0].field("error")->value),
              "Extensão não suportada: .txt (arquivo: a.txt)");
    EXPECT_EQ(log::value_text(refused[1].field("error")->value),
              "Arquivo não encontrado: /nowhere/b.jpg");
    // The closing summary is not logged when no file was accepted.
    EXPECT_TRUE(logs.with_message("Batch upload manual concluído").empty());
    EXPECT_EQ(call("add_manual_upload_items_batch", body({})), "ok 0");
    // Both counts are texts, so + joins them: "00" means that neither table got a row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads") + scalar("SELECT COUNT(*) FROM files"), "00");
}

TEST_F(ManualEnqueueCommand, BeforeSignInTheTargetLookupFails) {
    sign_out();
    // Without a database the target lookup itself fails. The kind is therefore Database, with the
    // lookup named in the text, and not the Validation answer given for an unknown target.
    EXPECT_EQ(
        call("add_manual_upload_items_batch", R"({"paths":[],"targetId":"t1"})"),
        R"(err {"Database":"Erro ao buscar info do target: Database não inicializado. Faça login primeiro."})");
}

}  // namespace
}  // namespace orvane::testing
