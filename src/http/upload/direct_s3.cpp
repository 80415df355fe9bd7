// One whole file to a presigned storage address: a single streamed PUT with a size-based time-out.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <variant>

#include "http/client.hpp"
#include "http/texts.hpp"
#include "http/upload/upload.hpp"
#include "shared/async/clock.hpp"
#include "shared/file_handles.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"

namespace orvane::transport {
namespace {

// Sends a file as the body of one PUT and judges from the clock, the answer and the file's own
// metadata whether it counts as uploaded. upload_direct takes the size, waits for a descriptor
// permit, opens the file and gives the client a reader that pulls bytes from a shared
// ProgressBody, while deadline_reached races the exchange. Once the race is over it reads the byte
// count from that body, closes the file and frees the permit. Only then does it sort the outcome:
// deadline, transport failure, success with an unchanged file, refused address, other status.
constexpr std::string_view kDirectS3Log = "app::http::upload::direct_s3";
// Upper limit of a single read, which also sets how finely progress is measured.
constexpr std::size_t kReadChunk = 4096;

// Ends when the program's clock has passed `deadline`: the bound that races the transfer besides
// the request's own time-out. A clock that tests move by hand is looked at every half second.
rt::Task<void> deadline_reached(std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Compares addresses: only the real clock object itself counts as real.
    const bool real = &rt::app_clock() == &rt::real_clock();
    for (;;) {
        const auto now = rt::app_clock().now();
        // Tested again after every wait, because the timer runs on real time while the deadline is
        // measured on the program's clock, and the two can differ.
        if (now >= deadline) co_return;
        auto wait = deadline - now;
        // Without this cap a 120-second deadline would sleep 120 real seconds even after the clock
        // had been moved past it.
        if (!real) wait = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(500));
        boost::asio::steady_timer timer(ex, wait);
        // When the transfer wins the race, this wait is cancelled and the coroutine ends through
        // the resulting exception.
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// The streamed request body: reads the open file in 4 KiB steps, sends exactly `total` bytes and
// reports rising percentages up to 99.
struct ProgressBody {
    File file;
    // The length announced to the server. `sent` never exceeds it, as each read is limited to what
    // remains.
    std::uint64_t total = 0;
    std::uint64_t sent = 0;
    std::uint32_t last_percent = 0;
    ProgressCallback progress;
    // Kept apart from the returned error so that upload_direct can still find the reason after the
    // client has reported its own failure.
    std::optional<std::string> changed;  // the file ended early

    std::expected<std::size_t, std::string> read(char* buf, std::size_t len) {
        const std::uint64_t remaining = total - sent;
        if (remaining == 0) return 0;  // a file that grew still sends its announced length
        // The smallest of three limits: with 10000 bytes in total and 8192 sent, a 16384-byte
        // buffer still gets a read of 1808.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({len, kReadChunk, remaining}));
        ssize_t n;
        do {
            n = ::read(file.fd(), buf, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(os_error_text(errno));
        // End of file while bytes are still owed means the file shrank, so this is an error and
        // not the end of the body.
        if (n == 0) {
            changed = fmt::format(
                "Arquivo alterado durante o upload: {} bytes lidos de {} esperados. Tentando "
                "novamente automaticamente.",
                sent, total);
            return std::unexpected(*changed);
        }
        sent += static_cast<std::uint64_t>(n);
        if (total > 0) {
            // Held at 99 because the server has not answered yet. With 10000 bytes the steps are
            // 40 after 4096, 81 after 8192, and 99 instead of 100 at the end.
            const auto pct =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(sent * 100 / total, 99));
            // Reports only a higher value, so a large file gives at most 99 calls, not one for
            // each read.
            if (pct > last_percent) {
                last_percent = pct;
                if (progress) progress(pct);
            }
        }
        return static_cast<std::size_t>(n);
    }

    // Fills the client's whole buffer from several reads, so a small photo leaves in a few
    // large sends instead of one send (and one wake-up of the receiver) per 4 KiB. A failure
    // after some bytes gives those bytes first; the next call meets the failure again.
    std::expected<std::size_t, std::string> fill(char* buf, std::size_t len) {
        std::size_t filled = 0;
        while (filled < len) {
            auto got = read(buf + filled, len - filled);
            if (!got) {
                if (filled > 0) return filled;
                return got;
            }
            // Zero means that the announced length has been reached. A 16384-byte buffer and a
            // 10000-byte file give 10000 here, and the next call gives 0.
            if (*got == 0) break;
            filled += *got;
        }
        return filled;
    }
};

// What is compared to notice an edit during the transfer. The time is in nanoseconds, so 5 s and 7
// ns become 5000000007.
struct Snapshot {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

std::expected<Snapshot, std::string> stat_path(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    return Snapshot{static_cast<std::uint64_t>(st.st_size),
                    st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Looks at the open file, not at its path, so a file put under the same name meanwhile does not
// confuse the comparison. A failed look counts as a change on the success path.
std::optional<Snapshot> stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Snapshot{static_cast<std::uint64_t>(st.st_size),
                    st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Matches by substring and case, and the first hit wins, so the order matters: "connection timed
// out" gives the time-out text, and "TLS connection reset" the connection text, not the security
// one.
std::string transport_failure_text(const std::string& t, double mb) {
    if (t.contains("timeout") || t.contains("timed out"))
        return fmt::format(
            "Tempo de conexão esgotado ao enviar arquivo ({:.2f} MB). Tentando novamente "
            "automaticamente.",
            mb);
    if (t.contains("connection") || t.contains("Connection") || t.contains("connection refused"))
        return fmt::format(
            "Erro de conexão ao enviar arquivo ({:.2f} MB). Verifique sua internet e tente "
            "novamente.",
            mb);
    if (t.contains("dns") || t.contains("DNS") || t.contains("name resolution"))
        return fmt::format(
            "Erro de conexão com o servidor ({:.2f} MB). Verifique sua internet e tente novamente.",
            mb);
    if (t.contains("certificate") || t.contains("SSL") || t.contains("TLS"))
        return fmt::format(
            "Erro de segurança na conexão ({:.2f} MB). Tentando novamente automaticamente.", mb);
    return fmt::format(
        "Erro de conexão ao enviar arquivo ({:.2f} MB). Tentando novamente automaticamente.", mb);
}

// For answers outside 200 to 299. A 403 comes here only when its body did not mark the address as
// expired or denied.
std::string status_failure_text(int status) {
    switch (status) {
        case 403:
            return "Erro de permissão no servidor. Tentando novamente automaticamente.";
        case 500:
            return "Erro temporário no servidor. Tentando novamente automaticamente.";
        case 503:
            return "Servidor temporariamente indisponível. Tentando novamente automaticamente.";
        case 504:
            return "Tempo de resposta do servidor esgotado. Tentando novamente automaticamente.";
        default:
            return fmt::format("Erro no servidor (HTTP {}). Tentando novamente automaticamente.",
                               status);
    }
}

}  // namespace

// Tested from the largest size down, so the first match decides. The limits are decimal and
// strict: 1,000,000 bytes get 120 seconds, one byte more gets 300.
std::uint64_t direct_timeout_secs(std::uint64_t size) {
    if (size > 1'000'000'000) return 36'000;
    if (size > 200'000'000) return 3'600;
    if (size > 80'000'000) return 4'800;
    if (size > 40'000'000) return 2'400;
    if (size > 20'000'000) return 1'200;
    if (size > 10'000'000) return 600;
    if (size > 1'000'000) return 300;
    return 120;
}

rt::Task<std::expected<void, std::string>> upload_direct(std::string presigned_url,
                                                         std::string file_path,
                                                         std::string content_type,
                                                         ProgressCallback progress) {
    // Messages and logs use this name in place of the full path.
    const std::string display = source_name_of(file_path).value_or("unknown");
    auto meta = stat_path(file_path);
    if (!meta)
        co_return std::unexpected(
            fmt::format("Erro ao ler metadata '{}': {}", display, meta.error()));
    const std::uint64_t size = meta->size;
    // Only for texts and logs. It divides by 1,048,576, while the time-out steps count in decimal
    // millions.
    const double mb = static_cast<double>(size) / 1'048'576.0;
    log::info(kDirectS3Log, "[HTTP] - iniciando upload S3",
              {{"file_name", display}, {"file_size_mb", mb}, {"content_type", content_type}});
    const std::uint64_t timeout = direct_timeout_secs(size);
    // Taken before the permit wait, so queueing counts against the deadline: 30 seconds of waiting
    // under a 120-second limit leave 90 for the transfer.
    const auto start = rt::app_clock().now();
    if (size > 5'000'000)
        log::info(kDirectS3Log, "[HTTP] - iniciando upload grande (pode demorar)",
                  {{"file_name", display}, {"file_size_mb", mb}, {"timeout_secs", timeout}});
    log::trace(kDirectS3Log, "[HTTP] - abrindo file descriptor para upload",
               {{"file_name", display}});

    // Obtained before the file is opened and released after it is closed, so this upload never
    // holds a descriptor without a permit.
    auto permit = co_await acquire_fd_permit();
    auto opened = co_await open_file_with_retry(file_path, std::string("streaming direto pro S3"));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The first half of the before-and-after comparison, taken before any byte is read.
    const auto before = stat_fd(opened->fd());

    // Shared because the request's reader keeps one reference while this coroutine keeps another,
    // to read the counters once the request is gone.
    auto body = std::make_shared<ProgressBody>();
    body->file = std::move(*opened);
    body->total = size;
    body->progress = std::move(progress);

    http::Request request;
    request.method = "PUT";
    request.url = std::move(presigned_url);
    request.total_timeout = std::chrono::milliseconds(timeout * 1000);
    request.headers.emplace_back("Content-Type", content_type);
    // Must equal the body's total, since the reader stops at exactly that many bytes.
    request.body_size = size;
    request.body_reader = [body](char* buf, std::size_t len) { return body->fill(buf, len); };
    using namespace boost::asio::experimental::awaitable_operators;
    std::variant<std::expected<http::Response, std::string>, std::monostate> raced;
    try {
        // The side that finishes first cancels the other; index 0 of the result is the answer,
        // index 1 the deadline.
        raced = co_await (http::upload_client().send(std::move(request)) ||
                          deadline_reached(start + std::chrono::seconds(timeout)));
    } catch (const std::exception& e) {
        // A thrown error becomes an ordinary failed send, so closing the file and releasing the
        // permit below happen on this path too.
        raced = std::expected<http::Response, std::string>(std::unexpect, e.what());
    }
    const bool timer_won = raced.index() == 1;
    // With the deadline as winner there is no answer to take out, so an empty error fills the
    // place; it is never shown, as that case returns first.
    auto sent = timer_won ? std::expected<http::Response, std::string>(std::unexpect, std::string())
                          : std::move(std::get<0>(raced));

    // The exchange has ended: the body (and the file) stay only for the checks below.
    const auto after = stat_fd(body->file.fd());
    const std::uint64_t read_bytes = body->sent;
    const auto changed = body->changed;
    // Closed here by hand because `body` would otherwise keep the descriptor open until the
    // coroutine ends, after the permit is already free.
    body->file.close();
    log::trace(kDirectS3Log, "[HTTP] - file descriptor fechado", {{"file_name", display}});
    permit.release();
    const auto now = rt::app_clock().now();
    // A clock moved back before `start` gives 0; a negative span would turn into a huge unsigned
    // number.
    const std::uint64_t elapsed =
        now < start ? 0
                    : static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(now - start).count());

    if (timer_won) {
        log::warn(kDirectS3Log,
                  fmt::format("[HTTP] - upload timeout após {} segundos (limite: {} segundos, vai avaliar retry)",
                              elapsed, timeout),
                  {{"file_name", display}, {"file_size_mb", mb}, {"timeout_secs", timeout}, {"elapsed_secs", elapsed}});
        co_return std::unexpected(fmt::format(
            "Tempo de conexão esgotado ao enviar arquivo ({:.2f} MB). Tentando novamente automaticamente.", mb));
    }
    if (!sent) {
        log::warn(kDirectS3Log, fmt::format("[HTTP] - upload falhou após {} segundos", elapsed),
                  {{"file_name", display},
                   {"file_size_mb", mb},
                   {"elapsed_secs", elapsed},
                   {"error", sent.error()}});
        // The reader's own reason comes first: an early end of file reaches this point as just
        // another failed send, and the transport text would hide it.
        if (changed) co_return std::unexpected(*changed);
        co_return std::unexpected(transport_failure_text(sent.error(), mb));
    }
    const int status = sent->status;
    if (status >= 200 && status <= 299) {
        // The bytes that went out must be the file as it was announced.
        const bool same = before && after && before->size == after->size &&
                          before->mtime_ns == after->mtime_ns && read_bytes == size;
        // A 2xx answer is still a failure if the file changed. When only its time changed, both
        // numbers in the text are equal.
        if (!same)
            co_return std::unexpected(fmt::format(
                "Arquivo alterado durante o upload: {} bytes lidos de {} esperados. Tentando "
                "novamente automaticamente.",
                read_bytes, after ? after->size : size));
        log::info(kDirectS3Log, "[HTTP] - upload S3 concluído",
                  {{"file_name", display}, {"file_size_mb", mb}, {"elapsed_secs", elapsed}});
        co_return std::expected<void, std::string>{};
    }
    if (status == 403) {
        // A body that could not be read whole counts as empty, so such a 403 falls through to the
        // general status text.
        const std::string text = sent->body_error ? std::string() : sent->body;
        if (text.contains("Request has expired") || text.contains("AccessDenied")) {
            log::warn(kDirectS3Log, "[HTTP] - URL presigned expirada (403)",
                      {{"file_name", display}, {"file_size_mb", mb}, {"elapsed_secs", elapsed}});
            // A fixed word instead of a sentence for the user, unlike the other errors returned
            // here. It covers both an expired address and a plain denial.
            co_return std::unexpected(std::string("PresignedUrlExpired"));
        }
    }
    log::warn(kDirectS3Log,
              fmt::format("[HTTP] - upload S3 retornou status não-OK (vai avaliar retry): {}",
                          http::status_text(status)),
              {{"file_name", display},
               {"file_size_mb", mb},
               {"elapsed_secs", elapsed},
               {"status", http::status_text(status)}});
    // Everything else ends here, redirects included: a 302 gives the default text with its number.
    co_return std::unexpected(status_failure_text(status));
}

}  // namespace orvane::transport
