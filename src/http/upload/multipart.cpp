// A large file to storage in numbered parts, each streamed from the file at its offset (nothing
// of a part is held in memory; a retried part is read again from the file).
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "http/retry.hpp"
#include "http/upload/upload.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/file_handles.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"

namespace orvane::transport {
namespace {

// The same tag as in the request code, so the log lines of both halves of an upload can be
// filtered together.
constexpr std::string_view kMultipartLog = "app::http::upload::multipart";
constexpr double kMiB = 1'048'576.0;

// What is compared before and after the transfer to notice a changed file. The time catches a
// rewrite that leaves the size as it was.
struct FileState {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileState&) const = default;
};

std::optional<FileState> state_of(const struct stat& st) {
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2,000,000,005.
    return FileState{static_cast<std::uint64_t>(st.st_size),
                     st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

std::string changed_text(std::uint64_t read, std::uint64_t expected) {
    return fmt::format(
        "Arquivo alterado durante o upload multipart: {} bytes lidos de {} esperados", read,
        expected);
}

// The list as the completion sends it: sorted by part number, one record per number, and checked.
std::expected<void, std::string> check_parts(std::vector<CompletedPart>& parts,
                                             std::int32_t expected) {
    // The stable sort keeps records of one number in the order they were added, so the erase below
    // keeps the first of them.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a.part_number < b.part_number; });
    parts.erase(
        std::unique(parts.begin(), parts.end(),
                    [](const auto& a, const auto& b) { return a.part_number == b.part_number; }),
        parts.end());
    const auto count = static_cast<std::int64_t>(parts.size());
    if (count != expected) {
        log::warn(
            kMultipartLog,
            fmt::format("[HTTP] - número de partes após remoção de duplicatas: {} (esperado {})",
                        count, expected));
        if (!parts.empty())
            log::warn(kMultipartLog,
                      fmt::format("[HTTP] - PartNumbers encontrados: {} até {}",
                                  parts.front().part_number, parts.back().part_number));
        return std::unexpected(fmt::format(
            "Número incorreto de partes: esperado {}, encontrado {} após remoção de duplicatas",
            expected, count));
    }
    // The right count does not prove the right numbers: 1, 2, 4 has three records, but position 2
    // holds 4 where 3 is expected. Positions in the message count from 0, part numbers from 1.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].part_number != static_cast<std::int32_t>(i + 1))
            return std::unexpected(
                fmt::format("Parte incorreta na posição {}: esperado PartNumber {}, encontrado {}",
                            i, i + 1, parts[i].part_number));
        if (parts[i].e_tag.empty())
            return std::unexpected(fmt::format("ETag vazio para parte {}", parts[i].part_number));
    }
    return {};
}

}  // namespace

PartPlan plan_parts(std::uint64_t file_size) {
    // A fifteenth of the file, held between 10 MiB and 50 MiB. 100 MiB gives 10 parts of 10 MiB; 1
    // GiB is capped at 50 MiB and gives 21 parts, the last one shorter. Between the limits the
    // division rounds down, so 200,000,000 bytes give parts of 13,333,333 and a sixteenth part of
    // 5 bytes. An empty file has 0 parts.
    const std::uint64_t part =
        std::min<std::uint64_t>(std::max<std::uint64_t>(file_size / 15, 10'485'760), 52'428'800);
    return PartPlan{part, static_cast<std::int32_t>(file_size / part + (file_size % part ? 1 : 0))};
}

// Measures the file, starts the upload at the service, sends the parts one after another, checks
// that the file stayed the same and only then completes. Returns the storage key. The reporter is
// held by reference and must outlive the task; the other arguments live in the coroutine's own
// frame.
rt::Task<std::expected<std::string, std::string>> upload_multipart(
    http::SignIn sign_in,
    UploadProgressReporter& reporter, std::string target_id, std::string target_type,
    std::string file_path, std::string content_type, std::string storage_name,
    std::string original_name) {
    std::error_code ec;
    // An error while looking, such as a directory that may not be searched, is also reported as
    // not found.
    if (!std::filesystem::exists(file_path, ec) || ec)
        co_return std::unexpected(fmt::format("Arquivo não encontrado: {}", file_path));
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0)
        co_return std::unexpected(fmt::format("Erro ao ler metadados: {}", os_error_text(errno)));
    // Part sizes, offsets and the final comparison all rest on this one measurement.
    const FileState initial = *state_of(st);
    const std::uint64_t size = initial.size;
    const double size_mb = static_cast<double>(size) / kMiB;
    log::info(kMultipartLog,
              fmt::format("[HTTP] - iniciando multipart upload: {} (original: {}) ({} bytes)",
                          storage_name, original_name, size));

    auto init = co_await multipart_init(sign_in, target_id, target_type, original_name, content_type);
    if (!init) co_return std::unexpected(std::move(init.error()));
    const std::string upload_id = init->upload_id;
    const std::string key = init->key;

    const PartPlan plan = plan_parts(size);
    log::trace(kMultipartLog, "[HTTP] - abrindo file descriptor para multipart upload",
               {{"file_name", storage_name}});
    // The permit is taken before the file is opened and released after it is closed, so it covers
    // the whole time the descriptor is in use.
    auto permit = co_await acquire_fd_permit();
    auto file = co_await open_file_with_retry(file_path, std::string("multipart upload"));
    if (!file) co_return std::unexpected(std::move(file.error()));
    const double part_mb = static_cast<double>(plan.part_size) / kMiB;
    log::info(kMultipartLog,
              fmt::format("[HTTP] - multipart: {} partes de {:.2f} MB cada (arquivo: {:.2f} MB)",
                          plan.parts, part_mb, size_mb),
              {{"file_size_mb", size_mb}, {"chunk_size_mb", part_mb}, {"num_parts", plan.parts}});

    std::vector<CompletedPart> parts;
    std::uint64_t done = 0;
    std::int32_t number = 1;
    std::optional<std::string> changed;
    // done is the offset of the next part and moves only after a part was accepted; number runs
    // beside it from 1.
    while (done < size) {
        const std::uint64_t want = std::min<std::uint64_t>(plan.part_size, size - done);
        const int fd = file->fd();
        // A file cut short since it was measured no longer holds its parts.
        struct stat part_st {};
        if (::fstat(fd, &part_st) != 0)
            co_return std::unexpected(fmt::format(
                "Erro ao ler arquivo durante multipart upload: {}", os_error_text(errno)));
        const auto now_size = static_cast<std::uint64_t>(part_st.st_size);
        // Only shrinking matters here; growth is caught after the loop. With done at 20,971,520,
        // want at 10,485,760 and a size of 25,000,000, got is 4,028,480 and the text reports
        // 25,000,000 bytes read. A size below done gives 0, since the unsigned difference would
        // wrap.
        if (now_size < done + want) {
            const std::uint64_t got = now_size > done ? now_size - done : 0;
            log::warn(kMultipartLog,
                      fmt::format("[HTTP] - AVISO: arquivo não foi lido completamente! {} bytes "
                                  "lidos de {} bytes totais (faltam {} bytes)",
                                  done + got, size, size - done - got));
            changed = changed_text(done + got, size);
            break;
        }
        // Each part gets a new issue record. Copies of the source share it, so what the reader
        // notes deep inside the HTTP client is visible here.
        PartSource source{fd, done, want, std::make_shared<PartReadIssue>()};
        const auto started = rt::app_clock().now();
        const std::string operation = fmt::format("upload_part_{}", number);
        // Each run calls upload_part again, which asks for a new signed address and reads the part
        // from its start.
        auto attempt = [&] { return upload_part(sign_in, upload_id, key, number, source); };
        auto etag = co_await http::send_with_retry(operation, 3, attempt);
        // The issue record is tested before the general error, because the error of the request
        // need not say that the file was the cause.
        if (!etag && source.issue->read_error)
            co_return std::unexpected(fmt::format("Erro ao ler arquivo durante multipart upload: {}",
                                                  *source.issue->read_error));
        // Unlike a refused part, a cut file leaves the loop, so the file is closed before the
        // abort request goes out.
        if (!etag && source.issue->cut_at) {
            // The file ended inside this part while it was sent.
            const std::uint64_t read = *source.issue->cut_at;
            log::warn(kMultipartLog,
                      fmt::format("[HTTP] - AVISO: arquivo não foi lido completamente! {} bytes "
                                  "lidos de {} bytes totais (faltam {} bytes)",
                                  read, size, size - read));
            changed = changed_text(read, size);
            break;
        }
        if (!etag) {
            // The text is kept aside so that the abort below cannot replace it: its result is
            // ignored and the caller sees why the part failed.
            const std::string e = std::move(etag.error());
            // The classification picks only the log level; both kinds end the upload.
            if (is_expected_error(e))
                log::warn(kMultipartLog,
                          fmt::format("[HTTP] - Falha definitiva na parte {} (transitória): {}",
                                      number, e));
            else
                log::error(kMultipartLog,
                           fmt::format("[HTTP] - Falha definitiva na parte {}: {}", number, e));
            log::trace(kMultipartLog,
                       "[HTTP] - file descriptor será fechado (erro ao fazer upload da parte)",
                       {{"file_name", storage_name}});
            (void)co_await multipart_abort(sign_in, upload_id, key);
            co_return std::unexpected(e);
        }
        const auto now = rt::app_clock().now();
        // The guard gives 0 when the clock shows no progress, and the speed then stays 0 as well,
        // with no division by zero.
        const double secs =
            now > started ? std::chrono::duration<double>(now - started).count() : 0.0;
        const double mb = static_cast<double>(want) / kMiB;
        const double speed = secs > 0 ? mb / secs : 0.0;
        log::info(kMultipartLog,
                  fmt::format("[HTTP] - parte {} enviada ({:.2f} MB em {:.2f}s - {:.2f} MB/s)",
                              number, mb, secs, speed),
                  {{"part", number},
                   {"size_mb", fmt::format("{:.2f}", mb)},
                   {"duration_s", fmt::format("{:.2f}", secs)},
                   {"speed_mbps", fmt::format("{:.2f}", speed)}});
        // The one tag is passed twice because the completion body sends it under both ETag and
        // etag.
        parts.push_back(CompletedPart{number, "0", *etag, *etag});
        done += want;
        // 10,485,760 of 104,857,600 bytes report 10. The last part would give 100 but is held at
        // 99, since the object does not exist until the completion succeeds.
        const double pct = static_cast<double>(done) / static_cast<double>(size) * 100.0;
        report_upload_progress(reporter,
                               std::min<std::uint32_t>(static_cast<std::uint32_t>(pct), 99));
        ++number;
    }
    if (!changed) {
        log::debug(kMultipartLog,
                   fmt::format("[HTTP] - todos os bytes foram lidos ({} >= {})", done, size));
        // Bytes appended or rewritten while the parts were read make the stored object differ.
        struct stat now_st {};
        // The first state came from the path before opening, this one from the open descriptor, so
        // a file replaced in between is noticed too if its size or time differs. A failed fstat
        // counts as changed, and the text then falls back to the first size.
        if (::fstat(file->fd(), &now_st) != 0 || !(*state_of(now_st) == initial))
            changed = changed_text(done, ::fstat(file->fd(), &now_st) == 0
                                             ? static_cast<std::uint64_t>(now_st.st_size)
                                             : size);
    }
    log::trace(kMultipartLog, "[HTTP] - file descriptor será fechado (todas as partes lidas)",
               {{"file_name", storage_name}});
    // The descriptor must stay open until the check above. Closing here frees it, and then the
    // permit, before the remaining requests wait on the network.
    file->close();
    permit.release();
    if (changed) {
        log::warn(kMultipartLog, fmt::format("[HTTP] - {}", *changed));
        (void)co_await multipart_abort(sign_in, upload_id, key);
        co_return std::unexpected(*changed);
    }

    // check_parts also sorts the list in place, and the completion sends it in that order.
    if (auto checked = check_parts(parts, plan.parts); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto completed = co_await multipart_complete(sign_in, std::move(parts), upload_id, key);
    if (!completed) {
        log::error(
            kMultipartLog,
            fmt::format("[HTTP] - erro ao finalizar multipart: {}. Abortando.", completed.error()));
        (void)co_await multipart_abort(sign_in, upload_id, key);
        co_return std::unexpected(std::move(completed.error()));
    }
    // The only place that reports 100, after the service confirmed the completion.
    report_upload_progress(reporter, 100);
    log::info(kMultipartLog, fmt::format("[HTTP] - multipart upload concluído: {}", storage_name));
    co_return key;
}

}  // namespace orvane::transport
