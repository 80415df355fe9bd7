// The set-based write of a discovery batch: what each file becomes, and that nothing of a batch
// stays written, and no statement stays stepped, when it fails.
#include <gtest/gtest.h>

#include <map>

#include "database/repositories/targets/discovered_batch.hpp"
#include "store_fixture.hpp"

namespace orvane::store::test {
namespace {

class BatchSender final : public ChecksumSender {
  public:
    std::expected<void, ChecksumMessage> send(ChecksumMessage m) override {
        sent.push_back(std::move(m));
        return {};
    }
    std::vector<ChecksumMessage> sent;
};

DiscoveredEntry batch_entry(const std::string& sub, const std::string& name,
                            bool refused = false) {
    DiscoveredEntry e;
    e.file.directory_path = sub.empty() ? "/m" : "/m/" + sub;
    e.file.file_name = name;
    e.file.full_path = e.file.directory_path + "/" + name;
    e.file.file_size = 10;
    const bool video = name.ends_with(".mov");
    if (refused) {
        e.refusal = "invalid_extension";
    } else {
        e.file.media_type = video ? "video" : "photo";
        e.file.file_extension = video ? "mov" : "jpg";
        e.file.file_mime = video ? "video/quicktime" : "image/jpeg";
    }
    if (!sub.empty()) e.subfolder = sub;
    e.check_media_type = video ? "video" : "photo";
    return e;
}

// Statements of the connection still inside a run (stepped and not reset).
int busy_statements(sqlite3* conn) {
    int busy = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn, nullptr); st; st = sqlite3_next_stmt(conn, st))
        busy += sqlite3_stmt_busy(st) != 0;
    return busy;
}

class DiscoveredBatchTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_target("t1");
        exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/m', 'active')");
        exec("INSERT INTO preferences (key, value, updated_at) VALUES "
             "('upload_local_checksum_dedupe', 'true', datetime('now'))");
        exec("INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto) VALUES "
             "('t1', 'nuvem', 'nuvem', 57)");
    }

    std::expected<std::vector<DiscoveredOutcome>, DiscoveredBatchFault> write(
        const std::vector<DiscoveredEntry>& entries) {
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        db::StatementCache statements(conn->get());
        auto r = record_discovered_files(
            statements, "t1", "/m", entries,
            [](std::optional<std::int64_t> folder, const std::string& name) {
                return std::expected<bool, std::string>(folder == 57 && name == "remoto.jpg");
            },
            sender);
        EXPECT_EQ(busy_statements(conn->get()), 0);
        EXPECT_NE(sqlite3_get_autocommit(conn->get()), 0) << "a transaction was left open";
        return r;
    }

    BatchSender sender;
};

TEST_F(DiscoveredBatchTest, EachFileBecomesWhatItsRowsSay) {
    exec("INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES "
         "('/m', 'fila.jpg', '/m/fila.jpg', 1), ('/m', 'visto.jpg', '/m/visto.jpg', 1)");
    exec("INSERT INTO monitoring_files (file_id, target_id, root_path, status) SELECT id, 't1', "
         "'/m', CASE file_name WHEN 'fila.jpg' THEN 'valid' ELSE 'duplicated' END FROM files");
    exec("INSERT INTO uploads (id, file_id, target_id, file_name, file_path, file_size, status) "
         "SELECT 'antigo', id, 't1', file_name, full_path, 1, 'pending' FROM files "
         "WHERE file_name = 'fila.jpg'");
    const std::vector<DiscoveredEntry> entries{
        batch_entry("", "raiz.jpg"),           batch_entry("nuvem", "foto.jpg"),
        batch_entry("nuvem", "clip.mov"),      batch_entry("nuvem", "remoto.jpg"),
        batch_entry("", "fila.jpg"),           batch_entry("", "visto.jpg"),
        batch_entry("2024\\Jan", "leia.txt", true)};
    auto r = write(entries);
    ASSERT_TRUE(r) << r.error().error;
    using K = DiscoveredOutcome::Kind;
    const std::vector<K> kinds{K::Queued, K::Queued,  K::Queued, K::InServer,
                               K::Queued, K::Ignored, K::Refused};
    ASSERT_EQ(r->size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ((*r)[i].kind, kinds[i]) << i;
    EXPECT_FALSE((*r)[4].upload_created);
    EXPECT_TRUE((*r)[0].upload_created && (*r)[0].sent_to_checksum);

    EXPECT_EQ(rows("SELECT file_name || '|' || status || '|' || ifnull(folder_id, '-') || '|' || "
                   "ifnull(folder_name, '-') FROM uploads ORDER BY file_name"),
              (std::vector<std::string>{"clip.mov|preparing|-|nuvem", "fila.jpg|pending|-|-",
                                        "foto.jpg|pending|57|nuvem", "raiz.jpg|pending|-|-"}));
    EXPECT_EQ(rows("SELECT f.file_name || '|' || mf.status || '|' || ifnull(mf.subfolder, '-') "
                   "FROM monitoring_files mf JOIN files f ON f.id = mf.file_id ORDER BY f.id"),
              (std::vector<std::string>{"fila.jpg|valid|-", "visto.jpg|duplicated|-",
                                        "raiz.jpg|valid|-", "foto.jpg|valid|nuvem",
                                        "clip.mov|valid|nuvem", "remoto.jpg|in_server|nuvem",
                                        "leia.txt|invalid_extension|2024\\Jan"}));
    // A request per file with its upload in place, the one found included.
    std::map<std::string, std::string> requests;
    for (const auto& m : sender.sent) requests[m.file_path] = m.upload_id.value_or("");
    EXPECT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests["/m/fila.jpg"], "antigo");
}

TEST_F(DiscoveredBatchTest, AFailingRowLeavesNothingOfTheBatch) {
    exec("CREATE TRIGGER refuse BEFORE INSERT ON uploads WHEN NEW.file_name = 'falha.jpg' "
         "BEGIN SELECT RAISE(ABORT, 'upload recusado'); END");
    auto r = write({batch_entry("", "a.jpg"), batch_entry("nuvem", "falha.jpg"),
                    batch_entry("", "nota.txt", true)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().rows_at_fault);
    EXPECT_NE(r.error().error.find("upload recusado"), std::string::npos) << r.error().error;
    EXPECT_EQ(one("SELECT (SELECT count(*) FROM files) || (SELECT count(*) FROM monitoring_files) "
                  "|| (SELECT count(*) FROM uploads)"),
              "000");
    EXPECT_TRUE(sender.sent.empty());

    // The next batch is written from a clean slate.
    auto again = write({batch_entry("", "a.jpg")});
    ASSERT_TRUE(again) << again.error().error;
    EXPECT_EQ(one("SELECT count(*) FROM uploads"), "1");
}

}  // namespace
}  // namespace orvane::store::test
