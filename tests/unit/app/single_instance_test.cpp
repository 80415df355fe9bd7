/*
 * Exercises the rule that one data directory serves one running program. The first tests call the
 * lock and the hand-over channel directly in the test process; the later ones start real programs
 * on the sandbox's data directory and judge them from outside, by output, exit status, events, log
 * files and error reports. Where two programs meet, the test waits for the first one's start
 * address before it starts the next, which fixes who came first. Environment variables are set
 * before a program is constructed, because the child takes its environment at that moment.
 */
#include "main/single_instance.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include "program_process.hpp"
#include "shared/paths.hpp"
#include "support/log_capture.hpp"
#include "support/unprivileged.hpp"
#include "unit/telemetry/http_recorder.hpp"
#include "support/eventually.hpp"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;

// ---- the lock and the hand-over channel, in this process ----

TEST(InstanceLock, SecondHolderIsToldItIsHeldAndAFailureIsAReason) {
    // The test creates neither folder itself, so taking the lock has to create the missing parents
    // too.
    const auto dir = testing::sandbox() / "data" / "nested";
    auto first = acquire_instance_lock_in(dir);
    ASSERT_TRUE(std::holds_alternative<LockAcquired>(first));
    EXPECT_EQ(std::get<LockAcquired>(first).path, dir / "orvane-uploader.instance.lock");
    // The second attempt comes from the same process. A lock owned by the process, such as a POSIX
    // record lock, would be granted again here; LockHeld needs a lock that conflicts between two
    // separate opens.
    EXPECT_TRUE(std::holds_alternative<LockHeld>(acquire_instance_lock_in(dir)));

    testing::write_file("plain-file", "x");
    // A regular file stands where a folder is needed, so creating "data" below it fails. Unlike a
    // permission error, this failure also happens when the tests run as root.
    auto failed = acquire_instance_lock_in(testing::sandbox() / "plain-file" / "data");
    ASSERT_TRUE(std::holds_alternative<LockNotEvaluated>(failed));
    // rfind with position 0 can match at the very start only, so a result of 0 means "begins
    // with". The system's own text after the prefix stays unchecked.
    EXPECT_EQ(std::get<LockNotEvaluated>(failed).reason.rfind("criar diretório de dados: ", 0), 0u);
    ::close(std::get<LockAcquired>(first).fd);
}

TEST(InstanceLock, AProgramWeStartNeverInheritsTheLock) {
    const auto dir = testing::sandbox() / "data";
    auto first = acquire_instance_lock_in(dir);
    ASSERT_TRUE(std::holds_alternative<LockAcquired>(first));
    pid_t child = -1;
    char sleep_arg0[] = "sleep", sleep_arg1[] = "30";
    char* argv[] = {sleep_arg0, sleep_arg1, nullptr};
    // With no file actions given, the child receives every descriptor not marked close-on-exec. If
    // the lock's descriptor were among them, the sleeping child would keep the file open after the
    // close below, and the next attempt could find the lock still held.
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    ::close(std::get<LockAcquired>(first).fd);  // we "quit"; the child lives on
    EXPECT_TRUE(std::holds_alternative<LockAcquired>(acquire_instance_lock_in(dir)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(HandOverChannel, SocketIsPrivateAndMessagesArriveWhole) {
    auto path = handover_socket_path(testing::sandbox() / "data");
    ASSERT_TRUE(path) << path.error();
    std::mutex m;
    std::vector<HandOver> got;
    // send_handover blocks this thread until the acknowledgement, so the handler works on another
    // one and needs the mutex. m and got are declared before the server, so they are destroyed
    // after it and the handler's references stay valid.
    auto server = HandOverServer::listen(*path, [&](HandOver h) {
        std::lock_guard lock(m);
        got.push_back(std::move(h));
    });
    ASSERT_TRUE(server) << server.error();
    struct stat st{};
    ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
    // The mask strips the file type bits that stat also puts in st_mode, leaving the permissions:
    // 0700 for the folder, 0600 for the socket.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The arguments mix absolute and relative paths, an option-like word and a repeated b.mp4. All
    // six must arrive in this order: the channel neither resolves, filters nor removes duplicates,
    // and the sender's folder travels beside them.
    const HandOver message{{"/usr/bin/orvane-uploader", "--upload", "/abs/a.jpg", "b.mp4", "--x", "b.mp4"}, "/home/u"};
    ASSERT_TRUE(send_handover(*path, message, orvane::testing::kHangLimit));
    std::lock_guard lock(m);  // acknowledged only after delivery
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].argv, message.argv);
    EXPECT_EQ(got[0].cwd, "/home/u");
}

TEST(HandOverChannel, AnotherUsersMessageIsDropped) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A short runtime folder that the other user can traverse, so the path fits an address.
    char runtime[] = "/tmp/orvane-peer-XXXXXX";
    // mkdtemp writes the final name over the X characters, hence the writable array. It creates
    // the folder with mode 0700, so the chmod that follows is what lets the other user pass
    // through.
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    ::chmod(runtime, 0755);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    // The path is asked for after XDG_RUNTIME_DIR is set, so that the socket lands in the short
    // folder.
    auto path = handover_socket_path(testing::sandbox() / "data");
    ASSERT_TRUE(path);
    std::atomic<int> delivered{0};
    testing::LogCapture logs;
    auto server = HandOverServer::listen(*path, [&](HandOver) { ++delivered; });
    ASSERT_TRUE(server);
    // Open the file-system gates on purpose: only the peer check is left.
    ::chmod(path->parent_path().c_str(), 0777);
    ::chmod(path->c_str(), 0777);
    // Encoded before the fork, because the child of a process with several threads may only make
    // async-signal-safe calls until it ends, and building strings allocates.
    const std::string msg = encode_handover({{"x", "--upload", "/etc/shadow"}, "/"});
    const pid_t child = ::fork();
    // The child reports through its exit status: 3 for privileges not dropped, 4 for no
    // connection, 5 for an acknowledgement received, 0 for the expected refusal. _exit keeps it
    // from running the test program's own exit handlers.
    if (child == 0) {
        // Privileges go before connect, since Linux records a Unix socket peer's credentials at
        // the moment it connects.
        if (!testing::become_unprivileged_for_good()) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path->c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
        (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // The shutdown closed the sending side only, so the server sees the end of the message
        // while an answer could still arrive. read gives 0 for a close, -1 for a reset and 1 for
        // an acknowledgement byte.
        char c;
        ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 5);  // closed (or reset) without an acknowledgement
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(delivered.load(), 0);
    EXPECT_EQ(logs.with_message("[SingleInstance] passagem de argumentos recusada: outro usuário").size(), 1u);
    server->reset();
    std::filesystem::remove_all(runtime);
}

TEST(HandOverChannel, NoListenerIsAnError) {
    auto path = handover_socket_path(testing::sandbox() / "data");
    ASSERT_TRUE(path);
    // The path is valid but nobody has bound it, so the send must come back as a failed result
    // within its short limit.
    EXPECT_FALSE(send_handover(*path, HandOver{{"p"}, "/"}, 100ms));
}

// ---- two real processes on one data directory ----

TEST(SingleInstance, SecondStartHandsItsPathsToTheFirstAndEndsWithZero) {
    testing::Program first({}, "first");
    auto address = first.start_address();
    ASSERT_TRUE(address) << first.output();
    testing::EventSocket events;
    // Connected before the second start, so the event cannot be sent while nobody listens.
    ASSERT_TRUE(events.open(testing::Address::parse(*address)));

    testing::Program second({"--upload", "a.jpg", "b.jpg"}, "second");
    EXPECT_EQ(second.wait(), 0) << second.output();
    EXPECT_NE(second.output().find("[SingleInstance] já existe uma instância em execução — encerrando esta"),
              std::string::npos)
        << second.output();
    // A start address in the output would mean that the second program had gone on to serve by
    // itself.
    EXPECT_EQ(second.output().find("start_address="), std::string::npos);

    std::optional<std::string> message;
    // Skips unrelated events. The loop also ends when next() yields nothing, which the assertion
    // after it turns into a failure.
    while ((message = events.next()) && message->find("cli-args-received") == std::string::npos) {
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, R"({"event":"cli-args-received","payload":["a.jpg","b.jpg"]})");

    // After "--upload" every argument is a path, also one that reads like an option.
    testing::Program paths({"--upload", "--version", "a.jpg"}, "paths");
    EXPECT_EQ(paths.wait(), 0) << paths.output();
    // The two literals join into the line a version request would print; finding it would mean
    // "--version" had been taken as an option.
    EXPECT_EQ(paths.output().find("orvane-uploader " ORVANE_VERSION), std::string::npos) << paths.output();
    while ((message = events.next()) && message->find("cli-args-received") == std::string::npos) {
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, R"({"event":"cli-args-received","payload":["--version","a.jpg"]})");

    testing::Program third({}, "third");  // no paths: nothing is emitted, still ends with 0
    EXPECT_EQ(third.wait(), 0);
}

TEST(SingleInstance, AfterKillNineANewStartTakesTheLock) {
    testing::Program first({}, "first");
    ASSERT_TRUE(first.start_address()) << first.output();
    // SIGKILL leaves the program no chance to clean up, but the kernel closes its descriptors and
    // so frees the lock. A start that judged by the lock file's mere existence would refuse here.
    first.kill9();
    testing::Program again({}, "again");
    EXPECT_TRUE(again.start_address()) << again.output();
}

TEST(SingleInstance, EveryDescriptorOfTheRunningProgramIsCloseOnExec) {
    testing::Program first({}, "first");
    ASSERT_TRUE(first.start_address()) << first.output();
    const auto fd_dir = std::filesystem::path("/proc") / std::to_string(first.pid()) / "fdinfo";
    int checked = 0;
    for (const auto& e : std::filesystem::directory_iterator(fd_dir)) {
        const int fd = std::stoi(e.path().filename().string());
        // Descriptors 0 to 2 are the standard streams, which started programs are meant to share.
        if (fd <= 2) continue;
        std::ifstream in(e.path());
        std::string key;
        std::string flags;
        // fdinfo holds pairs of a key and a value, so reading word by word reaches "flags:" and
        // then its value, whatever keys come before.
        while (in >> key) {
            if (key == "flags:") {
                in >> flags;
                break;
            }
        }
        // The kernel prints the flags in octal: "02000002" passes the bit test below, "0100002"
        // does not.
        const auto value = std::stoul(flags, nullptr, 8);
        const auto target = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(first.pid()) /
                                                          "fd" / std::to_string(fd));
        EXPECT_TRUE(value & 02000000) << "fd " << fd << " -> " << target.string();
        ++checked;
    }
    // Keeps the test from passing when the loop had nothing to check.
    EXPECT_GT(checked, 0);
}

TEST(SingleInstance, ExitAppEndsWithZeroWithoutAnAnswerAfterTheLastWarnIsOnDisk) {
    // A runtime folder that cannot be used: the hand-over channel is missing (a WARN).
    testing::write_file("not-a-dir", "x");
    ::setenv("XDG_RUNTIME_DIR", (testing::sandbox() / "not-a-dir" / "run").c_str(), 1);
    testing::Program first({}, "first");
    auto address = first.start_address();
    ASSERT_TRUE(address) << first.output();
    auto answer = testing::call_command(testing::Address::parse(*address), "exit_app");
    // The program is expected to end instead of replying, so a missing answer is the success case.
    EXPECT_FALSE(answer) << answer->second;
    EXPECT_EQ(first.wait(), 0);
    auto data = get_app_data_dir();
    ASSERT_TRUE(data);
    std::string log_text;
    // Read only after the program has ended, when nothing more can be written. Joining all files
    // makes the check independent of log file names.
    for (const auto& e : std::filesystem::directory_iterator(*data / "logs")) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        log_text += ss.str();
    }
    EXPECT_NE(log_text.find("[SingleInstance] canal de passagem de argumentos indisponível"), std::string::npos)
        << log_text;
}

// Without the instance lock (its file cannot be opened) the program runs on, and a later start
// still hands its paths to it and ends instead of running beside it.
TEST(SingleInstance, WithoutTheLockASecondStartStillHandsOverAndEnds) {
    auto data = get_app_data_dir();
    ASSERT_TRUE(data);
    // A folder takes the lock file's name, so opening it for writing fails with "Is a directory",
    // even for root.
    std::filesystem::create_directories(*data / "orvane-uploader.instance.lock");
    testing::Program first({}, "first");
    auto address = first.start_address();
    ASSERT_TRUE(address) << first.output();
    EXPECT_NE(first.output().find("[SingleInstance] não foi possível avaliar o lock de instância; seguindo"),
              std::string::npos)
        << first.output();
    EXPECT_NE(first.output().find("abrir arquivo de lock: Is a directory (os error 21)"), std::string::npos)
        << first.output();
    testing::EventSocket events;
    ASSERT_TRUE(events.open(testing::Address::parse(*address)));

    testing::Program second({"--upload", "a.jpg"}, "second");
    // No start address is the wanted outcome: this program must find the first through the
    // channel, as no lock tells it that one is running.
    ASSERT_FALSE(second.start_address()) << "a second instance runs:\n" << second.output();
    EXPECT_EQ(second.wait(), 0) << second.output();
    EXPECT_NE(second.output().find("[SingleInstance] já existe uma instância em execução — encerrando esta"),
              std::string::npos)
        << second.output();
    std::optional<std::string> message;
    while ((message = events.next()) && message->find("cli-args-received") == std::string::npos) {
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, R"({"event":"cli-args-received","payload":["a.jpg"]})");
}

// The fatal report's full text (the third line of an envelope is the event; its message is the
// report's signature title).
std::string fatal_report_message(const testing::HttpRecorder& sentry) {
    for (const auto& r : sentry.wait_for(1)) {
        std::stringstream lines(r.body);
        std::string line;
        // Leaves the third line of the envelope in line.
        for (int i = 0; i < 3 && std::getline(lines, line); ++i) {
        }
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which is_object() rejects, and the search goes on.
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("level", "") == "fatal")
            return event["extra"].value("message_full", event.dump());
    }
    // This text begins with none of the expected prefixes, so a missing report fails the
    // comparison with a readable message.
    return "<no fatal report>";
}

// A start-up step that fails ends the program through the panic report: the WARN line, one
// fatal report that reaches the error-report service before the end, and status 101.
TEST(StartUp, AFailedStartUpStepEndsThroughThePanicReportWith101) {
    // The loopback port the shell would need is taken.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr has port 0, so the kernel picks a free one and getsockname reads it back. The socket
    // stays open through the loop, which keeps the port taken.
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    struct Case {
        std::string name;
        const char* preload;  // nullptr: none
        std::vector<std::string> args;
        std::string report_prefix;  // of the fatal report's message
        std::string on_stderr;
    };
    // In the first case the preloaded pthread_create answers EAGAIN for a stack of 8 × 1024 × 1024
    // bytes, whose text is "Resource temporarily unavailable".
    const Case cases[] = {
        {"the context thread cannot start", ORVANE_REFUSE_BIG_STACK_LIB, {},
         "Panic: unable to create thread with 8MiB stack: Resource temporarily unavailable at ",
         "unable to create thread with 8MiB stack: Resource temporarily unavailable"},
        {"the context build fails on its thread", ORVANE_FAIL_CONTEXT_ALLOC_LIB, {}, "Panic: std::bad_alloc at ",
         "o contexto gerado da aplicação falhou durante a criação"},
        {"the shell cannot be built", nullptr, {"--headless", "--port=" + port},
         "Panic: erro ao executar a aplicação: ", "erro ao executar a aplicação: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case keeps an earlier case's report from being taken for this
        // one; its port must be known before the DSN is built.
        testing::HttpRecorder sentry;
        ::setenv("SENTRY_DSN", fmt::format("http://k@127.0.0.1:{}/1", sentry.port()).c_str(), 1);
        // Set just before the start and removed right after it, so the library reaches this one
        // program and not the next case's.
        if (c.preload) ::setenv("LD_PRELOAD", testing::build_path(c.preload).c_str(), 1);
        testing::Program program(c.args, "fatal");
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("SENTRY_DSN");
        EXPECT_EQ(program.wait(), 101) << program.output();
        const std::string out = program.output();
        EXPECT_NE(out.find("[Main] panic capturado; enviando evento fatal ao Sentry"), std::string::npos) << out;
        EXPECT_NE(out.find(c.on_stderr), std::string::npos) << out;
        EXPECT_EQ(out.find("start_address="), std::string::npos) << out;
        const std::string report = fatal_report_message(sentry);
        // Only the beginning is compared, since what follows the prefix varies, such as the place
        // after " at ".
        EXPECT_EQ(report.rfind(c.report_prefix, 0), 0u) << report;
        // The next case uses the name "fatal" again and must not find this output.
        std::filesystem::remove(testing::sandbox() / "fatal.out");
    }
    ::close(taken);
}

}  // namespace
}  // namespace orvane::app
