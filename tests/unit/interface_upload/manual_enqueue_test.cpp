// Files picked by hand, queued through the dispatcher against real files and a real database.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "interface/upload/duplicate_notices.hpp"
#include "support/log_capture.hpp"
#include "unit/interface_upload/upload_fixture.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;

class ManualEnqueueCommand : public UploadCommands {
  protected:
    void SetUp() override {
        UploadCommands::SetUp();
        // A stored collection id: the collection step answers without the web service.
        exec("UPDATE targets SET collection_id = 'col-1'");
        ipc::upload::set_duplicate_notifier([this](const ipc::upload::DuplicateNotice& d) {
            std::lock_guard lock(mutex_);
            notices_.push_back(d);
        });
    }
    void TearDown() override {
        ipc::upload::set_duplicate_notifier(nullptr);
        UploadCommands::TearDown();
    }

    std::vector<ipc::upload::DuplicateNotice> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }

    std::vector<std::string> photos(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            out.push_back(write_file(fmt::format("pick/IMG_{:04}.jpg", i), "jpegdata").string());
        return out;
    }

    static std::string body(const std::vector<std::string>& paths, const std::string& extra = "") {
        json b{{"paths", paths}, {"targetId", "t1"}};
        if (!extra.empty()) b.update(json::parse(extra));
        return b.dump();
    }

    std::mutex mutex_;
    std::vector<ipc::upload::DuplicateNotice> notices_;
};

TEST_F(ManualEnqueueCommand, QueuesAcceptedFilesOnceAndReportsRepeatsAsDuplicates) {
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
    EXPECT_EQ(
        scalar("SELECT COUNT(*) || '|' || COUNT(DISTINCT file_id) || '|' || "
               "MIN(status) || MAX(status) || '|' || MIN(folder_id) || '|' || "
               "ifnull(MAX(folder_name), 'NULL') || '|' || ifnull(MAX(monitoring_id), 'NULL') "
               "|| '|' || MIN(media_type) || MIN(file_size) FROM uploads"),
        "250|250|pendingpending|42|NULL|NULL|photo8");
    EXPECT_TRUE(notices().empty());

    logs.clear();
    EXPECT_EQ(call("add_manual_upload_items_batch", body(paths)), "ok 0");
    EXPECT_EQ(notices().size(), 250u);
    EXPECT_EQ(notices()[0].file_path, paths[0]);
    EXPECT_EQ(notices()[0].file_name, "IMG_0000.jpg");
    EXPECT_EQ(notices()[0].file_size, 8u);
    EXPECT_EQ(notices()[0].target_id, "t1");
    EXPECT_EQ(logs.with_message("Arquivo duplicado ignorado").size(), 250u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "250");
}

TEST_F(ManualEnqueueCommand, FailedOrCancelledUploadsAreQueuedAgain) {
    auto paths = photos(3);
    ASSERT_EQ(call("add_manual_upload_items_batch", body(paths)), "ok 3");
    exec(fmt::format("UPDATE uploads SET status = 'failed' WHERE file_path = '{}'", paths[0]));
    exec(fmt::format("UPDATE uploads SET status = 'cancelled' WHERE file_path = '{}'", paths[1]));
    EXPECT_EQ(call("add_manual_upload_items_batch", body(paths)), "ok 2");
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads WHERE status = 'pending'"), "3");
}

TEST_F(ManualEnqueueCommand, UnknownTargetAndOnlyRefusedPaths) {
    const auto txt = write_file("pick/a.txt", "t").string();
    EXPECT_EQ(call("add_manual_upload_items_batch", R"({"paths":[],"targetId":"T"})"),
              R"(err {"Validation":"Target T não encontrado"})");
    LogCapture logs;
    EXPECT_EQ(call("add_manual_upload_items_batch", body({txt, "/nowhere/b.jpg"})), "ok 0");
    auto refused = logs.with_message("Arquivo inválido, ignorando");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(log::value_text(refused[0].field("error")->value),
              "Extensão não suportada: .txt (arquivo: a.txt)");
    EXPECT_EQ(log::value_text(refused[1].field("error")->value),
              "Arquivo não encontrado: /nowhere/b.jpg");
    EXPECT_TRUE(logs.with_message("Batch upload manual concluído").empty());
    EXPECT_EQ(call("add_manual_upload_items_batch", body({})), "ok 0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads") + scalar("SELECT COUNT(*) FROM files"), "00");
}

TEST_F(ManualEnqueueCommand, BeforeSignInTheTargetLookupFails) {
    sign_out();
    EXPECT_EQ(
        call("add_manual_upload_items_batch", R"({"paths":[],"targetId":"t1"})"),
        R"(err {"Database":"Erro ao buscar info do target: Database não inicializado. Faça login primeiro."})");
}

}  // namespace
}  // namespace orvane::testing
