/*
 * Runs the service's executable as a child process and judges it from outside: by what it prints
 * at start, how it refuses arguments, how a signal ends it and how much memory a large upload
 * takes. The tests that need a running service start it on a folder of their own with port 0, take
 * the addresses and the demo account from the printed lines and sign in through demo_token before
 * they call the API.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "fixture.hpp"
#include "process.hpp"

namespace orvane::service::testing {
namespace {

// Signs in with the printed demo account. A status other than 200 gives an empty string, so
// callers assert on that before they build an Authorization header from it.
std::string demo_token(const Child& child) {
    Call c;
    c.method = "POST";
    c.url = child.printed.at("api_url") + "/login";
    c.headers = {"Content-Type: application/json"};
    c.body = json{{"email", child.printed.at("demo_email")},
                  {"password", child.printed.at("demo_password")}}
                 .dump();
    auto r = send(c);
    if (r.status != 200) return {};
    return r.json()["data"]["token"].get<std::string>();
}

TEST(Executable, DemoPrintsItsAddressAndCredentialsThatSignIn) {
    auto data = orvane::testing::make_dir("exe-data").string();
    auto child = start_executable(
        {"--port", "0", "--data", data, "--demo", "--password-iterations", "1000"});
    ASSERT_GT(child.pid, 0);
    for (auto key : {"api_url", "storage_url", "demo_email", "demo_password"})
        EXPECT_FALSE(child.printed[key].empty()) << key;
    // The prefix ends at the colon: with --port 0 the port is known only from this line.
    EXPECT_EQ(child.printed["api_url"].rfind("http://127.0.0.1:", 0), 0u);
    auto token = demo_token(child);
    ASSERT_FALSE(token.empty());
    Call albums;
    albums.url = child.printed["api_url"] + "/albuns";
    albums.headers = {"Authorization: Bearer " + token};
    auto list = send(albums).json();
    EXPECT_EQ(list["data"].size(), 3u);
    albums.url = child.printed["api_url"] + "/events/eventos-participantes";
    EXPECT_EQ(send(albums).json()["data"].size(), 2u);
}

TEST(Executable, BadArgumentsAreRefused) {
    // A port above 65535, an unknown option and no arguments at all must each fail before a child
    // is reported, which pid -1 stands for.
    for (auto args : {std::vector<std::string>{"--port", "99999", "--data", "/tmp/x"},
                      std::vector<std::string>{"--nonsense"}, std::vector<std::string>{}}) {
        auto child = start_executable(args);
        EXPECT_EQ(child.pid, -1);
    }
}

// A stop signal ends the service by that same signal once its servers are closed, so that a
// parent tells a stop from an end of its own (a shell reads 143 for TERM, 130 for INT); its data
// (the demo account's password too) serves the next start.
TEST(Executable, AStopSignalEndsItByThatSignalWithItsDataIntact) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        auto data = orvane::testing::make_dir(std::string("stop-") + sigabbrev_np(sig)).string();
        const std::vector<std::string> args{"--port", "0", "--data", data, "--demo", "--password-iterations", "1000"};
        auto first = start_executable(args);
        ASSERT_GT(first.pid, 0);
        ASSERT_FALSE(demo_token(first).empty());
        // The value is a raw wait status. WIFSIGNALED is false for a process that exits with code
        // 143 by itself, although a shell shows both ends alike.
        const int status = first.stop(sig);
        ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(WCOREDUMP(status));
        auto again = start_executable(args);
        ASSERT_GT(again.pid, 0);
        // The account line the first start printed still signs in.
        EXPECT_EQ(again.printed["demo_password"], first.printed["demo_password"]);
        EXPECT_FALSE(demo_token(again).empty());
    }
}

// One gibibyte streamed into the store leaves the service's memory where it was.
TEST(Executable, AGibibyteUploadKeepsMemoryFlat) {
    auto data = orvane::testing::make_dir("rss-data").string();
    auto child = start_executable(
        {"--port", "0", "--data", data, "--demo", "--password-iterations", "1000"});
    ASSERT_GT(child.pid, 0);
    auto token = demo_token(child);
    Call albums;
    albums.url = child.printed["api_url"] + "/albuns";
    albums.headers = {"Authorization: Bearer " + token};
    auto album = send(albums).json()["data"][0]["id"].get<std::string>();

    auto big = (orvane::testing::sandbox() / "gib.bin").string();
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data: 1 << 30 gives 1073741824 bytes that read as zeros,
        // sparse where the filesystem allows it.
        ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
        ::close(fd);
    }
    Call ask;
    ask.method = "POST";
    ask.url = child.printed["api_url"] + "/uploads/url-pre-assinada";
    ask.headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
    ask.body = json{{"album", album}, {"arquivo", "big.mp4"}, {"tipo", "video/mp4"}}.dump();
    auto address = send(ask).json()["url"].get<std::string>();

    // Measured after sign-in and the address request, so what those needed is not counted as
    // growth.
    long before = child.rss_kib();
    Call put;
    put.method = "PUT";
    put.url = address;
    put.upload_file = big;
    put.headers = {"Content-Type: video/mp4"};
    put.timeout_seconds = 600;
    auto r = send(put);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    // The peak also shows buffers that were freed before the upload's answer. The limit of 32 *
    // 1024 KiB is 32 MiB, one thirty-second of the body.
    long peak = child.peak_kib();
    EXPECT_LT(peak - before, 32 * 1024)
        << "rss before " << before << " KiB, peak " << peak << " KiB";
    std::filesystem::remove(big);
}

}  // namespace
}  // namespace orvane::service::testing
