/*
 * Checks file checksums at each level: hashing a stream, hashing a file by path, handling one
 * request, and the actor that takes requests in order. Results are compared with the system's
 * sha1sum or with known digests of short inputs. Handling a request hashes the file and then calls
 * two store functions, first for the dedupe record and then for the file's own checksum, which the
 * tests replace with recorders that can fail on demand. A path that cannot be hashed must yield a
 * log line and leave the next request unharmed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "actors/monitoring/checksum.hpp"
#include "shared/file_handles.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/unprivileged.hpp"
#include "support/eventually.hpp"

namespace orvane::monitoring {
namespace {
namespace fs = std::filesystem;

// The path goes to the shell in single quotes, so it may hold spaces but no single quote. If the
// command cannot start or prints nothing, the result is empty and the comparison fails.
std::string reference_sha1(const fs::path& p) {
    std::string cmd = "sha1sum '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {};
    char buf[128] = {};
    std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
    ::pclose(f);
    // sha1sum prints the 40 hex digits first, then the file name.
    return out.substr(0, 40);
}

fs::path patterned_file(const std::string& name, std::size_t size) {
    std::string data(size, '\0');
    // 131 alone would repeat every 256 bytes; adding i / 7 stretches that to 1792, which is not a
    // power of two. Blocks a power of two apart therefore differ, and a piece that is repeated or
    // out of place changes the digest. Bytes 0, 1, 2 and 7 are 0, 131, 6 and 150.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return testing::write_file(name, data);
}

class ChecksumTest : public ::testing::Test {
  protected:
    // Blocks the test thread until the coroutine is done, so the tests can check its result in
    // plain sequential code.
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime.executor(), std::move(task));
    }
    rt::Runtime runtime{1, 2};
};

TEST_F(ChecksumTest, MatchesSha1sumAtPieceBoundaries) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    // No data, a single byte, exactly one piece, one byte into a second piece, and three pieces
    // with the last one a byte short.
    const Case cases[] = {{"empty.jpg", 0},
                          {"one.jpg", 1},
                          {"mib.jpg", kChecksumPiece},
                          {"mib1.jpg", kChecksumPiece + 1},
                          {"three.mp4", 3 * kChecksumPiece - 1}};
    for (const auto& c : cases) {
        auto path = patterned_file(c.name, c.size);
        auto got = run(compute_file_checksum(path.string()));
        ASSERT_TRUE(got.has_value()) << got.error();
        // The outer value says that no error occurred, the inner one that the file was there.
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->checksum, reference_sha1(path)) << c.name;
        EXPECT_EQ((*got)->size, c.size);
    }
    // Pins the hash to the well-known SHA-1 of empty input, independent of the sha1sum program.
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// A read that returns less than was asked for is not the end of the data; only a read of zero
// bytes is. Hashing that stopped at the first short read would cover just the start of the text.
TEST_F(ChecksumTest, ShortReadsDoNotEndTheStream) {
    // A pipe hands the data over in the writer's small chunks.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string data;
    for (int i = 0; i < 5000; ++i) data += "chunk-" + std::to_string(i) + ";";
    std::thread writer([&] {
        // The text is 53890 bytes long, so this makes 69 writes of 777 bytes and a last one of
        // 277. Closing the write end afterwards is what gives the reader its end of file; without
        // it the hash would wait forever.
        for (std::size_t off = 0; off < data.size(); off += 777) {
            auto n = std::min<std::size_t>(777, data.size() - off);
            [[maybe_unused]] auto w = ::write(fds[1], data.data() + off, n);
        }
        ::close(fds[1]);
    });
    auto sum = sha1_of_fd(fds[0]);
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum, sha1_hex(data));
}

// A file may vanish between the request and the hashing, so this is a success with an empty inner
// value, which the request handler reports as a warning.
TEST_F(ChecksumTest, MissingFileIsNoError) {
    auto got = run(compute_file_checksum((testing::sandbox() / "gone.jpg").string()));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
}

// Opening a FIFO for reading blocks until a writer appears, and none does here. The file type must
// therefore be checked before the open, which is why the error is the one for metadata.
TEST_F(ChecksumTest, FifoIsRefusedNotOpened) {
    auto fifo = testing::sandbox() / "x.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto got = run(compute_file_checksum(fifo.string()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Erro ao ler metadados: " + fifo.string() + " não é um arquivo regular");
    // And the next file still gets its checksum.
    auto next = testing::write_file("next.jpg", "abc");
    auto ok = run(compute_file_checksum(next.string()));
    ASSERT_TRUE(ok.has_value() && ok->has_value());
    EXPECT_EQ((*ok)->checksum, "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(ChecksumTest, UnreadableFileFailsWithTheOpenText) {
    auto p = testing::write_file("locked.jpg", "abc");
    fs::permissions(p, fs::perms::none);
    // Root ignores permission bits, so under root the open would succeed without this. It comes
    // after the file is written and its mode cleared, since both steps need the original rights.
    testing::Unprivileged user;
    ASSERT_TRUE(user) << user.error();
    auto got = run(compute_file_checksum(p.string()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Erro ao abrir arquivo para checksum: Permission denied (os error 13)");
}

// Records the store calls and returns the errors set in it. The functions made by store() point
// back to this object, so it must stay in place and outlive them.
struct StoreCalls {
    std::vector<std::pair<std::string, std::uint64_t>> dedupe;
    std::vector<std::string> saved;
    std::size_t permits_free_at_dedupe = 0;
    std::optional<std::string> dedupe_error, save_error;

    ChecksumStore store() {
        ChecksumStore s;
        s.save_dedupe = [this](const std::string& sum,
                               std::uint64_t size) -> std::expected<void, std::string> {
            // Sampled inside the call, as this is the moment at which a permit still held by the
            // hashing would show.
            permits_free_at_dedupe = fd_semaphore().available();
            // Recorded before the error is returned, so a failed call counts as a call as well.
            dedupe.emplace_back(sum, size);
            if (dedupe_error) return std::unexpected(*dedupe_error);
            return {};
        };
        s.save_checksum = [this](const ChecksumMessage& m,
                                 const std::string& sum) -> std::expected<void, std::string> {
            saved.push_back(m.upload_id.value_or("-") + "=" + sum);
            if (save_error) return std::unexpected(*save_error);
            return {};
        };
        return s;
    }
};

TEST_F(ChecksumTest, RequestRecordsChecksumAfterReleasingThePermit) {
    auto p = testing::write_file("ok.jpg", "abc");
    StoreCalls calls;
    testing::LogCapture logs;
    auto store = calls.store();
    run(handle_checksum_request({"t1", p.string(), "/root", "u1", 7}, store));
    ASSERT_EQ(calls.dedupe.size(), 1u);
    EXPECT_EQ(calls.dedupe[0].first, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(calls.dedupe[0].second, 3u);
    // All permits are free, so the database work does not keep a file slot from other tasks. The
    // field starts at 0, so a call that never came could not pass.
    EXPECT_EQ(calls.permits_free_at_dedupe, kFdPermits);
    ASSERT_EQ(calls.saved.size(), 1u);
    EXPECT_EQ(calls.saved[0], "u1=a9993e364706816aba3e25717850c26c9cd0d89d");
    auto done = logs.with_message("[Checksum] Checksum calculado e persistido");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(log::value_text(done[0].field("target")->value), "monitoring.checksum");
    EXPECT_EQ(log::value_text(done[0].field("file_size")->value), "3");
    EXPECT_EQ(log::value_text(done[0].field("file_id")->value), "7");
}

// A missing file reaches neither store function. A failed dedupe record is only a warning and the
// checksum is still saved. A failed save is an error, unless its text is that of a locked
// database, which lowers it to a warning with different wording.
TEST_F(ChecksumTest, RequestOutcomesAndTheirLogLines) {
    struct Case {
        const char* name;
        bool file_exists;
        std::optional<std::string> dedupe_error, save_error;
        std::size_t dedupe_calls, save_calls;
        log::Level level;
        std::string message;
    };
    const Case cases[] = {
        {"gone",
         false,
         {},
         {},
         0,
         0,
         log::Level::Warn,
         "[Checksum] Arquivo não encontrado (foi deletado durante processamento)"},
        {"dedupe fails",
         true,
         "Erro ao inserir/atualizar files_dedupe: disk I/O error",
         {},
         1,
         1,
         log::Level::Warn,
         "[Checksum] Erro ao salvar em files_dedupe"},
        {"files update fails",
         true,
         {},
         "Erro update checksum em files: no such table: files",
         1,
         1,
         log::Level::Error,
         "[Checksum] Erro ao processar checksum: Erro update checksum em files: no such table: "
         "files"},
        {"busy database",
         true,
         {},
         "Erro update checksum em files: database is locked",
         1,
         1,
         log::Level::Warn,
         "[Checksum] Aviso ao processar checksum (arquivo não encontrado ou transiente): Erro "
         "update checksum em "
         "files: database is locked"},
    };
    for (const auto& c : cases) {
        auto p = testing::sandbox() / (std::string(c.name) + ".jpg");
        if (c.file_exists) testing::write_file(p.filename(), "abc");
        StoreCalls calls;
        calls.dedupe_error = c.dedupe_error;
        calls.save_error = c.save_error;
        auto store = calls.store();
        // Created anew for each case, so a line from an earlier case cannot count as a hit.
        testing::LogCapture logs;
        run(handle_checksum_request({"t1", p.string(), std::nullopt, std::nullopt, 3}, store));
        EXPECT_EQ(calls.dedupe.size(), c.dedupe_calls) << c.name;
        EXPECT_EQ(calls.saved.size(), c.save_calls) << c.name;
        auto hits = logs.with_message(c.message);
        ASSERT_EQ(hits.size(), 1u) << c.name;
        EXPECT_EQ(hits[0].level, c.level) << c.name;
        EXPECT_EQ(log::value_text(hits[0].field("target_id")->value), "t1");
    }
}

}  // namespace
}  // namespace orvane::monitoring

namespace orvane::monitoring {
namespace {

// The FIFO goes first on purpose: if it blocked or ended the actor, neither of the two files
// behind it would be saved.
TEST(ChecksumActorTest, RequestsFlowInOrderPastAFifo) {
    // Declared before the actor, so it is destroyed after it and the executor outlives its user.
    rt::Runtime runtime(2, 2);
    auto fifo = testing::sandbox() / "x.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto a = testing::write_file("a.jpg", "abc");
    auto b = testing::write_file("b.jpg", "");
    std::mutex mutex;
    std::vector<std::string> saved;
    std::promise<void> both;
    ChecksumStore store;
    // save_dedupe is left unset, and the checksums are expected to be saved all the same.
    store.save_checksum = [&](const ChecksumMessage& m,
                              const std::string& sum) -> std::expected<void, std::string> {
        std::lock_guard lock(mutex);
        saved.push_back(m.upload_id.value_or("") + "=" + sum);
        // Equality fulfils the promise once; a second set_value would throw.
        if (saved.size() == 2) both.set_value();
        return {};
    };
    ChecksumActor actor(runtime.executor(), store);
    testing::LogCapture logs;
    EXPECT_TRUE(actor.send({"t1", fifo.string(), "/r", "u0", 1}));
    EXPECT_TRUE(actor.send({"t1", a.string(), "/r", "u1", 2}));
    EXPECT_TRUE(actor.send({"t1", b.string(), "/r", "u2", 3}));
    // The time limit turns a stuck actor into a failed test. Once the wait succeeds, both saves
    // are in the list and it can be read without the lock.
    ASSERT_EQ(both.get_future().wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    const std::vector<std::string> want{"u1=a9993e364706816aba3e25717850c26c9cd0d89d",
                                        "u2=da39a3ee5e6b4b0d3255bfef95601890afd80709"};
    EXPECT_EQ(saved, want);
    // Requests are handled in order, so the FIFO's error was logged before the second save
    // released the wait.
    EXPECT_EQ(logs.with_message("[Checksum] Erro ao processar checksum: Erro ao ler metadados: " +
                                fifo.string() + " não é um arquivo regular")
                  .size(),
              1u);
    actor.close();
    // After close() a request is refused, and send reports that by returning false.
    EXPECT_FALSE(actor.send({"t1", a.string(), std::nullopt, std::nullopt, 2}));
}

}  // namespace
}  // namespace orvane::monitoring
