// The checksum actor's writes on the real schema: which rows take the checksum, and the texts of
// each failing step.
#include <gtest/gtest.h>

#include "database/repositories/uploads/checksums.hpp"
#include "support/db_rows.hpp"
#include "support/user_db.hpp"

namespace orvane::db {
namespace {

class ChecksumStore : public ::testing::Test {
  protected:
    // Foreign keys are off because no rows are inserted for the targets T and X. All three uploads
    // share file 7 and its path: u1 and u2 differ only in status, while u3 belongs to another
    // target.
    void SetUp() override {
        clear_db_pool();
        testing::open_user_database();
        testing::exec_sql(R"(
            PRAGMA foreign_keys = OFF;
            INSERT INTO files (id, directory_path, file_name, full_path, file_size) VALUES (7, '/m', 'a.jpg', '/m/a.jpg', 3);
            INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status) VALUES
              ('u1', 'T', 7, 'a.jpg', '/m/a.jpg', 3, 'pending'),
              ('u2', 'T', 7, 'a.jpg', '/m/a.jpg', 3, 'done'),
              ('u3', 'X', 7, 'a.jpg', '/m/a.jpg', 3, 'pending');)");
    }
    void TearDown() override { clear_db_pool(); }

    // One "id=checksum" string per row, the file first with an f before its id and then the
    // uploads by id. A dash stands for NULL, so untouched rows can be told from written ones.
    static std::vector<std::string> sums() {
        return testing::query_rows(
            "SELECT 'f' || id || '=' || COALESCE(checksum, '-') FROM files UNION ALL "
            "SELECT id || '=' || COALESCE(checksum, '-') FROM (SELECT * FROM uploads ORDER BY id)");
    }
    // Target, path and file stay fixed. Only the upload id and the root vary, and those two decide
    // which uploads rows are written.
    static ChecksumMessage request(std::optional<std::string> upload_id, std::optional<std::string> root) {
        return ChecksumMessage{"T", "/m/a.jpg", std::move(root), std::move(upload_id), 7};
    }
};

// The three requests run on the same rows with a new checksum each, so every comparison shows what
// the latest call wrote. In the second one both id and root are given and the id wins: u1 keeps
// its NULL.
TEST_F(ChecksumStore, TheFileAlwaysTheUploadsOnlyByIdOrForADiscoveredFile) {
    ASSERT_TRUE(save_file_checksum(request(std::nullopt, std::nullopt), "s0"));
    EXPECT_EQ(sums(), (std::vector<std::string>{"f7=s0", "u1=-", "u2=-", "u3=-"}));
    ASSERT_TRUE(save_file_checksum(request(std::string("u2"), std::string("/m")), "s1"));
    EXPECT_EQ(sums(), (std::vector<std::string>{"f7=s1", "u1=-", "u2=s1", "u3=-"}));
    // With a root but no id, the uploads of target T take the checksum whatever their status:
    // pending u1 and done u2, but not u3 of target X.
    ASSERT_TRUE(save_file_checksum(request(std::nullopt, std::string("/m")), "s2"));
    EXPECT_EQ(sums(), (std::vector<std::string>{"f7=s2", "u1=s2", "u2=s2", "u3=-"}));
}

TEST_F(ChecksumStore, EachStepFailsWithItsOwnText) {
    testing::exec_sql(
        "CREATE TRIGGER no_uploads BEFORE UPDATE OF checksum ON uploads BEGIN SELECT RAISE(ABORT, 'negado'); END;");
    auto by_id = save_file_checksum(request(std::string("u1"), std::nullopt), "s");
    ASSERT_FALSE(by_id);
    EXPECT_EQ(by_id.error(), "Erro update checksum em uploads: negado");
    auto monitored = save_file_checksum(request(std::nullopt, std::string("/m")), "s");
    ASSERT_FALSE(monitored);
    EXPECT_EQ(monitored.error(), "Erro update checksum em uploads monitorados: negado");
    // The trigger on uploads is still in place, so getting the files text for the same request
    // shows that the files row is written before the uploads rows.
    testing::exec_sql(
        "CREATE TRIGGER no_files BEFORE UPDATE OF checksum ON files BEGIN SELECT RAISE(ABORT, 'negado'); END;"
        "CREATE TRIGGER no_dedupe BEFORE INSERT ON files_dedupe BEGIN SELECT RAISE(ABORT, 'negado'); END;");
    auto files = save_file_checksum(request(std::string("u1"), std::nullopt), "s");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "Erro update checksum em files: negado");
    auto dedupe = save_checksum_dedupe("s", 3);
    ASSERT_FALSE(dedupe);
    EXPECT_EQ(dedupe.error(), "Erro ao inserir/atualizar files_dedupe: negado");
    clear_db_pool();
    auto none = save_file_checksum(request(std::nullopt, std::nullopt), "s");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Database não inicializado. Faça login primeiro.");
}

}  // namespace
}  // namespace orvane::db
