// The page's own chooser and message dialogs, used headless: the folder listing under the
// folder-reading scopes (hidden names, extension filter, links, refusals, unreadable folders) and
// the request/answer rounds between the back end and the page.
#include <dirent.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "context/app_context.hpp"
#include "interface/monitoring/folder_picker.hpp"
#include "shell/core.hpp"
#include "shell/plugins.hpp"
#include "support/test_env.hpp"

// Its own namespace: the shell tests are compiled together in one unit.
namespace orvane::shell::browse_tests {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Creates missing parent folders first, as an ofstream does not. The default content makes a file
// of one byte, and an existing file is overwritten.
void touch_file(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The scopes the shell lists under: those of "plugin:fs|read_dir" in the program's set.
context::Scopes read_dir_scopes(const context::PermissionSet& set) {
    // The dereference relies on the set letting the main window use this command. {"main", true}
    // is the same caller that begin() hands to the core.
    return *context::check_plugin_command(set, "plugin:fs|read_dir", {"main", true});
}

// An answer of browse_folder with its JSON parsed: the listing when ok is true, otherwise the
// refusal with its code, path and detail.
struct Listing {
    bool ok = false;
    json value;
};

Listing list(const json& args, const context::Scopes& scopes) {
    auto a = browse_folder(args, scopes, {});
    return {a.ok, json::parse(a.json)};
}

// Keeps the order of the listing, so comparing the result with a vector checks the sorting as well
// as the content.
std::vector<std::string> names_of(const json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e["name"].get<std::string>());
    return out;
}

// The pointer leads into `listing` and is valid only as long as that object lives. An absent name
// gives nullptr, which most callers here dereference without asking, so they must look for names
// they know are listed.
const json* entry_named(const json& listing, std::string_view name) {
    for (const auto& e : listing["entries"])
        if (e["name"] == name) return &e;
    return nullptr;
}

// Builds a small photo folder inside the sandbox for each test, with one entry for every case the
// listing has to tell apart: plain and hidden files, folders, and links that lead to a file, a
// folder or nowhere.
class Browse : public ::testing::Test {
  protected:
    void SetUp() override {
        set_ = context::build_permission_set();
        home_ = orvane::testing::sandbox() / "home";
        fotos_ = home_ / "Fotos";
        // Five bytes, which the listing test expects back as "size".
        touch_file(fotos_ / "a.jpg", "12345");
        // The upper-case extension shows that the filter ignores case, and the capital B that
        // sorting does too.
        touch_file(fotos_ / "B.JPEG");
        touch_file(fotos_ / "c.png");
        touch_file(fotos_ / "clip.mov");
        touch_file(fotos_ / ".oculta.jpg");
        touch_file(fotos_ / "jpg");  // the whole name is no extension
        fs::create_directories(fotos_ / "Viagem.jpg");  // a folder is a folder, whatever its name
        fs::create_directories(fotos_ / ".cache");
        fs::create_symlink(fotos_ / "a.jpg", fotos_ / "atalho.jpg");
        // The target is not created, so this link dangles. The next one points to itself and
        // cannot be resolved either.
        fs::create_symlink(fotos_ / "nada.jpg", fotos_ / "quebrado.jpg");
        fs::create_symlink(fotos_ / "laco.jpg", fotos_ / "laco.jpg");
        // Leads back up to the parent, so the tree contains a cycle that following folder links
        // without end would run into.
        fs::create_directory_symlink(home_, fotos_ / "inicio");
    }
    context::PermissionSet set_;
    fs::path home_, fotos_;
};

TEST_F(Browse, ListsFoldersFirstHidesHiddenNamesAndFiltersFilesByExtension) {
    auto scopes = read_dir_scopes(set_);
    struct Case {
        json args;
        std::vector<std::string> names;
    };
    // Folders come before files, and each group is sorted without regard to case: "inicio" stands
    // before "Viagem.jpg" and "B.JPEG" between "atalho.jpg" and "c.png", where byte order would
    // put the capitals first. An extension may be given with or without its dot and in either
    // case, so {"jpg", ".JPEG"} matches both a.jpg and B.JPEG. The file named just "jpg" drops out
    // under a filter.
    const Case cases[] = {
        {{{"path", fotos_.string()}},
         {"inicio", "Viagem.jpg", "a.jpg", "atalho.jpg", "B.JPEG", "c.png", "clip.mov", "jpg", "laco.jpg", "quebrado.jpg"}},
        {{{"path", fotos_.string()}, {"hidden", true}},
         {".cache", "inicio", "Viagem.jpg", ".oculta.jpg", "a.jpg", "atalho.jpg", "B.JPEG", "c.png", "clip.mov", "jpg",
          "laco.jpg", "quebrado.jpg"}},
        // Folders stay, so the user can walk on; dangling and looping links lead to no file.
        {{{"path", fotos_.string()}, {"extensions", {"jpg", ".JPEG"}}}, {"inicio", "Viagem.jpg", "a.jpg", "atalho.jpg", "B.JPEG"}},
        {{{"path", fotos_.string()}, {"extensions", {"jpg", "jpeg", "mp4", "mov"}}, {"hidden", true}},
         {".cache", "inicio", "Viagem.jpg", ".oculta.jpg", "a.jpg", "atalho.jpg", "B.JPEG", "clip.mov"}},
    };
    for (const auto& c : cases) {
        // Stops at a refusal, since its JSON has no "entries" to take names from.
        auto l = list(c.args, scopes);
        ASSERT_TRUE(l.ok) << l.value.dump();
        EXPECT_EQ(names_of(l.value), c.names) << c.args.dump();
    }

    auto l = list({{"path", fotos_.string()}, {"hidden", true}}, scopes).value;
    EXPECT_EQ(l["path"], fotos_.string());
    EXPECT_EQ(l["parent"], home_.string());
    auto a = *entry_named(l, "a.jpg");
    // Compares the whole object, so a field added to or dropped from an entry fails here.
    EXPECT_EQ(a, json({{"name", "a.jpg"}, {"path", (fotos_ / "a.jpg").string()}, {"isDirectory", false}, {"isFile", true},
                       {"isSymlink", false}, {"isHidden", false}, {"readable", true}, {"size", 5}}));
    // A link shows as what it leads to, under its own name and path.
    auto link = *entry_named(l, "atalho.jpg");
    EXPECT_EQ(link["isSymlink"], true);
    EXPECT_EQ(link["isFile"], true);
    EXPECT_EQ(link["path"], (fotos_ / "atalho.jpg").string());
    EXPECT_EQ((*entry_named(l, "inicio"))["isDirectory"], true);
    // Dead links still appear in an unfiltered listing, but as neither file nor folder and as not
    // readable.
    for (auto dead : {"quebrado.jpg", "laco.jpg"}) {
        EXPECT_EQ((*entry_named(l, dead))["isFile"], false) << dead;
        EXPECT_EQ((*entry_named(l, dead))["isDirectory"], false) << dead;
        EXPECT_EQ((*entry_named(l, dead))["readable"], false) << dead;
    }
    EXPECT_EQ((*entry_named(l, ".cache"))["isHidden"], true);

    // Walking into a link to a folder lists the folder itself; "/" has no parent.
    auto via_link = list({{"path", (fotos_ / "inicio").string()}}, scopes).value;
    // The path comes back with links resolved, so this comparison needs a sandbox path that itself
    // contains none.
    EXPECT_EQ(via_link["path"], home_.string());
    EXPECT_EQ(list({{"path", "/"}}, scopes).value["parent"], nullptr);
    auto up = list({{"path", (fotos_ / ".." / "Fotos" / ".").string()}}, scopes).value;
    EXPECT_EQ(up["path"], fotos_.string());
}

TEST_F(Browse, StartsAtTheHomeFolder) {
    auto scopes = read_dir_scopes(set_);
    const std::string home = std::getenv("HOME");
    // A missing, empty or null path and "~" all mean the folder in HOME. That is the process's
    // variable, not the fixture's home_.
    for (const json& args : {json::object(), json{{"path", ""}}, json{{"path", nullptr}}, json{{"path", "~"}}}) {
        auto l = list(args, scopes);
        ASSERT_TRUE(l.ok) << l.value.dump();
        // "path" is the resolved folder, while "home" is the text of the variable; the two differ
        // when HOME goes through a link.
        EXPECT_EQ(l.value["path"], fs::weakly_canonical(home).string()) << args.dump();
        EXPECT_EQ(l.value["home"], home);
    }
    fs::create_directories(fs::path(home) / "Imagens");
    EXPECT_EQ(list({{"path", "~/Imagens"}}, scopes).value["path"], fs::weakly_canonical(fs::path(home) / "Imagens").string());
}

TEST_F(Browse, RefusesWhatIsNoReadableFolderInsideTheScopes) {
    // A narrower set than the program's, to show the scope rules at work: the home folder only,
    // its "Privado" folder denied.
    context::ScopeEntry only_home;
    // The pattern covers what lies below home_ but not home_ itself, which is why the table
    // expects home_ to be refused.
    only_home.allow.push_back({(home_ / "**").string(), {}});
    // Privado/x matches both patterns, and the table expects a refusal: a denial outweighs an
    // allowance.
    only_home.deny.push_back({(home_ / "Privado" / "**").string(), {}});
    fs::create_directories(home_ / "Privado" / "x");
    fs::create_directory_symlink("/etc", home_ / "sistema");
    // Scopes holds the address of only_home, so that entry must outlive it.
    context::Scopes narrow{{&only_home}};

    struct Case {
        json args;
        // Each row picks its own set: the program's wide one shows refusals that come from the
        // path or the disk, the narrow one those that come from the scope.
        const context::Scopes* scopes;
        json refusal;
    };
    auto scopes = read_dir_scopes(set_);
    // A refusal repeats the path as it was asked for, not as it was resolved: "sistema" leads to
    // /etc but is reported under its own name. "detail" is filled when the system gave an error
    // and is empty when the rule is the program's own. The last row climbs from Fotos to home_, to
    // the sandbox and to the sandbox's parent, and so leaves the scope although its text begins
    // inside it.
    const Case cases[] = {
        {{{"path", "Fotos"}}, &scopes, {{"code", "not_absolute"}, {"path", "Fotos"}, {"detail", ""}}},
        {{{"path", (fotos_ / "a.jpg").string()}}, &scopes,
         {{"code", "not_directory"}, {"path", (fotos_ / "a.jpg").string()}, {"detail", ""}}},
        {{{"path", (fotos_ / "nenhuma").string()}}, &scopes,
         {{"code", "not_found"}, {"path", (fotos_ / "nenhuma").string()}, {"detail", "No such file or directory (os error 2)"}}},
        {{{"path", (fotos_ / "quebrado.jpg").string()}}, &scopes,
         {{"code", "not_found"}, {"path", (fotos_ / "quebrado.jpg").string()}, {"detail", "No such file or directory (os error 2)"}}},
        {{{"path", "/etc"}}, &narrow, {{"code", "outside_scope"}, {"path", "/etc"}, {"detail", ""}}},
        {{{"path", home_.string()}}, &narrow, {{"code", "outside_scope"}, {"path", home_.string()}, {"detail", ""}}},
        {{{"path", (home_ / "Privado" / "x").string()}}, &narrow,
         {{"code", "outside_scope"}, {"path", (home_ / "Privado" / "x").string()}, {"detail", ""}}},
        // A link inside the scope is followed before the check.
        {{{"path", (home_ / "sistema").string()}}, &narrow,
         {{"code", "outside_scope"}, {"path", (home_ / "sistema").string()}, {"detail", ""}}},
        {{{"path", (home_ / "Fotos" / ".." / ".." / "..").string()}}, &narrow,
         {{"code", "outside_scope"}, {"path", (home_ / "Fotos" / ".." / ".." / "..").string()}, {"detail", ""}}},
    };
    for (const auto& c : cases) {
        auto l = list(c.args, *c.scopes);
        EXPECT_FALSE(l.ok) << c.args.dump();
        EXPECT_EQ(l.value, c.refusal) << c.args.dump();
    }
    // The counterpart to the refusals: without it, a scope check that turned everything away would
    // pass the table.
    auto inside = list({{"path", fotos_.string()}}, narrow);
    EXPECT_TRUE(inside.ok) << inside.value.dump();

    // Arguments of the wrong type are refused rather than treated as absent, although a missing or
    // null path is accepted.
    for (const json& bad : {json{{"path", 3}}, json{{"hidden", "sim"}}, json{{"extensions", "jpg"}}, json{{"extensions", {1}}}})
        EXPECT_FALSE(browse_folder(bad, scopes, {}).ok) << bad.dump();
}

// Runs `fn` as an unprivileged user: root reads every folder, and the users do not run as root.
// As root the work runs in a child that drops to "nobody"; otherwise it runs here.
std::string as_unprivileged(const std::function<std::string()>& fn) {
    // Without root there are no rights to drop, and the permission bits already apply to this
    // process.
    if (::geteuid() != 0) return fn();
    const passwd* nobody = ::getpwnam("nobody");
    // The failure texts here are not JSON, so the callers' parse discards them and their ASSERT
    // prints the text as the reason.
    if (!nobody) return "no user nobody";
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    // The child works on a copy of this process's memory, so nothing `fn` changes through its
    // captures reaches the parent. The returned text is the one thing that comes back, through the
    // pipe.
    pid_t pid = ::fork();
    // The child leaves by _exit, so the exit handlers and buffered output it inherited from the
    // test program do not run a second time.
    if (pid == 0) {
        ::close(out[0]);
        std::string result;
        // The groups go first and the user last, because a process that has given up root may no
        // longer change its groups. Setting the real, effective and saved ids together leaves no
        // way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            result = "could not drop privileges";
        else
            result = fn();
        (void)!::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buf[4096];
    // Reads until the end of the pipe, which comes only because the parent closed its own writing
    // end first. Reading has to precede waitpid: a result larger than the pipe's buffer would
    // leave the child blocked in write while the parent waited for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Collects the ended child so that it does not stay behind as a zombie; failures are told by
    // the text, not by this status.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

TEST(BrowseUnreadable, AFolderTheUserMayNotReadIsShownAndRefusedAsSuch) {
    // Under /tmp, which every user may pass through.
    char tmpl[] = "/tmp/orvane-browse-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path base = tmpl;
    fs::create_directories(base / "fechada" / "dentro");
    fs::create_directories(base / "aberta");
    touch_file(base / "aberta" / "foto.jpg");
    touch_file(base / "secreta.jpg");
    // mkdtemp makes the folder for its owner alone; it is opened up so that the unprivileged child
    // can enter it.
    fs::permissions(base, fs::perms::all);
    fs::permissions(base / "aberta", fs::perms::all);
    fs::permissions(base / "aberta" / "foto.jpg", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(base / "secreta.jpg", fs::perms::none);
    // As root the folder is only the owner's; for another user even its owner may not read it.
    fs::permissions(base / "fechada", ::geteuid() == 0 ? fs::perms::owner_all : fs::perms::none);

    auto set = context::build_permission_set();
    auto scopes = read_dir_scopes(set);
    // May run in a forked child, so it gathers everything into one JSON text and leaves the
    // assertions to the parent, where a failure is recorded.
    auto result = as_unprivileged([&] {
        json seen;
        seen["parent"] = json::parse(browse_folder({{"path", base.string()}}, scopes, {}).json);
        auto closed = browse_folder({{"path", (base / "fechada").string()}}, scopes, {});
        seen["closed_ok"] = closed.ok;
        seen["closed"] = json::parse(closed.json);
        seen["beyond"] = json::parse(browse_folder({{"path", (base / "fechada" / "dentro").string()}}, scopes, {}).json);
        return seen.dump();
    });
    // The owner needs access back before the folder can be emptied. Cleaning up comes before the
    // assertions, so a failed one leaves nothing in /tmp.
    fs::permissions(base / "fechada", fs::perms::owner_all);
    fs::remove_all(base);

    // With false as the third argument a text that is no JSON gives a discarded value instead of
    // an exception.
    auto seen = json::parse(result, nullptr, false);
    ASSERT_FALSE(seen.is_discarded()) << result;
    // Seeing that an entry is a folder takes access to its parent only, so a closed folder is
    // still listed as one, marked as not readable.
    EXPECT_EQ((*entry_named(seen["parent"], "fechada"))["readable"], false);
    EXPECT_EQ((*entry_named(seen["parent"], "fechada"))["isDirectory"], true);
    EXPECT_EQ((*entry_named(seen["parent"], "aberta"))["readable"], true);
    EXPECT_EQ((*entry_named(seen["parent"], "secreta.jpg"))["readable"], false);
    EXPECT_FALSE(seen["closed_ok"].get<bool>());
    // Error 13 is EACCES. The code separates a folder that exists but may not be read from one
    // that is not found.
    EXPECT_EQ(seen["closed"], json({{"code", "unreadable"}, {"path", (base / "fechada").string()},
                                    {"detail", "Permission denied (os error 13)"}}));
    // What lies below cannot even be looked at.
    EXPECT_EQ(seen["beyond"]["code"], "unreadable");
    EXPECT_EQ(seen["beyond"]["detail"], "Permission denied (os error 13)");
}

// Whether this process can open `dir` and read all its entries.
bool can_list(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call tells the two apart.
        errno = 0;
        if (!::readdir(d)) break;
    }
    // Taken before closedir, which may change errno.
    const bool ok = errno == 0;
    ::closedir(d);
    return ok;
}

TEST(BrowseUnreadable, AFolderRefusedOnlyWhenReadIsMarkedInTheListingOfItsParent) {
    // A process's "map_files": its bits let root in, but reading it is refused unless root may
    // also inspect that process (not so in a container); another user is refused by its bits.
    const fs::path proc = "/proc/1";
    if (!fs::is_directory(proc / "map_files")) GTEST_SKIP() << "no /proc/1/map_files here";
    auto set = context::build_permission_set();
    auto scopes = read_dir_scopes(set);
    // Runs in this process and again as the unprivileged user. "truth" comes from really reading
    // the folder in the same process, so the flag is compared with what that process can do.
    auto listed_readable = [&] {
        auto l = json::parse(browse_folder({{"path", proc.string()}}, scopes, {}).json);
        const json* e = entry_named(l, "map_files");
        return e ? json{{"readable", (*e)["readable"]},
                        {"isDirectory", (*e)["isDirectory"]},
                        {"truth", can_list(proc / "map_files")}}
                 : json{{"missing", l}};
    };
    auto here = listed_readable();
    EXPECT_EQ(here["isDirectory"], true) << here.dump();
    // No fixed value is expected, since what this process may read depends on the rights it runs
    // with. For the unprivileged user below the answer is known to be false.
    EXPECT_EQ(here["readable"], here["truth"]) << here.dump();
    auto result = as_unprivileged([&] { return listed_readable().dump(); });
    auto other = json::parse(result, nullptr, false);
    ASSERT_FALSE(other.is_discarded()) << result;
    EXPECT_EQ(other, json({{"readable", false}, {"isDirectory", true}, {"truth", false}}));
}

// Stands in for a page: it records each message the core delivers so that a test can look at them
// later. The lock guards the list against a delivery from another thread while the test reads it.
class ChooserSink final : public EventSink {
  public:
    void deliver(std::shared_ptr<const std::string> message) override {
        std::lock_guard lock(mutex_);
        got_.push_back(json::parse(*message));
    }
    // Returns copies of the payloads in order of arrival, so a result taken earlier does not
    // change when more messages come in.
    std::vector<json> of(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& m : got_)
            if (m["event"] == event) out.push_back(m["payload"]);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<json> got_;
};

struct Pending {
    // Shared with the answer callback, so the promise stays alive if the answer comes after this
    // struct is gone. It must be declared before `future`, whose initializer uses it.
    std::shared_ptr<std::promise<ipc::Answer>> promise = std::make_shared<std::promise<ipc::Answer>>();
    std::future<ipc::Answer> future = promise->get_future();
};

// Sends a command as the main window and returns without waiting for the answer. Dialog commands
// need this, because their answer comes only after the test has replied in the page's place.
Pending begin(Core& core, std::string name, const json& args) {
    Pending p;
    core.handle(std::move(name), args.dump(), {"main", true}, [promise = p.promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    return p;
}

// Blocks until the command is answered. Used for a dialog that waits for the page, it would hang
// the test, as the same thread has to give the reply.
ipc::Answer ask(Core& core, std::string name, const json& args) { return begin(core, std::move(name), args).future.get(); }

// Returns the answer to the emit itself: "null" when the choice was accepted, an error text
// otherwise. What was chosen reaches the caller that opened the dialog through its own future.
ipc::Answer answer_chooser(Core& core, const json& payload) {
    return ask(core, "plugin:event|emit", {{"event", kChooserAnswerEvent}, {"payload", payload}});
}

TEST(PageChooser, HeadlessOpenIsAnsweredByThePageThatChose) {
    Core core(context::build_app_context());
    EXPECT_EQ(json::parse(core.config_json())["transport"], "window");
    core.set_transport("loopback");
    core.use_page_dialogs();
    EXPECT_EQ(json::parse(core.config_json())["transport"], "loopback");
    auto page = std::make_shared<ChooserSink>();
    auto other_tab = std::make_shared<ChooserSink>();
    core.attach(page);
    core.attach(other_tab);

    const json filters = {{{"name", "Fotos"}, {"extensions", {"jpg", "jpeg"}}}, {{"name", "Vídeos"}, {"extensions", {"mp4", "mov"}}}};
    // Three requests are open at the same time, so the answers below have to be matched by id and
    // not by order.
    auto files = begin(core, "plugin:dialog|open",
                       {{"options", {{"multiple", true}, {"filters", filters}, {"title", "Selecionar arquivos para upload"}}}});
    auto folder = begin(core, "plugin:dialog|open", {{"options", {{"directory", true}, {"defaultPath", "/srv/fotos"}}}});
    auto cancelled = begin(core, "plugin:dialog|open", {{"options", json::object()}});

    auto requests = page->of(kChooserEvent);
    // Nothing waits between begin() and this read, so the core has to deliver a request to the
    // pages before handle() returns.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(other_tab->of(kChooserEvent), requests);
    const auto id = requests[0]["id"].get<std::int64_t>();
    // Without a "defaultPath" the chooser starts at HOME; the folder request below starts at the
    // path it was given.
    EXPECT_EQ(requests[0], json({{"id", id}, {"directory", false}, {"multiple", true}, {"title", "Selecionar arquivos para upload"},
                                 {"filters", filters}, {"start", std::getenv("HOME")}}));
    EXPECT_EQ(requests[1]["directory"], true);
    EXPECT_EQ(requests[1]["start"], "/srv/fotos");

    EXPECT_EQ(answer_chooser(core, {{"id", id}, {"paths", {"/h/a.jpg", "/h/b.jpg"}}}).json, "null");
    // A request for several files is answered with an array, the folder request further down with
    // a bare string, and a cancelled one with null.
    EXPECT_EQ(files.future.get().json, R"(["/h/a.jpg","/h/b.jpg"])");
    // Every page hears the answer, so another tab closes its copy of the chooser.
    ASSERT_EQ(other_tab->of(kChooserAnswerEvent).size(), 1u);
    // Answered once only; an answer that is no answer is refused and leaves the request open.
    EXPECT_EQ(answer_chooser(core, {{"id", id}, {"paths", {"/x.jpg"}}}).json, fmt::format("\"no open chooser {}\"", id));
    const auto folder_id = requests[1]["id"].get<std::int64_t>();
    // In turn: no object, no id, paths that is no list, an empty path, and a path that is no text.
    // The folder request is answered properly later, which shows that none of these closed it.
    for (const json& bad : {json("x"), json{{"paths", {"/a"}}}, json{{"id", folder_id}, {"paths", "/a"}},
                            json{{"id", folder_id}, {"paths", {""}}}, json{{"id", folder_id}, {"paths", {7}}}})
        EXPECT_EQ(answer_chooser(core, bad).json, "\"invalid chooser answer: expected {id, paths}\"") << bad.dump();

    // A page that starts listening again (reloaded) gets what is still open.
    EXPECT_TRUE(ask(core, "plugin:event|listen", {{"event", kChooserEvent}}).ok);
    auto again = page->of(kChooserEvent);
    // Three original requests plus the two still open, folder and cancelled, sent again in their
    // old order; the answered one is not repeated.
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(again[3]["id"], folder_id);
    EXPECT_EQ(again[4], requests[2]);

    EXPECT_EQ(answer_chooser(core, {{"id", folder_id}, {"paths", {"/srv/fotos/2024"}}}).json, "null");
    EXPECT_EQ(folder.future.get().json, "\"/srv/fotos/2024\"");
    // A null "paths" is how the page reports a cancelled chooser. It counts as a valid answer and
    // closes the request.
    EXPECT_EQ(answer_chooser(core, {{"id", requests[2]["id"]}, {"paths", nullptr}}).json, "null");
    EXPECT_EQ(cancelled.future.get().json, "null");

    // Saving has no stand-in of the page.
    EXPECT_EQ(ask(core, "plugin:dialog|save", {{"options", json::object()}}).json, "\"native dialogs are not available (headless mode)\"");
}

// The counterpart of answer_chooser() for message dialogs: it returns whether the reply was
// accepted, while the result goes to the command that asked.
ipc::Answer answer_message(Core& core, const json& payload) {
    return ask(core, "plugin:event|emit", {{"event", kMessageAnswerEvent}, {"payload", payload}});
}

TEST(PageMessage, HeadlessQuestionsAreAnsweredByThePageWithTheNativeValues) {
    Core core(context::build_app_context());
    // Without the page's dialogs (and no native ones) a question fails rather than getting a default.
    EXPECT_EQ(ask(core, "plugin:dialog|confirm", {{"message", "x"}}).json, "\"native dialogs are not available (headless mode)\"");
    core.use_page_dialogs();
    auto page = std::make_shared<ChooserSink>();
    auto other_tab = std::make_shared<ChooserSink>();
    core.attach(page);
    core.attach(other_tab);

    auto clear = begin(core, "plugin:dialog|confirm",
                       {{"message", "Esta ação irá remover TODOS os itens da fila deste destino."}, {"title", "Limpar Fila"},
                        {"kind", "warning"}, {"okLabel", "Sim, Limpar Tudo"}, {"cancelLabel", "Cancelar"}});
    auto question = begin(core, "plugin:dialog|ask", {{"message", "Continuar?"}, {"kind", "error"}});
    auto note = begin(core, "plugin:dialog|message", {{"message", "Pronto"}, {"title", "Aviso"}});
    auto declined = begin(core, "plugin:dialog|ask", {{"message", "Sair?"}});

    auto requests = page->of(kMessageEvent);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(other_tab->of(kMessageEvent), requests);
    // Questions travel under their own event, so a page listening for choosers is not sent them.
    EXPECT_TRUE(page->of(kChooserEvent).empty());
    const auto id = requests[0]["id"].get<std::int64_t>();
    EXPECT_EQ(requests[0], json({{"id", id}, {"command", "confirm"}, {"message", "Esta ação irá remover TODOS os itens da fila deste destino."},
                                        {"title", "Limpar Fila"}, {"kind", "warning"}, {"okLabel", "Sim, Limpar Tudo"},
                                        {"cancelLabel", "Cancelar"}, {"cancel", true}}));
    // What the page was not given stays empty for it to fill as the native dialog does.
    EXPECT_EQ(requests[1]["kind"], "error");
    EXPECT_EQ(requests[1]["okLabel"], "");
    EXPECT_EQ(requests[1]["cancel"], true);
    EXPECT_EQ(requests[2]["command"], "message");
    EXPECT_EQ(requests[2]["kind"], "info");
    // A plain message offers nothing to decline, so the page is told to show no cancel button.
    EXPECT_EQ(requests[2]["cancel"], false);

    EXPECT_EQ(answer_message(core, {{"id", id}, {"yes", true}}).json, "null");
    EXPECT_EQ(clear.future.get().json, "true");
    ASSERT_EQ(other_tab->of(kMessageAnswerEvent).size(), 1u);
    // Answered once only; an answer that is no answer is refused and leaves the question open.
    EXPECT_EQ(answer_message(core, {{"id", id}, {"yes", false}}).json, fmt::format("\"no open message dialog {}\"", id));
    const auto question_id = requests[1]["id"].get<std::int64_t>();
    // "yes" must be a real boolean and "id" a number: neither "true" nor 1 is taken for a yes, and
    // the text "1" is no id.
    for (const json& bad : {json("x"), json{{"yes", true}}, json{{"id", question_id}}, json{{"id", question_id}, {"yes", "true"}},
                            json{{"id", question_id}, {"yes", 1}}, json{{"id", "1"}, {"yes", true}}})
        EXPECT_EQ(answer_message(core, bad).json, "\"invalid message answer: expected {id, yes}\"") << bad.dump();
    // A chooser's answer does not answer a question.
    EXPECT_FALSE(answer_chooser(core, {{"id", question_id}, {"paths", nullptr}}).ok);

    // A page that starts listening again (reloaded) gets the questions still open.
    EXPECT_TRUE(ask(core, "plugin:event|listen", {{"event", kMessageEvent}}).ok);
    auto again = page->of(kMessageEvent);
    // Four original questions plus the three still open. Positions 4, 5 and 6 hold question, note
    // and declined, in the order they were asked.
    ASSERT_EQ(again.size(), 7u);
    EXPECT_EQ(again[4], requests[1]);
    EXPECT_EQ(again[6], requests[3]);

    EXPECT_EQ(answer_message(core, {{"id", question_id}, {"yes", true}}).json, "null");
    EXPECT_EQ(question.future.get().json, "true");
    // A plain message has no result, so its caller gets null even though the page answers yes.
    EXPECT_EQ(answer_message(core, {{"id", requests[2]["id"]}, {"yes", true}}).json, "null");
    EXPECT_EQ(note.future.get().json, "null");
    EXPECT_EQ(answer_message(core, {{"id", requests[3]["id"]}, {"yes", false}}).json, "null");
    auto no = declined.future.get();
    // Declining is a successful answer with the value false, not an error.
    EXPECT_TRUE(no.ok);
    EXPECT_EQ(no.json, "false");

    // A question without its text is refused before the page sees it.
    EXPECT_EQ(ask(core, "plugin:dialog|ask", {{"title", "x"}}).json, "\"invalid args for command plugin:dialog|ask: missing message\"");
    // The count is still the 7 from above, so the refused question was not delivered.
    EXPECT_EQ(page->of(kMessageEvent).size(), 7u);
}

TEST(PageMessage, AScriptedStandInStillWins) {
    Core core(context::build_app_context());
    core.use_page_dialogs();
    auto page = std::make_shared<ChooserSink>();
    core.attach(page);
    std::vector<std::string> asked;
    // The scripted function is set while the page's dialogs stay switched on, so both could
    // answer; the empty list at the end shows that the page was not asked.
    core.set_scripted_dialogs([&](std::string_view command, const json&) {
        asked.emplace_back(command);
        // Follows the values of the real dialogs: null for a message, a boolean for a question.
        return json(command == "message" ? json() : json(false));
    });
    EXPECT_EQ(ask(core, "plugin:dialog|confirm", {{"message", "x"}}).json, "false");
    EXPECT_EQ(ask(core, "plugin:dialog|message", {{"message", "x"}}).json, "null");
    EXPECT_EQ(asked, (std::vector<std::string>{"confirm", "message"}));
    EXPECT_TRUE(page->of(kMessageEvent).empty());
}

TEST(PageChooser, TheMonitoringFolderPickerAsksThePageToo) {
    Core core(context::build_app_context());
    core.use_page_dialogs();
    auto page = std::make_shared<ChooserSink>();
    core.attach(page);
    // The picker `select_monitoring_folder` waits on, as the command's own code sees it.
    auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
    // The call is not given a Core, yet its request must reach the page attached to this one. The
    // promise sits behind a shared pointer because it cannot be copied, while a callback that
    // holds the pointer can.
    ASSERT_TRUE(ipc::monitoring::run_folder_picker(
        "Selecionar pasta para monitoramento", [chosen](std::optional<std::string> path) { chosen->set_value(std::move(path)); }));
    auto requests = page->of(kChooserEvent);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["directory"], true);
    EXPECT_EQ(requests[0]["multiple"], false);
    EXPECT_EQ(requests[0]["title"], "Selecionar pasta para monitoramento");
    // The picker's request is answered like any other chooser, and its callback receives the
    // single path as text.
    answer_chooser(core, {{"id", requests[0]["id"]}, {"paths", {"/srv/fotos"}}});
    EXPECT_EQ(chosen->get_future().get(), std::optional<std::string>("/srv/fotos"));

    // The folder listing is also reached as a command, with the same refusal codes as the direct
    // calls to browse_folder above.
    auto browse_answer = ask(core, "plugin:dialog|browse", {{"path", "relativo"}});
    EXPECT_FALSE(browse_answer.ok);
    EXPECT_EQ(json::parse(browse_answer.json)["code"], "not_absolute");
    EXPECT_EQ(json::parse(ask(core, "plugin:dialog|browse", json::object()).json)["home"], std::getenv("HOME"));
}

}  // namespace
}  // namespace orvane::shell::browse_tests
