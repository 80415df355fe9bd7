// The folder picker step of linking a folder, and the automatic-folder verdict.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.hpp"
#include "context/app_context.hpp"
#include "interface/monitoring/folder_picker.hpp"
#include "shell/core.hpp"
#include "support/unprivileged.hpp"

namespace orvane::monitoring_cmd_test {
namespace {

namespace fs = std::filesystem;
using ipc::monitoring::FolderPickerDone;

// The scripted picker: remembers the title and answers with the given outcome; `run` false
// drops the callback unanswered.
struct ScriptedPicker {
    std::optional<std::string> answer;
    bool run = true;
    // The pointer is shared with the installed callback, so titles pushed during a command stay
    // readable through the object in the test.
    std::shared_ptr<std::vector<std::string>> titles = std::make_shared<std::vector<std::string>>();

    // The callback captures copies of the fields, not `this`. It may therefore outlive the object,
    // and a change to `answer` or `run` after this call has no effect until install() is called
    // again.
    void install() {
        auto titles_seen = titles;
        auto chosen = answer;
        bool runs = run;
        ipc::monitoring::set_folder_picker([titles_seen, chosen, runs](std::string title, FolderPickerDone done) {
            titles_seen->push_back(std::move(title));
            if (runs) done(chosen);
        });
    }
};

class FolderTest : public CommandTest {
  protected:
    // The picker is set through a free function and not held by the fixture, so it would stay
    // installed for the next test. It is cleared before the base class tears down its own state.
    void TearDown() override {
        ipc::monitoring::set_folder_picker(nullptr);
        CommandTest::TearDown();
    }
    // The arguments are joined into the JSON without escaping, so they must hold no quotes or
    // backslashes. The name is fixed to "Casamento", which differs from the "Alvo" that add_target
    // gives and so shows whether a command wrote the target's name.
    static std::string body(const std::string& target, bool subdirs, const std::string& type = "album") {
        return "{\"targetId\":\"" + target + "\",\"targetType\":\"" + type +
               "\",\"targetName\":\"Casamento\",\"includeSubdirs\":" + (subdirs ? "true" : "false") + "}";
    }
    // Unlike ok() and err(), this accepts either outcome and marks an error with "FAILED: ", so
    // one string comparison checks both the kind of answer and its text. The picker object dies on
    // return, but its callback stays installed with its own copies.
    static std::string select(const std::string& chosen, const std::string& b) {
        ScriptedPicker p;
        p.answer = chosen;
        p.install();
        auto a = call("select_monitoring_folder", b);
        return (a.ok ? "" : "FAILED: ") + a.json;
    }
    // Columns are joined with '|' and a null reads as NULL. The last column is 1 while the row is
    // not softly deleted: "/old|active|1|NULL|0|1" is a live, active row with subfolders and no
    // bookmark.
    static std::string row(const std::string& target) {
        return one("SELECT root_path, status, include_subdirs, access_bookmark_base64, "
                   "access_bookmark_stale, deleted_at IS NULL FROM monitorings WHERE target_id = '" +
                   target + "'");
    }
};

TEST_F(FolderTest, CancelTouchesNothingAndTheTitleIsTheProgramsOwn) {
    add_target("T1");
    exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('T1', '/old', 'active')");
    ScriptedPicker p;  // answers nothing: cancelled
    p.install();
    EXPECT_EQ(ok("select_monitoring_folder", body("T1", true)), "null");
    EXPECT_EQ(*p.titles, std::vector<std::string>{"Selecionar pasta para monitoramento"});
    // The stored path is compared as well as the answer, because a cancelled choice must leave the
    // earlier folder in place.
    EXPECT_EQ(row("T1"), "/old|active|1|NULL|0|1");
    // The request carried the name "Casamento"; finding "Alvo" shows that the target is not
    // written before the user has chosen.
    EXPECT_EQ(one("SELECT name FROM targets WHERE id = 'T1'"), "Alvo");
}

TEST_F(FolderTest, NewTargetGetsAStoppedRowAndAgainKeepsTheStatus) {
    const auto dir = orvane::testing::make_dir("Fotos");
    // T1 has no row in `targets` yet, so this one command has to create both the target and its
    // monitoring.
    EXPECT_EQ(select(dir.string(), body("T1", false)),
              "{\"path\":\"" + dir.string() + "\",\"requires_reauthorization\":false}");
    EXPECT_EQ(one("SELECT type, name FROM targets WHERE id = 'T1'"), "album|Casamento");
    EXPECT_EQ(row("T1"), dir.string() + "|stopped|0|NULL|0|1");
    // These values differ from what the first choice left, so the next choice shows which columns
    // it resets and which it keeps.
    exec("UPDATE monitorings SET status = 'active', access_bookmark_base64 = 'bm', "
         "access_bookmark_stale = 1, last_error = 'e'");
    const auto other = orvane::testing::make_dir("Outra");
    // The picker may also answer with a file URL. Both the answer and the stored row hold the
    // plain path without the scheme.
    EXPECT_EQ(select("file://" + other.string(), body("T1", true)),
              "{\"path\":\"" + other.string() + "\",\"requires_reauthorization\":false}");
    // Choosing again replaces the path and the subfolder flag and clears the bookmark with its
    // stale mark, since those belonged to the old folder. The status stays active.
    EXPECT_EQ(row("T1"), other.string() + "|active|1|NULL|0|1");
    // An update of a live row leaves the last error alone, while reviving a deleted row clears it.
    EXPECT_EQ(one("SELECT last_error FROM monitorings"), "e");
}

TEST_F(FolderTest, ASoftlyDeletedMonitoringIsRevived) {
    add_target("T1");
    // The fixed creation time lies far in the past so that a renewed one can be told apart.
    exec("INSERT INTO monitorings (target_id, root_path, status, last_error, deleted_at, created_at) "
         "VALUES ('T1', '/old', 'active', 'e', CURRENT_TIMESTAMP, '2020-01-01 00:00:00')");
    const auto dir = orvane::testing::make_dir("Nova");
    EXPECT_EQ(select(dir.string(), body("T1", true)),
              "{\"path\":\"" + dir.string() + "\",\"requires_reauthorization\":false}");
    // The old status was active, yet the revived row is stopped: it follows the rules for a new
    // row, not those for an update.
    EXPECT_EQ(row("T1"), dir.string() + "|stopped|1|NULL|0|1");
    // The count of 1 shows that the deleted row was reused or replaced and not joined by a second
    // one.
    EXPECT_EQ(one("SELECT COUNT(*), last_error IS NULL, created_at != '2020-01-01 00:00:00' FROM monitorings"),
              "1|1|1");
    EXPECT_EQ(ok_json("get_all_monitorings").size(), 1u);
}

TEST_F(FolderTest, Failures) {
    const auto dir = orvane::testing::make_dir("F");
    EXPECT_EQ(select("https://exemplo.com/x", body("T1", true)),
              "FAILED: {\"Validation\":\"Caminho de pasta inválido: URL is not a valid path\"}");
    // The folder is checked on disk after the choice, so a path that does not exist is reported as
    // a permission error carrying the system's message.
    EXPECT_EQ(select((dir / "nada").string(), body("T1", true)),
              "FAILED: {\"Permission\":\"Erro ao validar pasta selecionada: No such file or "
              "directory (os error 2)\"}");
    // The type is not checked by the command itself but by a constraint of the `targets` table.
    // Only the start of the message is compared, as the rest is the database's own wording.
    auto bad_type = select(dir.string(), body("T1", true, "pasta"));
    EXPECT_TRUE(bad_type.starts_with("FAILED: {\"Database\":\"Erro ao criar/atualizar target: CHECK"))
        << bad_type;
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitorings"), "0");
    // No picker installed: the request is never answered by a picker.
    ipc::monitoring::set_folder_picker(nullptr);
    EXPECT_EQ(err("select_monitoring_folder", body("T1", true)),
              "{\"Internal\":\"Erro ao aguardar seleção de pasta: channel closed\"}");
    ScriptedPicker dropped;
    dropped.run = false;
    dropped.install();
    // A callback that is destroyed without being called gives the same answer as having no picker,
    // so the command does not wait forever.
    EXPECT_EQ(err("select_monitoring_folder", body("T1", true)),
              "{\"Internal\":\"Erro ao aguardar seleção de pasta: channel closed\"}");
    // The number 1 is not taken as true; the arguments are refused before any picker is asked.
    EXPECT_EQ(err("select_monitoring_folder",
                  "{\"targetId\":\"T1\",\"targetType\":\"album\",\"targetName\":\"n\",\"includeSubdirs\":1}"),
              "\"invalid args `includeSubdirs` for command `select_monitoring_folder`: invalid type: "
              "integer `1`, expected a boolean\"");
    // This comes last because the cases above need an open database.
    db::clear_db_pool();
    EXPECT_EQ(select(dir.string(), body("T1", true)),
              "FAILED: {\"Database\":\"Database não inicializado. Faça login primeiro.\"}");
}

TEST_F(FolderTest, AutoFolderVerdicts) {
    const auto dir = orvane::testing::make_dir("Auto");
    const auto file = orvane::testing::write_file("arquivo.txt", "x");
    // Mode 0555 lets the folder be listed but not written to. That lowers only the `writable` flag
    // and the folder stays valid.
    const auto ro = orvane::testing::make_dir("SoLeitura");
    ::chmod(ro.c_str(), 0555);
    const auto link = orvane::testing::sandbox() / "link";
    fs::create_directory_symlink(dir, link);
    struct Case {
        std::string path;
        std::string answer;
    };
    const std::string usable =
        "{\"valid\":true,\"error\":null,\"flags\":{\"exists\":true,\"is_directory\":true,"
        "\"readable\":true,\"writable\":true}}";
    std::vector<Case> cases{
        {dir.string(), usable},
        {link.string(), usable},
        {ro.string(),
         "{\"valid\":true,\"error\":null,\"flags\":{\"exists\":true,\"is_directory\":true,"
         "\"readable\":true,\"writable\":false}}"},
        {file.string(),
         "{\"valid\":false,\"error\":\"Caminho não é um diretório\",\"flags\":{\"exists\":true,"
         "\"is_directory\":false,\"readable\":false,\"writable\":false}}"},
        {"",
         "{\"valid\":false,\"error\":\"Pasta não encontrada: \",\"flags\":{\"exists\":false,"
         "\"is_directory\":false,\"readable\":false,\"writable\":false}}"},
    };
    // Mode 0111 allows passing through the folder but not listing it. It therefore counts as an
    // existing directory whose reading fails.
    const auto closed = orvane::testing::make_dir("Fechada");
    ::chmod(closed.c_str(), 0111);
    cases.push_back({closed.string(),
                     "{\"valid\":false,\"error\":\"Sem permissão de leitura: Permission denied "
                     "(os error 13)\",\"flags\":{\"exists\":true,\"is_directory\":true,"
                     "\"readable\":false,\"writable\":false}}"});
    db::clear_db_pool();  // needs no database
    // Root bypasses permission bits, so the read-only and closed cases mean something only without
    // those rights. The folders are prepared before this point.
    orvane::testing::Unprivileged user;
    ASSERT_TRUE(user) << user.error();
    for (const auto& c : cases)
        EXPECT_EQ(ok("validate_auto_folder", nlohmann::json{{"folderPath", c.path}}.dump()), c.answer)
            << c.path;
    ::chmod(ro.c_str(), 0755);
    ::chmod(closed.c_str(), 0755);  // so that the sandbox can be removed
}

TEST_F(FolderTest, TheShellsScriptedDialogsServeThePicker) {
    const auto dir = orvane::testing::make_dir("Escolhida");
    auto seen = std::make_shared<std::vector<std::string>>();
    // No ScriptedPicker is installed in this test, so an answer can only come through the core's
    // dialogs.
    shell::Core core(context::build_app_context());
    core.set_scripted_dialogs([seen, dir](std::string_view command, const nlohmann::json& args) {
        seen->push_back(std::string(command) + " " + args.dump());
        return nlohmann::json(dir.string());
    });
    EXPECT_EQ(ok("select_monitoring_folder", body("T1", true)),
              "{\"path\":\"" + dir.string() + "\",\"requires_reauthorization\":false}");
    // The keys appear in alphabetical order because nlohmann::json sorts them, so the comparison
    // does not depend on the order in which they were set.
    EXPECT_EQ(*seen, std::vector<std::string>{
                         "open {\"directory\":true,\"multiple\":false,\"title\":\"Selecionar pasta para monitoramento\"}"});
    // A null from the dialog stands for a cancelled choice and ends in the same "null" answer as a
    // picker without a path.
    core.set_scripted_dialogs([](std::string_view, const nlohmann::json&) { return nlohmann::json(); });
    EXPECT_EQ(ok("select_monitoring_folder", body("T1", true)), "null");
}

}  // namespace
}  // namespace orvane::monitoring_cmd_test
