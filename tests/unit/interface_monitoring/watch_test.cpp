// Starting, stopping and listing watches; the overlap check; the local subfolder walk.
#include <filesystem>
#include <future>

#include "actors/monitoring/coordinator/coordinator.hpp"
#include "fixture.hpp"
#include "interface/monitoring/overlap.hpp"
#include "interface/monitoring/subfolders.hpp"
#include "support/eventually.hpp"

namespace orvane::monitoring_cmd_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reaching this error is also how several tests know that a start passed its earlier checks, as
// the actors are needed only after them.
constexpr const char* kNoActors = "Actor system não inicializado. Chame init_actor_system() primeiro.";

// A coordinator whose sync always succeeds and whose scan can be held until released.
struct ScriptedCoordinator {
    // This and the other members are shared pointers because the object is returned by value while
    // the callbacks keep using the same counters and hold.
    std::shared_ptr<actors::MonitoringCoordinator> coordinator;
    // The count goes up when a scan is requested, before it is known whether the reply is held
    // back.
    std::shared_ptr<std::atomic<int>> scans = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> watches = std::make_shared<std::atomic<int>>(0);
    // The mutex guards `hold` and `held`, which are used both by the test and by the thread that
    // runs the coordinator.
    struct Hold {
        std::mutex mutex;
        // It is read when a scan begins, so it must be set before the start that is to be held.
        bool hold = false;
        std::optional<rt::OneShot<actors::ScanOutcome>::Sender> held;
        // It is fulfilled once a scan has been parked. A promise can be set only once, so one
        // coordinator can hold a single scan.
        std::promise<void> seen;
    };
    std::shared_ptr<Hold> hold = std::make_shared<Hold>();

    static actors::ScanOutcome ok_scan() {
        actors::ScanOutcome s;
        s.success = true;
        return s;
    }
    // Answers the parked scan and then drops the sender, so a second call does nothing. A call
    // with no scan parked does nothing either.
    void release() {
        std::lock_guard lock(hold->mutex);
        if (hold->held) hold->held->send(ok_scan());
        hold->held.reset();
    }
};

class WatchTest : public CommandTest {
  protected:
    // The recording app is installed in place of a real one, so the events that commands send to
    // the front end can be compared.
    void SetUp() override {
        CommandTest::SetUp();
        app_ = std::make_shared<RecordingApp>();
        ipc::set_app_handle(app_);
    }
    void TearDown() override {
        ipc::set_app_handle(nullptr);
        CommandTest::TearDown();
    }

    // Builds a real coordinator over scripted neighbours: a mailbox served by sync_actor() and a
    // discovery link whose callbacks count their calls. Commands use it once it is passed to
    // install_discovery().
    ScriptedCoordinator make_coordinator() {
        ScriptedCoordinator c;
        auto [tx, rx] = rt::Mailbox<actors::SyncMessage>::make();
        // The actor runs on the fixture's runtime, since the coordinator waits for its replies.
        rt::spawn(runtime_->executor(), sync_actor(std::move(rx)), "fake-sync");
        actors::DiscoveryLink link;
        auto scans = c.scans;
        auto hold = c.hold;
        link.start_scan = [scans, hold](std::string, std::string, bool,
                                        rt::OneShot<actors::ScanOutcome>::Sender reply) {
            ++*scans;
            std::lock_guard lock(hold->mutex);
            if (hold->hold) {
                // The reply is moved aside and not sent, so the coordinator keeps waiting until
                // release() sends it.
                hold->held.emplace(std::move(reply));
                hold->seen.set_value();
            } else {
                reply.send(ScriptedCoordinator::ok_scan());
            }
            // True means that the request was taken; the outcome of the scan travels separately
            // through `reply`.
            return true;
        };
        auto watches = c.watches;
        link.start_watching = [watches](std::string, std::string, bool) {
            ++*watches;
            return true;
        };
        c.coordinator = std::make_shared<actors::MonitoringCoordinator>(app_, tx, std::move(link));
        return c;
    }
    // Answers every request with success and zero counts. The loop ends when receive() yields
    // nothing. StartSync is the only message it can take, as std::get throws for another kind.
    static rt::Task<void> sync_actor(rt::Mailbox<actors::SyncMessage>::Receiver rx) {
        while (auto m = co_await rx.receive()) {
            auto& start = std::get<actors::StartSync>(*m);
            start.reply.send(actors::SyncResult{start.target_id, true, 0, 0, std::nullopt});
        }
    }

    // The body is built as JSON and not joined from text, so folder paths with special characters
    // are escaped.
    static std::string start_body(const std::string& target, const std::string& folder, bool subdirs,
                                  const std::string& name = "Festa") {
        return json{{"targetId", target},
                    {"targetType", "album"},
                    {"targetName", name},
                    {"folderPath", folder},
                    {"includeSubdirs", subdirs}}
            .dump();
    }
    // A target whose collection id is stored, so the start never asks the service.
    static void add_known_target(const std::string& id, const std::string& name = "Festa") {
        exec("INSERT INTO targets (id, type, name, collection_id) VALUES ('" + id + "', 'album', '" +
             name + "', 'col_1')");
    }
    // Events without the coordinator's own progress events.
    std::vector<std::pair<std::string, std::string>> own_events() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& e : app_->events())
            if (e.first != "monitoring-progress") out.push_back(e);
        return out;
    }
    // Used where an event is sent from background work after the command has answered. If the wait
    // runs out, the events seen so far are returned and the caller's comparison fails with them in
    // view.
    std::vector<std::pair<std::string, std::string>> wait_for_event(const std::string& name) const {
        orvane::testing::eventually([&] {
            for (auto& e : own_events())
                if (e.first == name) return true;
            return false;
        });
        return own_events();
    }

    std::shared_ptr<RecordingApp> app_;
};

using Events = std::vector<std::pair<std::string, std::string>>;

std::string root_arg(const std::string& root) { return json{{"rootPath", root}}.dump(); }

TEST_F(WatchTest, PathChecksAnswerInternalAndWriteTheBusinessLog) {
    const auto file = orvane::testing::write_file("foto.jpg", "x");
    const std::string missing = (orvane::testing::sandbox() / "nada").string();
    add_known_target("T1");  // the business log row refers to it
    EXPECT_EQ(err("start_monitor", start_body("T1", missing, true)),
              app_err("Internal", "Pasta não existe: " + missing));
    EXPECT_EQ(err("start_monitor", start_body("T1", file.string(), true)),
              app_err("Internal", "Path não é um diretório: " + file.string()));
    // Two entries may carry the same creation time, so rowid settles the order.
    EXPECT_EQ(rows("SELECT event_type, message FROM logs ORDER BY created_at, rowid"),
              (std::vector<std::string>{
                  "monitoring.error|Erro no monitoramento: Pasta não existe: " + missing,
                  "monitoring.error|Erro no monitoramento: Path não é um diretório: " + file.string()}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitorings"), "0");
    // The path is checked before the first progress event, so the front end sees nothing of a
    // start refused here.
    EXPECT_TRUE(own_events().empty());
    // The folder "/" exists, so the only thing to refuse is the flag sent as text.
    EXPECT_EQ(err("start_monitor",
                  "{\"targetId\":\"T1\",\"targetType\":\"album\",\"targetName\":\"n\",\"folderPath\":\"/\","
                  "\"includeSubdirs\":\"true\"}"),
              "\"invalid args `includeSubdirs` for command `start_monitor`: invalid type: string "
              "\\\"true\\\", expected a boolean\"");
}

TEST_F(WatchTest, OverlapWithAnotherActiveMonitoringBlocksTheStart) {
    const auto fotos = orvane::testing::make_dir("Fotos");
    fs::create_directories(fotos / "2024");
    // The name begins with "Fotos" but is a sibling, which a plain text prefix test would take for
    // a subfolder.
    const auto fotos2 = orvane::testing::make_dir("Fotos2");
    const auto link = orvane::testing::sandbox() / "atalho";
    fs::create_directory_symlink(fotos, link);
    add_known_target("T1");
    add_known_target("T2", "Casamento");
    exec("INSERT INTO monitorings (target_id, root_path, status, include_subdirs) VALUES ('T2', '" +
         fotos.string() + "', 'active', 1)");
    // The message repeats the requested folder exactly as sent, with its trailing slash or link
    // name, but gives the other folder as it is stored.
    auto blocked = [&](const std::string& requested, const std::string& name, const std::string& id) {
        return app_err("Validation", "Monitoramento bloqueado: a pasta '" + requested +
                                       "' sobrepõe o monitoramento ativo '" + name + "' (" + id +
                                       ") em '" + fotos.string() +
                                       "'. Pare ou ajuste o monitoramento existente antes de criar outro.");
    };
    // With no actor system, a start that passes the overlap check fails with this error, so here
    // it stands for "no overlap".
    const std::string no_conflict = app_err("Internal", kNoActors);
    struct Case {
        std::string folder;
        std::string answer;
    };
    // In order: a subfolder of the watched folder, its parent, the same folder with a trailing
    // slash, a link leading to it, and the sibling that only shares its first letters. The first
    // four are blocked.
    const Case cases[] = {
        {(fotos / "2024").string(), blocked((fotos / "2024").string(), "Casamento", "T2")},
        {orvane::testing::sandbox().string(), blocked(orvane::testing::sandbox().string(), "Casamento", "T2")},
        {fotos.string() + "/", blocked(fotos.string() + "/", "Casamento", "T2")},
        {link.string(), blocked(link.string(), "Casamento", "T2")},
        {fotos2.string(), no_conflict},
    };
    // The last case gets past the check and writes T1's row for Fotos2, which the rest of the test
    // relies on.
    for (const auto& c : cases) EXPECT_EQ(err("start_monitor", start_body("T1", c.folder, true)), c.answer) << c.folder;
    // T1 now has an active row at Fotos2: the same folder and flag is its own row, the other flag is
    // an overlap with itself.
    exec("UPDATE monitorings SET status = 'paused' WHERE target_id = 'T2'");
    // T2 is paused by now and no longer counts as an overlap, which leaves T1's own row as the
    // only active one.
    exec("UPDATE monitorings SET status = 'active' WHERE target_id = 'T1'");
    // The same folder and flag are accepted again, and the trailing slash does not make it another
    // folder. The start also stores the path with that slash.
    EXPECT_EQ(err("start_monitor", start_body("T1", fotos2.string() + "/", true)), no_conflict);
    // Only the flag differs. The existing folder in the message ends in "/" because the previous
    // start stored it that way, while the requested one has no slash.
    EXPECT_EQ(err("start_monitor", start_body("T1", fotos2.string(), false)),
              app_err("Validation", "Monitoramento bloqueado: a pasta '" + fotos2.string() +
                                      "' sobrepõe o monitoramento ativo 'Festa' (T1) em '" +
                                      fotos2.string() + "/'. Pare ou ajuste o monitoramento existente "
                                                        "antes de criar outro."));
}

TEST(WatchPaths, ComponentsAndContainment) {
    using ipc::monitoring::normalize_watch_path;
    using ipc::monitoring::same_watch_path;
    // Outer spaces, doubled slashes, "." parts and the trailing slash are removed. The path does
    // not exist, so the result comes from the text alone.
    EXPECT_EQ(normalize_watch_path("  /nao/existe//a/./b/  "), "/nao/existe/a/b");
    // A ".." stays, since removing it by text alone could lead elsewhere when the part before it
    // is a link.
    EXPECT_EQ(normalize_watch_path("/nao/existe/../x"), "/nao/existe/../x");
    // The "." that opens a relative path is kept, unlike one inside a path.
    EXPECT_EQ(normalize_watch_path("./rel/x"), "./rel/x");
    EXPECT_TRUE(same_watch_path("/nao/existe/Fotos/", "/nao/existe//Fotos"));
    // Letter case matters, so these are two different folders.
    EXPECT_FALSE(same_watch_path("/nao/existe/Fotos", "/nao/existe/fotos"));
    const auto a = ipc::monitoring::watch_path_components("/x/Fotos");
    // Containment compares whole components: "x", "Fotos" begins "x", "Fotos", "2024", but
    // "Fotos2" is another component than "Fotos".
    EXPECT_TRUE(ipc::monitoring::watch_path_contains(a, ipc::monitoring::watch_path_components("/x/Fotos/2024")));
    EXPECT_FALSE(ipc::monitoring::watch_path_contains(a, ipc::monitoring::watch_path_components("/x/Fotos2")));
}

TEST_F(WatchTest, WithoutActorSystemTheRowIsWrittenAndTheFrontEndToldOfTheFailure) {
    const auto dir = orvane::testing::make_dir("Pasta");
    add_known_target("T1");
    EXPECT_EQ(err("start_monitor", start_body("T1", dir.string(), false)),
              app_err("Internal", kNoActors));
    // The error payload is built with ordered_json because the text is compared and `target_id`
    // comes before `message`; nlohmann::json would sort them the other way round.
    EXPECT_EQ(own_events(), (Events{{"sync-progress", "\"Iniciando monitoramento...\""},
                                    {"sync-error", nlohmann::ordered_json{{"target_id", "T1"}, {"message", std::string("Erro: ") + kNoActors}}.dump()}}));
    // The row is written before the actors are needed and is not undone by the failure, so it
    // stays active.
    EXPECT_EQ(one("SELECT root_path, status, include_subdirs FROM monitorings"), dir.string() + "|active|0");
}

TEST_F(WatchTest, ASoftlyDeletedMonitoringIsRevivedByTheStart) {
    const auto dir = orvane::testing::make_dir("Pasta");
    add_known_target("T1");
    exec("INSERT INTO monitorings (target_id, root_path, status, last_error, deleted_at) VALUES ('T1', "
         "'/velha', 'stopped', 'e', CURRENT_TIMESTAMP)");
    // The start fails for lack of actors, but only after the row has been written, which is what
    // this test looks at.
    EXPECT_EQ(err("start_monitor", start_body("T1", dir.string(), true)), app_err("Internal", kNoActors));
    // One row remains: the deleted one took the new path, became active and lost its old error.
    EXPECT_EQ(one("SELECT COUNT(*), root_path, status, deleted_at IS NULL, last_error IS NULL FROM monitorings"),
              "1|" + dir.string() + "|active|1|1");
    EXPECT_EQ(ok_json("get_all_monitorings").size(), 1u);
}

TEST_F(WatchTest, AlreadyWatchedAtTheSameFolderAnswersAtOnce) {
    const auto dir = orvane::testing::make_dir("Pasta");
    auto script = install_discovery();
    {
        std::lock_guard lock(script->mutex);
        // The watcher's path has a trailing slash and the request has none; they must still count
        // as the same folder.
        script->watched["T1"] = dir.string() + "/";
    }
    EXPECT_EQ(ok("start_monitor", start_body("T1", dir.string(), false)), "\"T1\"");
    // T1 is in none of the tables. Finding them still empty shows that the start answers before it
    // writes a target, a monitoring or a log entry.
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitorings"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM targets"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM logs"), "0");
    EXPECT_TRUE(own_events().empty());
}

TEST_F(WatchTest, SuccessWithSubfoldersRegistersThemAndEndsWithSyncComplete) {
    const auto dir = orvane::testing::make_dir("Evento");
    fs::create_directories(dir / "2024" / "01");
    // A hidden folder must appear neither in the event nor in the table.
    fs::create_directories(dir / ".oculta");
    add_known_target("T1");
    auto coordinator = make_coordinator();
    install_discovery(coordinator.coordinator);
    EXPECT_EQ(ok("start_monitor", start_body("T1", dir.string(), true)), "\"T1\"");
    // The subfolders are registered in the background after the command has answered, so the last
    // event has to be awaited.
    const auto events = wait_for_event("sync-complete");
    // A top folder has no parent and depth 1; "2024/01" has the parent "2024" and depth 2.
    const std::string folders =
        "[{\"relative_path\":\"2024\",\"name\":\"2024\",\"parent_path\":null,\"depth\":1},"
        "{\"relative_path\":\"2024/01\",\"name\":\"01\",\"parent_path\":\"2024\",\"depth\":2}]";
    // The order is part of the contract: the folders are announced before "sync-complete", which
    // is sent once and closes the sequence.
    EXPECT_EQ(events, (Events{{"sync-progress", "\"Iniciando monitoramento...\""},
                              {"sync-progress", "\"Descobrindo subpastas locais...\""},
                              {"sync-progress", "\"2 subpastas locais descobertas\""},
                              {"subfolders-discovered", folders},
                              {"sync-complete", "\"T1\""}}));
    EXPECT_EQ(rows("SELECT target_id, local_path, nome FROM target_folders ORDER BY local_path"),
              (std::vector<std::string>{"T1|2024|2024", "T1|2024/01|01"}));
    // The log entry carries the id of the monitoring that the start created.
    EXPECT_EQ(rows("SELECT event_type, message, monitoring_id FROM logs"),
              (std::vector<std::string>{"monitoring.started|Monitoramento iniciado: " + dir.string() + "|1"}));
    // One start leads to one scan and one watch.
    EXPECT_EQ(coordinator.scans->load(), 1);
    EXPECT_EQ(coordinator.watches->load(), 1);
}

TEST_F(WatchTest, SuccessWithoutSubfoldersEmitsOneSyncComplete) {
    const auto dir = orvane::testing::make_dir("Evento");
    // The folder has a subfolder, so an empty table below means that the walk was not done, not
    // that there was nothing to find.
    fs::create_directories(dir / "sub");
    add_known_target("T1");
    auto coordinator = make_coordinator();
    install_discovery(coordinator.coordinator);
    EXPECT_EQ(ok("start_monitor", start_body("T1", dir.string(), false)), "\"T1\"");
    // There is no waiting here: without subfolders "sync-complete" is already sent when the
    // command answers.
    EXPECT_EQ(own_events(), (Events{{"sync-progress", "\"Iniciando monitoramento...\""},
                                    {"sync-complete", "\"T1\""}}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM target_folders"), "0");
}

// The second start answers only once the first has brought the watch up.
TEST_F(WatchTest, TwoConcurrentStartsRunTheCoordinatorOnce) {
    const auto dir = orvane::testing::make_dir("Evento");
    add_known_target("T1");
    auto coordinator = make_coordinator();
    coordinator.hold->hold = true;
    // The future is taken before the start, so the signal that the scan is parked can be awaited
    // as soon as the first start runs.
    auto seen = coordinator.hold->seen.get_future();
    install_discovery(coordinator.coordinator);
    auto start = [&] { return ok("start_monitor", start_body("T1", dir.string(), false)); };
    auto first = std::async(std::launch::async, start);
    // The second start is launched only once the first is known to be inside its scan, which makes
    // the two overlap every time.
    ASSERT_EQ(seen.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    auto second = std::async(std::launch::async, start);
    // A second start that did not wait for the first would have answered within this time.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    coordinator.release();
    EXPECT_EQ(first.get(), "\"T1\"");
    EXPECT_EQ(second.get(), "\"T1\"");
    // Both starts succeed with a single scan, so the second one used the watch that the first had
    // brought up.
    EXPECT_EQ(coordinator.scans->load(), 1);
    // Each of the two calls writes its own log entry, although only one ran the coordinator.
    EXPECT_EQ(one("SELECT COUNT(*) FROM logs WHERE event_type = 'monitoring.started'"), "2");
}

TEST_F(WatchTest, StopAndListing) {
    add_known_target("T1");
    // Without actors a stop is an error, while the listing below just answers with an empty list.
    EXPECT_EQ(err("stop_monitor", "{\"targetId\":\"T1\"}"),
              app_err("Internal", std::string("Erro ao parar watcher: ") + kNoActors));
    EXPECT_EQ(ok("get_active_monitors"), "[]");
    // The stop that failed must not be logged as a stop.
    EXPECT_EQ(one("SELECT COUNT(*) FROM logs"), "0");
    auto script = install_discovery();
    {
        std::lock_guard lock(script->mutex);
        // The entries are given with T2 first, while the listing is expected with T1 first.
        script->watched = {{"T2", "/b"}, {"T1", "/a"}};
    }
    EXPECT_EQ(ok("get_active_monitors"), "[\"T1\",\"T2\"]");
    EXPECT_EQ(ok("stop_monitor", "{\"targetId\":\"T1\"}"), "null");
    EXPECT_EQ(wait_for_stops(*script, 1), std::vector<std::string>{"T1"});
    EXPECT_EQ(rows("SELECT event_type, message, target_id FROM logs"),
              (std::vector<std::string>{"monitoring.stopped|Monitoramento parado|T1"}));
    db::clear_db_pool();
    // The log entry cannot be written without a database, but the stop itself still succeeds.
    EXPECT_EQ(ok("stop_monitor", "{\"targetId\":\"T1\"}"), "null");
    // The status needs no database either; the folder comes back empty and the event count zero.
    EXPECT_EQ(ok("get_monitor_status", "{\"targetId\":\"T1\"}"),
              "{\"target_id\":\"T1\",\"folder_path\":\"\",\"recursive\":true,\"active\":false,"
              "\"total_events\":0,\"last_event_at\":null}");
}

TEST_F(WatchTest, SubfolderDiscoveryOfAFixtureTree) {
    const auto root = orvane::testing::make_dir("raiz");
    // The tree mixes ordinary folders with ones to be skipped: hidden, "node_modules" and
    // "@eaDir". "Node_modules" differs in letter case, so it is kept.
    for (const char* d : {"b", "a/z", "B", "2024/01/festa", ".oculta/x", "node_modules/y", "@eaDir",
                          "Node_modules"})
        fs::create_directories(root / d);
    orvane::testing::write_file("raiz/arquivo.jpg", "x");
    // A link inside the tree is not listed and not entered; otherwise "ligacao" and "ligacao/z"
    // would appear.
    fs::create_directory_symlink(root / "a", root / "ligacao");
    // The result is ordered by depth and then by path in byte order, which puts capitals before
    // small letters: 2024, B, Node_modules, a, b, and only then the second level.
    const std::string all =
        "[{\"relative_path\":\"2024\",\"name\":\"2024\",\"parent_path\":null,\"depth\":1},"
        "{\"relative_path\":\"B\",\"name\":\"B\",\"parent_path\":null,\"depth\":1},"
        "{\"relative_path\":\"Node_modules\",\"name\":\"Node_modules\",\"parent_path\":null,\"depth\":1},"
        "{\"relative_path\":\"a\",\"name\":\"a\",\"parent_path\":null,\"depth\":1},"
        "{\"relative_path\":\"b\",\"name\":\"b\",\"parent_path\":null,\"depth\":1},"
        "{\"relative_path\":\"2024/01\",\"name\":\"01\",\"parent_path\":\"2024\",\"depth\":2},"
        "{\"relative_path\":\"a/z\",\"name\":\"z\",\"parent_path\":\"a\",\"depth\":2},"
        "{\"relative_path\":\"2024/01/festa\",\"name\":\"festa\",\"parent_path\":\"2024/01\",\"depth\":3}]";
    EXPECT_EQ(ok("discover_subfolders", root_arg(root.string())), all);
    // Depth 0 yields nothing because the root itself is not part of the result; depth 1 yields the
    // five top folders.
    EXPECT_EQ(ok("discover_subfolders", json{{"rootPath", root.string()}, {"maxDepth", 0}}.dump()), "[]");
    EXPECT_EQ(ok_json("discover_subfolders", json{{"rootPath", root.string()}, {"maxDepth", 1}}.dump()).size(), 5u);
    // A link given as the root is followed, unlike one met during the walk: it leads to "a", whose
    // only subfolder is "z".
    EXPECT_EQ(ok_json("discover_subfolders", root_arg((root / "ligacao").string())).size(), 1u);
    EXPECT_EQ(err("discover_subfolders", root_arg((root / "arquivo.jpg").string())),
              app_err("Validation", "Caminho não é um diretório: " + (root / "arquivo.jpg").string()));
    // An empty path is reported as not existing, while a file is reported as not being a folder.
    EXPECT_EQ(err("discover_subfolders", "{\"rootPath\":\"\"}"), "{\"NotFound\":\"Diretório não existe: \"}");
    // A folder may be given as a list of path, name, parent and depth, or as an object. In the
    // object a missing parent becomes null and the extra member "x" is ignored.
    EXPECT_EQ(ok("register_folders",
                 "{\"targetId\":\"T1\",\"targetType\":\"album\",\"mediaType\":\"photo\",\"folders\":"
                 "[[\"a/z\",\"z\",\"a\",2],{\"relative_path\":\"b\",\"name\":\"b\",\"depth\":1,\"x\":0}]}"),
              "[{\"relative_path\":\"a/z\",\"name\":\"z\",\"parent_path\":\"a\",\"depth\":2},"
              "{\"relative_path\":\"b\",\"name\":\"b\",\"parent_path\":null,\"depth\":1}]");
}

TEST_F(WatchTest, SubfolderTaskReportsAMissingFolderAndStillCompletes) {
    const std::string gone = (orvane::testing::sandbox() / "sumiu").string();
    // The task is run directly and to its end, so the events can be compared without waiting.
    rt::block_on(runtime_->executor(), ipc::monitoring::discover_and_register_subfolders("T1", gone));
    // The error is followed by "sync-complete", so a front end that waits for the end is not left
    // hanging.
    EXPECT_EQ(own_events(),
              (Events{{"sync-progress", "\"Descobrindo subpastas locais...\""},
                      {"sync-error", nlohmann::ordered_json{{"target_id", "T1"},
                                                            {"message", "Erro ao descobrir subpastas: Não encontrado: "
                                                                        "Diretório não existe: " + gone}}
                                         .dump()},
                      {"sync-complete", "\"T1\""}}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM target_folders"), "0");
}

TEST_F(WatchTest, SubfolderNamesThatAreNoValidText) {
    const auto root = orvane::testing::make_dir("bytes");
    // The byte E9 on its own is not valid UTF-8, though a Linux file name may contain it.
    fs::create_directories(root / "ok" / std::string("caf\xe9"));
    // In the path the bad byte is replaced by U+FFFD, the bytes EF BF BD, while the name becomes
    // empty. The folder is still reported, with its parent and depth intact.
    EXPECT_EQ(ok("discover_subfolders", root_arg(root.string())),
              "[{\"relative_path\":\"ok\",\"name\":\"ok\",\"parent_path\":null,\"depth\":1},"
              "{\"relative_path\":\"ok/caf\xef\xbf\xbd\",\"name\":\"\",\"parent_path\":\"ok\",\"depth\":2}]");
}

}  // namespace
}  // namespace orvane::monitoring_cmd_test
