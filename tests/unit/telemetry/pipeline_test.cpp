#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "shared/async/clock.hpp"
#include "shared/utc_time.hpp"
#include "support/test_env.hpp"
#include "telemetry/line_format.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry_fixture.hpp"

namespace orvane::telemetry {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;

// Where the console layer writes: a file, a pipe (`make run`'s reader) or a terminal.
enum class Console { File, Pipe, Terminal };

struct ConsoleEnd {
    std::FILE* write = nullptr;
    std::function<std::string()> read;  // everything written, once `write` is closed
};

std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

ConsoleEnd open_console(Console kind) {
    if (kind == Console::Pipe) {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        return {::fdopen(fds[1], "w"), [fd = fds[0]] { return read_fd(fd); }};
    }
    if (kind == Console::Terminal) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) return {};
        // What was written stays readable on the master after the terminal's side is closed.
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        return {::fdopen(slave, "w"), [master] { return read_fd(master); }};
    }
    const fs::path path = testing::sandbox() / "console.txt";
    return {std::fopen(path.c_str(), "w"), [path] { return test::read_file(path); }};
}

struct Outputs {
    std::string console;
    std::string file;  // every log file, concatenated
    std::vector<fs::path> files;
    std::vector<std::pair<int, std::string>> rows;  // (level, message) in system_logs
    std::string stderr_text;
};

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db::clear_db_pool();
        log_env_.emplace(kLogFilterVariable.data(), std::nullopt);
        color_env_.emplace("NO_COLOR", std::nullopt);
    }
    void TearDown() override {
        log::set_subscriber(nullptr);
        db::clear_db_pool();
    }

    // Builds the pipeline from the environment as start-up does, runs `emit`, then drains the
    // file writer and the database writer before reading every output.
    template <class F>
    Outputs run(F emit, bool with_db = true, Console kind = Console::File) {
        std::optional<db::DbPool> pool;
        if (with_db) pool = test::open_user_db();
        const fs::path err_path = testing::sandbox() / "stderr.txt";
        ConsoleEnd end = open_console(kind);
        if (!end.write) {
            ADD_FAILURE() << "cannot open the console " << static_cast<int>(kind) << ": " << std::strerror(errno);
            return {};
        }
        std::FILE* console = end.write;
        std::FILE* err = std::fopen(err_path.c_str(), "w");
        auto config = config_from_env(err);
        config.console = console;
        std::optional<fs::path> dir = config.log_dir;
        {
            auto pipeline = std::make_shared<Pipeline>(std::move(config));
            Pipeline::install(pipeline);
            {
                // Emitted as a step of the signed-in user's work: its rows go to their database.
                std::optional<rt::ContextScope> as_user;
                if (pool) as_user.emplace(std::make_shared<db::DatabaseOwner>(*pool));
                emit();
            }
            log::set_subscriber(nullptr);
            if (pipeline->file_writer()) pipeline->file_writer()->flush();
        }  // the writer thread drains the channel before it is joined
        std::fclose(console);
        std::fclose(err);
        Outputs out;
        out.console = end.read();
        out.stderr_text = test::read_file(err_path);
        if (dir) {
            out.files = test::files_in(*dir);
            for (auto& f : out.files) out.file += test::read_file(f);
        }
        if (pool) {
            auto conn = pool->get();
            for (auto& r :
                 test::query(conn->get(), "SELECT level, message FROM system_logs ORDER BY rowid")
                     .rows)
                out.rows.emplace_back(std::stoi(*r[0]), *r[1]);
        }
        return out;
    }

    std::optional<ScopedEnv> log_env_;
    std::optional<ScopedEnv> color_env_;
};

void emit_one_of_each() {
    log::debug("app::test", "[Teste] evento-debug");
    log::info("app::test", "[Teste] evento-info");
    log::warn("app::test", "[Teste] evento-warn");
    log::error("app::test", "[Teste] evento-error");
}

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST_F(PipelineTest, LevelFilterDecidesWhatReachesConsoleFileAndDatabase) {
    struct Case {
        std::optional<std::string> filter;
        std::vector<std::string> console, file;
        std::vector<std::pair<int, std::string>> rows;
    };
    const std::pair<int, std::string> warn_row{2, "[Teste] evento-warn"},
        error_row{3, "[Teste] evento-error"};
    const Case cases[] = {
        {std::nullopt, {"info", "warn", "error"}, {"warn", "error"}, {warn_row, error_row}},
        {"app::x=loud", {"info", "warn", "error"}, {"warn", "error"}, {warn_row, error_row}},
        {"", {}, {}, {}},
        {"error", {"error"}, {"error"}, {error_row}},
        {"debug", {"debug", "info", "warn", "error"}, {"warn", "error"}, {warn_row, error_row}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter ? "'" + *c.filter + "'" : "unset");
        ScopedEnv env(kLogFilterVariable.data(), c.filter);
        db::clear_db_pool();
        for (auto& f : test::files_in(log_dir_path())) fs::remove(f);
        fs::remove_all(testing::sandbox() / "xdg/data/com.orvane.desktop-uploader/users");
        const Outputs out = run(emit_one_of_each);
        for (const std::string level : {"debug", "info", "warn", "error"}) {
            const std::string msg = "[Teste] evento-" + level;
            const bool in_console =
                std::find(c.console.begin(), c.console.end(), level) != c.console.end();
            const bool in_file = std::find(c.file.begin(), c.file.end(), level) != c.file.end();
            EXPECT_EQ(has(out.console, msg), in_console) << level;
            EXPECT_EQ(has(out.file, msg), in_file) << level;
        }
        if (c.console.empty()) {
            EXPECT_EQ(out.console, "");
        }
        EXPECT_EQ(out.rows, c.rows);
    }
}

TEST_F(PipelineTest, ColourEscapesOnlyOnATerminalConsoleAndNeverWithNoColor) {
    struct Case {
        Console console;
        std::optional<std::string> no_color;
        bool escapes;
    };
    const Case cases[] = {
        {Console::Terminal, std::nullopt, true}, {Console::Terminal, "", true},
        {Console::Terminal, "1", false},         {Console::Terminal, "yes", false},
        // `make run` reads the console through a pipe into .run/program.log.
        {Console::Pipe, std::nullopt, false},    {Console::File, std::nullopt, false},
        {Console::Pipe, "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("console {} NO_COLOR {}", static_cast<int>(c.console),
                                 c.no_color ? "'" + *c.no_color + "'" : "unset"));
        ScopedEnv env("NO_COLOR", c.no_color);
        const Outputs out = run(
            [] {
                log::warn("app::test", "[Teste] cor", {{"file_id", 7}});
            },
            false, c.console);
        EXPECT_TRUE(has(out.console, "[Teste] cor"));
        EXPECT_EQ(has(out.console, "\x1b"), c.escapes);
        EXPECT_TRUE(has(out.file, "[Teste] cor file_id=7"));
        EXPECT_FALSE(has(out.file, "\x1b"));
    }
}

TEST_F(PipelineTest, FileLineCarriesTimeLevelTargetSourceMessageAndFields) {
    const Outputs out = run(
        [] {
            log::warn("app::test", "[Teste] \"citado\"", {{"target_id", "t-1"}});
        },
        false);
    ASSERT_EQ(out.files.size(), 1u);
    // Quotes are removed only from what goes to the database, never from the file.
    EXPECT_TRUE(has(out.file, " WARN app::test: ")) << out.file;
    EXPECT_TRUE(has(out.file, "pipeline_test.cpp:")) << out.file;
    EXPECT_TRUE(has(out.file, "[Teste] \"citado\" target_id=t-1\n")) << out.file;
    EXPECT_EQ(out.files[0].filename().string().substr(0, 8), "app.log.");
}

TEST_F(PipelineTest, DropRulesKeepEventsOutOfTheDatabaseButNotOutOfTheFile) {
    const Outputs out = run([] {
        log::warn("app::http::upload::register", "[HTTP] registro falhou");
        log::warn("app::platform", "[SecurityScope] x");
        log::error("app::platform", "[SecurityScope] x");
        log::error("app::actors", "[HTTP] - upload falhou: 500");
        log::error("app::actors", "[http] - upload falhou: 500");
    });
    EXPECT_TRUE(has(out.file, "[HTTP] registro falhou"));
    EXPECT_TRUE(has(out.file, "WARN app::platform: ") && has(out.file, "[SecurityScope] x"));
    const std::vector<std::pair<int, std::string>> rows{{3, "[SecurityScope] x"},
                                                        {3, "[http] - upload falhou: 500"}};
    EXPECT_EQ(out.rows, rows);
}

TEST_F(PipelineTest, WarningsBeforeADatabaseIsOpenAreDropped) {
    const Outputs out = run([] { log::warn("app::test", "[Teste] antes do login"); }, false);
    EXPECT_TRUE(has(out.file, "[Teste] antes do login"));
    auto pool = test::open_user_db();
    auto conn = pool.get();
    EXPECT_TRUE(test::query(conn->get(), "SELECT * FROM system_logs").rows.empty());
}

TEST_F(PipelineTest, UtcMidnightStartsANewFile) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    // Move the clock to one second before the next UTC midnight.
    using namespace std::chrono;
    const auto now = clock.system_now();
    const auto next_midnight = floor<days>(now) + days(1);
    clock.advance(duration_cast<rt::Clock::Duration>(next_midnight - now - seconds(1)));
    PipelineConfig config;
    config.console = nullptr;
    config.log_dir = testing::make_dir("logs");
    Pipeline pipeline(std::move(config));
    log::Event ev{
        log::Level::Warn, "app::test", "[Teste] antes", {}, std::source_location::current(), now};
    pipeline.on_event(ev);
    pipeline.file_writer()->flush();
    clock.advance(seconds(2));
    ev.message = "[Teste] depois";
    pipeline.on_event(ev);
    pipeline.file_writer()->flush();

    const auto files = test::files_in(testing::sandbox() / "logs");
    ASSERT_EQ(files.size(), 2u);
    const std::string day1 = "app.log." + format_utc_date(next_midnight - seconds(1));
    const std::string day2 = "app.log." + format_utc_date(next_midnight);
    EXPECT_EQ(files[0].filename(), day1);
    EXPECT_EQ(files[1].filename(), day2);
    EXPECT_TRUE(has(test::read_file(files[0]), "[Teste] antes"));
    EXPECT_TRUE(has(test::read_file(files[1]), "[Teste] depois"));
    EXPECT_FALSE(has(test::read_file(files[1]), "[Teste] antes"));
}

TEST_F(PipelineTest, FullFileQueueRefusesNewLinesAndLosesNoAcceptedOne) {
    DailyFileWriter writer(testing::make_dir("logs"), 2);
    int accepted = 0;
    // The worker may take lines at any moment, so only the count of refusals is certain to add up.
    for (int i = 0; i < 1000; ++i)
        accepted += writer.try_write("linha " + std::to_string(i) + "\n");
    writer.flush();
    EXPECT_EQ(static_cast<std::uint64_t>(1000 - accepted), writer.dropped());
    const std::string text = test::read_file(test::files_in(testing::sandbox() / "logs").at(0));
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), accepted);
}

TEST_F(PipelineTest, FullChannelHoldsWarnUntilTheWriterTakesOneAndNeverHoldsInfo) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> stored{0};
    PipelineConfig config;
    config.console = nullptr;
    config.store = [&](LogEntry) {
        if (stored.fetch_add(1) == 0) released.wait();  // the first entry stalls the writer
    };
    auto pipeline = std::make_shared<Pipeline>(std::move(config));
    Pipeline::install(pipeline);

    log::warn("app::test", "[Teste] primeiro");
    while (stored.load() == 0) std::this_thread::yield();  // the writer holds the first entry
    for (int i = 0; i < 1000; ++i) log::warn("app::test", "[Teste] pendente");
    ASSERT_EQ(pipeline->channel().size(), 1000u);

    std::atomic<bool> returned{false};
    std::thread emitter([&] {
        log::warn("app::test", "[Teste] bloqueado");
        returned = true;
    });
    while (pipeline->channel().waiting_senders() == 0) std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    log::info("app::test", "[Teste] info passa");  // returns although the channel is full
    EXPECT_EQ(pipeline->channel().size(), 1000u);

    release.set_value();
    emitter.join();
    EXPECT_TRUE(returned.load());
    log::set_subscriber(nullptr);
    pipeline.reset();  // drains the channel
    EXPECT_EQ(stored.load(), 1002);
}

TEST_F(PipelineTest, WriterThreadEventsNeverFeedItsOwnChannel) {
    std::atomic<int> stored{0};
    PipelineConfig config;
    config.console = nullptr;
    config.channel_capacity = 1;
    // A store that logs a warning about its own failure, as a database layer may.
    config.store = [&](LogEntry) {
        ++stored;
        log::warn("app::database", "[Database] - erro SQL transitório (retry cuida)");
    };
    auto pipeline = std::make_shared<Pipeline>(std::move(config));
    Pipeline::install(pipeline);
    for (int i = 0; i < 20; ++i) log::warn("app::test", "[Teste] x");
    log::set_subscriber(nullptr);
    pipeline.reset();
    EXPECT_EQ(stored.load(), 20);
}

TEST_F(PipelineTest, UncreatableLogFolderIsReportedOnceAndLoggingGoesOn) {
    // The data directory's place is taken by a file, so the folder cannot be made.
    testing::write_file("xdg/data/com.orvane.desktop-uploader", "not a folder");
    const Outputs out = run([] { log::warn("app::test", "[Teste] sem arquivo"); }, false);
    const std::string dir =
        (testing::sandbox() / "xdg/data/com.orvane.desktop-uploader/logs").string();
    EXPECT_EQ(out.stderr_text, "[Telemetry] - não foi possível criar diretório de logs " + dir +
                                   ": Not a directory (os error 20)\n");
    EXPECT_TRUE(has(out.console, "[Teste] sem arquivo"));
    EXPECT_TRUE(out.files.empty());
}

TEST_F(PipelineTest, FallbackLogFolderIsPrivateAndRefusesASymlink) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    const fs::path runtime = testing::sandbox() / "xdg/runtime";
    EXPECT_EQ(log_dir_path(), runtime / "orvane-uploader-logs");
    {
        ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
        const fs::path tmp = fs::temp_directory_path();
        EXPECT_EQ(log_dir_path(), tmp / ("orvane-uploader-logs-" + std::to_string(::geteuid())));
    }
    ASSERT_TRUE(create_log_dir(log_dir_path()).has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(log_dir_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::remove(log_dir_path());
    const fs::path elsewhere = testing::make_dir("elsewhere");
    fs::create_directory_symlink(elsewhere, log_dir_path());
    EXPECT_FALSE(create_log_dir(log_dir_path()).has_value());
}

}  // namespace
}  // namespace orvane::telemetry
