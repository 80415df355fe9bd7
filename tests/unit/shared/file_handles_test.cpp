/*
 * Exercises the opening of local files for upload, with its retries, and the shared limit on open
 * file descriptors. In most retry tests an opener fails with scripted errnos before it opens a
 * real file, while a manual clock records the waits and a log capture records the events. The
 * refusal test uses real file system objects. The permit test runs 129 coroutines on one worker
 * thread against 128 permits and posts its changes to the shared list to that thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "shared/async/clock.hpp"
#include "shared/file_handles.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/eventually.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Fails with the given errnos in turn, then opens the real file.
FileOpener scripted_opener(std::vector<int> failures, std::atomic<int>& calls) {
    // The failure to use is picked by `calls`, which also counts the successful call. The counter
    // is held by reference and has to outlive the opener.
    return [failures = std::move(failures), &calls](const std::filesystem::path& p) -> std::expected<File, int> {
        int n = calls++;
        if (n < static_cast<int>(failures.size())) return std::unexpected(failures[static_cast<size_t>(n)]);
        return open_read_only(p);
    };
}

class OpenRetry : public ::testing::Test {
protected:
    rt::Runtime runtime{1, 1};
    // Must be declared before `scoped`: members are destroyed in reverse, so `scoped` goes before
    // the clock it was built from.
    rt::ManualClock clock;
    rt::ScopedClock scoped{clock};
    testing::LogCapture logs;
    std::filesystem::path file = testing::write_file("a.jpg", "data");

    std::expected<File, std::string> open(std::string context, FileOpener opener) {
        // Blocks the test thread until the coroutine has finished, so the call count, logs and
        // sleeps can be checked right after the call.
        return rt::block_on(runtime.executor(), open_file_with_retry(file, std::move(context), std::move(opener)));
    }
};

TEST_F(OpenRetry, OpensAtOnceWithoutLogging) {
    std::atomic<int> calls = 0;
    auto f = open("streaming direto pro S3", scripted_opener({}, calls));
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->is_open());
    EXPECT_TRUE(logs.events().empty());
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(OpenRetry, TransientTwiceThenSuccessLogsAttemptTwo) {
    // The second transient failure still waits, the third attempt succeeds: attempt 3 is logged.
    // With one failure the success is attempt 2.
    std::atomic<int> calls = 0;
    auto f = open("multipart upload", scripted_opener({EACCES}, calls));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(calls.load(), 2);
    auto infos = logs.with_message("[IO] arquivo abriu depois de nova tentativa de acesso local");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].level, log::Level::Info);
    // `std::get` throws if the field holds another type, so this also fixes the logged type.
    EXPECT_EQ(std::get<std::int64_t>(infos[0].field("attempt")->value), 2);
    EXPECT_EQ(log::value_text(infos[0].field("context")->value), "multipart upload");
    auto warns = logs.with_message("[IO] acesso local ao arquivo falhou, vai esperar e tentar de novo");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(warns[0].field("os_error")->value), EACCES);
    EXPECT_EQ(std::get<std::int64_t>(warns[0].field("delay_ms")->value), 500);
    EXPECT_EQ(std::get<std::int64_t>(warns[0].field("max_attempts")->value), 3);
    EXPECT_EQ(clock.sleeps(), (std::vector<rt::Clock::Duration>{500ms}));

    // Without this reset the counter would start at 2, past both scripted failures, and the file
    // would open at once.
    calls = 0;
    clock.clear_sleeps();
    logs.clear();
    ASSERT_TRUE(open("multipart upload", scripted_opener({EACCES, EPERM}, calls)).has_value());
    EXPECT_EQ(clock.sleeps(), (std::vector<rt::Clock::Duration>{500ms, 2000ms}));
    auto later = logs.with_message("[IO] arquivo abriu depois de nova tentativa de acesso local");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(later[0].field("attempt")->value), 3);
}

TEST_F(OpenRetry, NotFoundFailsAtOnce) {
    std::atomic<int> calls = 0;
    auto f = open("streaming direto pro S3", scripted_opener({ENOENT}, calls));
    ASSERT_FALSE(f.has_value());
    // A permanent error keeps its plain text, without the `Failed after 3 retries` wrapping.
    EXPECT_EQ(f.error(), "Erro ao abrir arquivo para streaming direto pro S3: No such file or directory (os error 2)");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(logs.events().empty());
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(OpenRetry, BusyTextFileIsNotTransient) {
    std::atomic<int> calls = 0;
    auto f = open("multipart upload", scripted_opener({ETXTBSY}, calls));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(OpenRetry, ThreeTransientFailuresGiveUpAfterAllWaits) {
    std::atomic<int> calls = 0;
    // Just three failures are scripted, so a fourth attempt would open the file; the error proves
    // that there is none. The third failure is still followed by its 5000 ms wait, which brings
    // the total to 7500 ms.
    auto f = open("multipart upload", scripted_opener({EACCES, EACCES, EACCES}, calls));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(),
              "Failed after 3 retries (multipart upload): Erro ao abrir arquivo para multipart upload: "
              "Permission denied (os error 13)");
    EXPECT_EQ(clock.sleeps(), (std::vector<rt::Clock::Duration>{500ms, 2000ms, 5000ms}));
    EXPECT_EQ(logs.with_message("[IO] acesso local ao arquivo falhou, vai esperar e tentar de novo").size(), 3u);
}

TEST_F(OpenRetry, RealMissingFile) {
    // No opener is passed, so the default one meets the real file system.
    auto f = rt::block_on(runtime.executor(),
                          open_file_with_retry(testing::sandbox() / "missing.mov", "streaming direto pro S3"));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), "Erro ao abrir arquivo para streaming direto pro S3: No such file or directory (os error 2)");
}

// Anything but a regular file is refused at once, without blocking (a FIFO has no writer here)
// and without following a final link out of the folder.
TEST_F(OpenRetry, OnlyARegularFileOpensAndTheOthersFailAtOnceNamingThePath) {
    const auto dir = testing::make_dir("fila");
    const auto fifo = dir / "pipe.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto outside = testing::write_file("fora/segredo.jpg", "secret");
    const auto link = dir / "link.jpg";
    // The target is an ordinary regular file, so the refusal is owed to the link itself.
    std::filesystem::create_symlink(outside, link);
    const auto sub = testing::make_dir("fila/sub.jpg");

    auto regular = open_read_only(file);
    ASSERT_TRUE(regular.has_value());
    char byte = 0;
    EXPECT_EQ(::read(regular->fd(), &byte, 1), 1);
    EXPECT_EQ(::fcntl(regular->fd(), F_GETFL) & O_NONBLOCK, 0);  // reads block as usual

    for (const auto& p : {fifo, link, sub}) {
        SCOPED_TRACE(p.string());
        auto opened = open_read_only(p);
        ASSERT_FALSE(opened.has_value());
        // `kNotRegularFile` travels in the same int as an errno, and the retry function turns it
        // into a text with the path instead of an OS error.
        EXPECT_EQ(opened.error(), kNotRegularFile);
        auto f = rt::block_on(runtime.executor(), open_file_with_retry(p, "streaming direto pro S3"));
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error(), "Erro ao abrir arquivo para streaming direto pro S3: " + p.string() +
                                 " não é um arquivo regular");
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST(FdPermits, HolderCountNeverExceeds128AndThreadStaysFree) {
    rt::Runtime runtime(1, 1);
    auto ex = runtime.executor();
    std::atomic<int> holders = 0, max_holders = 0, acquired = 0, heartbeats = 0;
    std::vector<rt::AsyncSemaphore::Permit> held;  // touched only on the one worker thread
    std::promise<void> all_waiting, done;

    rt::spawn(ex, [&]() -> rt::Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Beats only while the worker is free; a blocking wait for a permit would stop it. The
        // loop ends by itself once the 129th permit is acquired.
        while (acquired < 129) {
            ++heartbeats;
            t.expires_after(1ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }, "heartbeat");

    for (int i = 0; i < 129; ++i) {
        rt::spawn(ex, [&]() -> rt::Task<void> {
            auto permit = co_await acquire_fd_permit();
            int now = ++holders;
            int prev = max_holders.load();
            // Raises the maximum to `now`; a failed exchange reloads `prev`, and the loop ends
            // once the stored value is at least as high.
            while (now > prev && !max_holders.compare_exchange_weak(prev, now)) {}
            held.push_back(std::move(permit));
            // A promise can be set only once, hence the test for exactly 128 and not for at least
            // 128.
            if (++acquired == 128) all_waiting.set_value();
            if (acquired == 129) done.set_value();
        }, "holder");
    }
    all_waiting.get_future().wait();
    // Let the loop run a while: the 129th must stay parked, the heartbeat must keep beating.
    int beats_before = heartbeats.load();
    EXPECT_TRUE(orvane::testing::eventually([&] { return heartbeats.load() >= beats_before + 20; }));
    EXPECT_EQ(acquired.load(), 128);
    EXPECT_EQ(fd_semaphore().waiting(), 1u);

    asio::post(ex, [&] {
        // The count drops before the permit is released. In the other order the resumed holder
        // could count itself as the 129th and push the maximum over 128.
        --holders;
        held.erase(held.begin());
    });
    done.get_future().wait();
    EXPECT_EQ(max_holders.load(), 128);
    std::promise<void> cleared;
    // Runs on the worker because `held` belongs to that thread; the wait below makes sure the
    // permits are back before the semaphore is read.
    asio::post(ex, [&] {
        held.clear();
        cleared.set_value();
    });
    cleared.get_future().wait();
    EXPECT_EQ(fd_semaphore().available(), kFdPermits);
}

}  // namespace
}  // namespace orvane
