/*
 * Hashes files with SHA-1 and hands each digest to the store hooks. ChecksumActor::send posts a
 * request to the actor's strand, where a single drain passes the queued requests one by one to
 * handle_checksum_request. That coroutine calls compute_file_checksum, which checks the file,
 * waits for an open-file permit and streams the content through sha1_of_fd, and then runs the
 * hooks and logs the outcome. File reads and hooks go through run_blocking, so the strand stays
 * free to accept new requests meanwhile. The queue and the draining flag belong to the strand,
 * while the open flag is atomic because send and close touch it from outside.
 */
#include "actors/monitoring/checksum.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/file_handles.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"

namespace orvane::monitoring {

namespace {

constexpr std::string_view kChecksumLog = "app::actors::monitoring::checksum_actor";
constexpr std::string_view kChecksumTarget = "monitoring.checksum";

// Frees the context on every return path, including the early error returns of sha1_of_fd.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Writes two digits per byte, high nibble first: 0xAF becomes "af", and the 20 bytes of a SHA-1
// become 40 digits.
std::string hex(const unsigned char* digest, unsigned int len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    return out;
}

// Ends the digest, so the context needs a fresh init before it can hash anything else. The caller
// keeps ownership of it.
std::expected<std::string, std::string> finish(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &len) != 1)
        return std::unexpected(std::string("falha do SHA-1 (OpenSSL)"));
    return hex(digest, len);
}

// Missing is kept apart from Failed because a vanished file is an ordinary outcome that ends as an
// empty optional, while Failed becomes an error text.
enum class Stat { Ok, Missing, Failed };

}  // namespace

// A failed finish comes back as an empty string. Empty input still gives a full 40-digit digest,
// so an empty result is not the hash of empty data.
std::string sha1_hex(std::string_view data) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    return finish(ctx.get()).value_or(std::string());
}

// The descriptor stays open and belongs to the caller. `piece` must be above 0: an empty buffer
// makes the first read answer 0, which looks like the end of the file and gives the digest of no
// data.
std::expected<std::string, std::string> sha1_of_fd(int fd, std::size_t piece) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        return std::unexpected(std::string("falha do SHA-1 (OpenSSL)"));
    std::vector<unsigned char> buffer(piece, 0);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so repeating it loses and
            // duplicates nothing.
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    return finish(ctx.get());
}

rt::Task<std::expected<std::optional<FileChecksum>, std::string>> compute_file_checksum(
    std::string path) {
    struct Meta {
        Stat state;
        std::string error;
        std::uint64_t size;
    };
    // The lambda may capture `path` by reference because the parameter lives in this coroutine's
    // frame, which outlasts the awaited job.
    Meta meta = co_await rt::run_blocking([&path]() -> Meta {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // Copied at once, since later library calls, formatting included, may overwrite errno.
            const int e = errno;
            // The existence test: any failure to find the file counts as "gone".
            if (e == ENOENT || e == ENOTDIR) return {Stat::Missing, {}, 0};
            return {Stat::Failed, fmt::format("Erro ao ler metadados: {}", os_error_text(e)), 0};
        }
        // stat follows links, so a link to a regular file passes here, while a folder, FIFO or
        // device is refused before anything is opened.
        if (!S_ISREG(st.st_mode)) {
            return {Stat::Failed,
                    fmt::format("Erro ao ler metadados: {} não é um arquivo regular", path), 0};
        }
        return {Stat::Ok, {}, static_cast<std::uint64_t>(st.st_size)};
    });
    // An empty optional inside a successful result means "gone"; handle_checksum_request tells it
    // apart from an error by testing both layers.
    if (meta.state == Stat::Missing) co_return std::optional<FileChecksum>{};
    if (meta.state == Stat::Failed) co_return std::unexpected(std::move(meta.error));

    const auto started = rt::app_clock().now();
    // Awaited here rather than inside the job, so waiting for a permit suspends the coroutine
    // instead of occupying a blocking thread.
    auto permit = co_await acquire_fd_permit();
    auto digest = co_await rt::run_blocking([&path]() -> std::expected<std::string, std::string> {
        // A file swapped for a FIFO or a link after the check above cannot hang us or lead away.
        auto opened = open_read_only(path);
        if (!opened)
            return std::unexpected(
                opened.error() == kNotRegularFile
                    ? fmt::format("Erro ao abrir arquivo para checksum: {}", not_regular_file_text(path))
                    : fmt::format("Erro ao abrir arquivo para checksum: {}", os_error_text(opened.error())));
        const int fd = opened->fd();
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        auto sum = sha1_of_fd(fd);
        if (!sum)
            return std::unexpected(
                fmt::format("Erro ao ler arquivo durante cálculo de checksum: {}", sum.error()));
        return sum;
    });
    // Given back before the digest is looked at, so both outcomes release it and the store hooks
    // run without holding a permit.
    permit.release();
    if (!digest) co_return std::unexpected(std::move(digest.error()));
    // The size is the one stat reported before the wait, not a count of the bytes hashed.
    co_return FileChecksum{std::move(*digest), meta.size, started};
}

// `store` is held by reference across suspensions, so it must outlive the task; drain ensures this
// by keeping its State alive.
rt::Task<void> handle_checksum_request(ChecksumMessage request, const ChecksumStore& store) {
    auto& clock = rt::app_clock();
    auto result = co_await compute_file_checksum(request.file_path);

    // Collects the text of either a failed computation or a failed save, so both end in the same
    // logging below.
    std::string error;
    if (result && !*result) {
        log::warn(kChecksumLog,
                  "[Checksum] Arquivo não encontrado (foi deletado durante processamento)",
                  {{"target", kChecksumTarget},
                   {"target_id", request.target_id},
                   {"file_id", request.file_id},
                   {"file_path", request.file_path}});
        co_return;
    }
    if (!result) {
        error = std::move(result.error());
    } else {
        const FileChecksum sum = **result;
        // Either hook may be empty and is then skipped. A failure here leaves `error` untouched
        // and the request goes on to save_checksum.
        if (store.save_dedupe) {
            auto saved = co_await rt::run_blocking(
                [&] { return store.save_dedupe(sum.checksum, sum.size); });
            if (!saved) {
                log::warn(kChecksumLog, "[Checksum] Erro ao salvar em files_dedupe",
                          {{"target", kChecksumTarget},
                           {"target_id", request.target_id},
                           {"file_id", request.file_id},
                           {"error", saved.error()}});
            }
        }
        // A default-constructed expected<void> holds success, so without a save_checksum hook the
        // request ends as persisted.
        std::expected<void, std::string> persisted;
        if (store.save_checksum) {
            persisted = co_await rt::run_blocking(
                [&] { return store.save_checksum(request, sum.checksum); });
        }
        if (persisted) {
            // The elapsed time runs from before the permit wait, so it covers that wait, the
            // hashing and both hooks.
            log::debug(kChecksumLog, "[Checksum] Checksum calculado e persistido",
                       {{"target", kChecksumTarget},
                        {"target_id", request.target_id},
                        {"file_id", request.file_id},
                        {"file_size", sum.size},
                        {"checksum", sum.checksum},
                        {"elapsed_ms", static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               clock.now() - sum.started)
                                               .count())}});
            co_return;
        }
        error = std::move(persisted.error());
    }
    std::vector<log::Field> fields{{"target", kChecksumTarget},
                                   {"target_id", request.target_id},
                                   {"file_id", request.file_id},
                                   {"file_path", request.file_path},
                                   {"error", error}};
    // Decides only the log level; in either case the request ends here and is not queued again.
    if (is_expected_error(error)) {
        log::warn(
            kChecksumLog,
            fmt::format(
                "[Checksum] Aviso ao processar checksum (arquivo não encontrado ou transiente): {}",
                error),
            std::move(fields));
    } else {
        log::error(kChecksumLog, fmt::format("[Checksum] Erro ao processar checksum: {}", error),
                   std::move(fields));
    }
}

}  // namespace orvane::monitoring

namespace orvane::monitoring {

// Shared between the actor, the posted handlers and the running drain, so queued work can outlive
// the ChecksumActor object.
struct ChecksumActor::State : std::enable_shared_from_this<State> {
    State(rt::asio::any_io_executor ex, ChecksumStore s)
        : strand(rt::asio::make_strand(ex)), store(std::move(s)) {}
    rt::asio::strand<rt::asio::any_io_executor> strand;
    ChecksumStore store;
    std::deque<ChecksumMessage> queue;  // touched on the strand only
    // True from the moment a drain is spawned until it finds the queue empty; it keeps a second
    // drain from handling requests in parallel.
    bool draining = false;
    std::atomic<bool> open{true};

    // Runs on the strand; the strand's other handlers may interleave only at its suspensions,
    // and they merely append to the queue.
    rt::Task<void> drain() {
        auto self = shared_from_this();
        // Tested again after each request, so messages appended while one was being handled are
        // picked up by this same drain.
        while (!queue.empty()) {
            ChecksumMessage next = std::move(queue.front());
            queue.pop_front();
            co_await handle_checksum_request(std::move(next), store);
        }
        // There is no suspension between the empty test and this line, so no handler can append a
        // message in between and leave it without a drain.
        draining = false;
    }
};

ChecksumActor::ChecksumActor(rt::asio::any_io_executor ex, ChecksumStore store)
    : state_(std::make_shared<State>(std::move(ex), std::move(store))) {}

bool ChecksumActor::send(ChecksumMessage request) {
    // A send that passes this test while close runs is still queued. True means accepted, not
    // handled.
    if (!state_->open.load(std::memory_order_acquire)) return false;
    auto state = state_;
    // The handler's captures are const, so the message is boxed to let it be moved into the queue
    // through the pointer.
    auto boxed = std::make_shared<ChecksumMessage>(std::move(request));
    rt::asio::post(state->strand, [state, boxed] {
        state->queue.push_back(std::move(*boxed));
        if (state->draining) return;
        // Set before the spawn, so the next posted handler sees a drain in place and just appends.
        state->draining = true;
        // A member coroutine, not a capturing lambda: the frame keeps `self` alive.
        rt::spawn(state->strand, state->drain(), "monitoring.checksum");
    });
    return true;
}

void ChecksumActor::close() {
    // Changes the flag alone; the queue is left as it is and a running drain carries on through
    // it.
    state_->open.store(false, std::memory_order_release);
}

}  // namespace orvane::monitoring
