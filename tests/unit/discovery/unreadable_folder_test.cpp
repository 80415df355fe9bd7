// A folder the scan cannot list, with the program's own wiring: the scan fails and the
// monitoring error lands in the business log with the target's name and type.
#include <gtest/gtest.h>

#include "actor_harness.hpp"
#include "discovery_fixture.hpp"
#include "main/wiring.hpp"
#include "modules/logging/business_log.hpp"
#include "modules/targets/cleanup.hpp"
#include "support/unprivileged.hpp"

namespace orvane::monitoring::test {
namespace {

class UnreadableFolderTest : public DiscoveryDbTest {
  protected:
    void SetUp() override {
        DiscoveryDbTest::SetUp();
        // Installs the services the program itself uses, so the error travels the full way from
        // the scan to the logs table.
        app::wire_services();
    }
    void TearDown() override {
        set_discovery_services({});
        DiscoveryDbTest::TearDown();
    }
};

TEST_F(UnreadableFolderTest, TheScanFailsAndTheMonitoringErrorIsLogged) {
    // A second target with another type, so the log must take name and type from the row and not
    // from a fixed text.
    exec("INSERT INTO targets (id, type, name) VALUES ('e1', 'evento', 'Festa')");
    struct Case {
        std::string target_id;
        std::string closed;  // below the scanned folder; empty: the folder itself
        std::string name;
        std::string type;
    };
    // Closes a folder two levels down in one case and the scanned folder itself in the other.
    const std::vector<Case> cases{
        {"t1", "2024/fechada", "Alvo", "album"},
        {"e1", "", "Festa", "evento"},
    };
    const std::string os = "Permission denied (os error 13)";
    for (const auto& c : cases) {
        const fs::path scanned = orvane::testing::sandbox() / ("alvo-" + c.target_id);
        const fs::path closed = c.closed.empty() ? scanned : scanned / c.closed;
        // The files are written first, because nothing can be created in a folder once its
        // permissions are gone.
        write_file(scanned / "a.jpg", 10);
        write_file(closed / "b.jpg", 10);
        fs::permissions(closed, fs::perms::none);
        actors::ScanResult r;
        {
            // Root ignores permission bits, so the scan runs without those rights. The harness is
            // declared later and therefore destroyed first, while the restriction still holds.
            orvane::testing::Unprivileged user;
            ASSERT_TRUE(user) << user.error();
            ActorHarness h;
            r = h.scan(c.target_id, scanned.string(), true);
        }
        // Restored before the checks, so the folder can be entered and removed again.
        fs::permissions(closed, fs::perms::owner_all);
        // For t1 the scanned folder and its a.jpg are readable; one closed folder below is enough
        // to fail the scan.
        EXPECT_FALSE(r.success) << c.target_id;
        EXPECT_EQ(r.error.value_or(""), "Erro ao ler dir: " + os);
        // The single expected string also requires exactly one log row per target. The folder
        // logged is the closed one, not the scanned one, and the wording differs from the scan's
        // own error.
        EXPECT_EQ(
            rows("SELECT event_type || '|' || level || '|' || message || '|' || "
                 "json_extract(details, '$.target_name') || '|' || "
                 "json_extract(details, '$.target_type') || '|' || "
                 "json_extract(details, '$.folder_name') FROM logs WHERE target_id = '" +
                 c.target_id + "'"),
            std::vector<std::string>{"monitoring.error|error|Erro no monitoramento: Erro ao "
                                     "ler diretório (async): " +
                                     os + "|" + c.name + "|" + c.type + "|" + closed.string()})
            << c.target_id;
    }
}

// With no target row to read, the record falls back to a general name and type but keeps the id,
// folder and error it was given.
TEST_F(UnreadableFolderTest, ATargetWithoutARowIsNamedAsAnAlbum) {
    const auto record = targets::unreadable_directory_record("sem-linha", "/x/y", "e");
    EXPECT_EQ(record.target_id, "sem-linha");
    EXPECT_EQ(record.target_name, "Álbum");
    EXPECT_EQ(record.target_type, "album");
    EXPECT_EQ(record.folder_name, "/x/y");
    EXPECT_EQ(record.error, "e");
    EXPECT_FALSE(record.file_name || record.file_id || record.folder_id);
}

}  // namespace
}  // namespace orvane::monitoring::test
