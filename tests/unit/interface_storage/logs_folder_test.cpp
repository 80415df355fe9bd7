/*
 * Runs the open_logs_folder command with a replaceable opener, so a test can record the path it is
 * handed or make opening fail.
 */
#include <filesystem>
#include <mutex>

#include "interface/storage/logs_folder.hpp"
#include "shared/paths.hpp"
#include "storage_fixture.hpp"

namespace orvane::storage_test {
namespace {

namespace fs = std::filesystem;

class LogsFolder : public StorageCommands {
  protected:
    void TearDown() override {
        // The openers set here are lambdas, one of which captures a local vector by reference, so
        // none may stay installed after its test.
        ipc::storage::set_logs_folder_opener(nullptr);
        StorageCommands::TearDown();
    }
};

TEST_F(LogsFolder, CreatesTheFolderAndAsksTheOpener) {
    std::vector<fs::path> opened;
    ipc::storage::set_logs_folder_opener(
        [&](const fs::path& p) -> std::expected<void, std::string> {
            opened.push_back(p);
            return {};
        });
    const fs::path expected = *get_app_data_dir() / "logs";
    // The folder must be absent at first, or the later check would not show that the command made
    // it.
    ASSERT_FALSE(fs::exists(expected));
    EXPECT_EQ(call("open_logs_folder"), "ok null");
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(opened, std::vector<fs::path>{expected});
    EXPECT_EQ(call("open_logs_folder"), "ok null");  // already there
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(LogsFolder, ReportsTheOpenersFailure) {
    ipc::storage::set_logs_folder_opener([](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("sem gerenciador"));
    });
    // The opener's own text is kept after the command's prefix.
    EXPECT_EQ(call("open_logs_folder"), R"(err "Erro ao abrir pasta de logs: sem gerenciador")");
}

}  // namespace
}  // namespace orvane::storage_test
