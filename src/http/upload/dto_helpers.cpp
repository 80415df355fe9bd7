/*
 * Turns paths, names and target ids into the texts that upload requests carry, and passes transfer
 * progress to the database in shared batches. The name methods rest on one UTF-8 scan that returns
 * the start of each character, so long names are counted and cut by characters, not bytes.
 * Progress goes from report_upload_progress, which drops small steps, through a sink made by
 * progress_sink_for into a mutex-guarded table of waiting values, which a queued batch later
 * empties. persist_upload_progress bypasses that table and calls the database update directly.
 */
#include "http/upload/dto_helpers.hpp"
#include "shared/ids.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/runtime.hpp"
#include "shared/json_text.hpp"

namespace orvane::transport {
namespace {

// Byte offsets of the code points of valid UTF-8, or nothing.
std::optional<std::vector<std::size_t>> char_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx
        // is 4. A stray continuation byte such as 0x80 matches none of them and gets 0, which
        // rejects the whole text.
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        if (len == 0 || i + len > s.size()) return std::nullopt;
        std::uint32_t cp = len == 1   ? c
                           : len == 2 ? (c & 0x1F)
                           : len == 3 ? (c & 0x0F)
                                      : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by length: the smallest code point that needs that many bytes, so a lower one is
        // an overlong form. C0 80 decodes to 0, below 0x80, and is refused; C3 A9 decodes to 0xE9
        // and passes. Surrogates are refused too.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        starts.push_back(i);
        i += len;
    }
    return starts;
}

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view s, const std::vector<std::size_t>& starts,
                             std::size_t n) {
    // starts[n] is the offset of the first character left out, so the cut never splits a
    // character.
    return n >= starts.size() ? s : s.substr(0, starts[n]);
}

std::mt19937_64& thread_rng() {
    // One generator per thread, seeded on first use there, so drawing numbers needs no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

// Trailing slashes go first, so "/a/b.jpg//" gives "b.jpg". A lone "/" is kept by the loop and
// then gives an empty name.
std::string_view final_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string mime_type_for_path(std::string_view path) {
    const std::string_view name = final_component(path);
    const auto dot = name.rfind('.');
    // A dot in first place does not start an extension, so ".png" gets the general type, while
    // "a.tar.PNG" is judged by its last dot and becomes image/png.
    if (name == ".." || dot == std::string_view::npos || dot == 0)
        return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    if (!char_starts(ext)) return "application/octet-stream";
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "mp4") return "video/mp4";
    if (ext == "mov") return "video/quicktime";
    return "application/octet-stream";
}

std::string target_field_name(std::string_view target_type) {
    return target_type == "evento" ? "evento" : "album";
}

void add_target_form_field(TextForm& form, std::string_view target_id,
                           std::string_view target_type) {
    form.add(target_field_name(target_type), std::string(target_id));
}

EncodedForm encode_form(const TextForm& form) {
    // The 32 random hex digits make it very unlikely that a value contains the boundary, which
    // would end its part early.
    const std::string boundary =
        fmt::format("----orvane{:016x}{:016x}", thread_rng()(), thread_rng()());
    EncodedForm out;
    out.content_type = "multipart/form-data; boundary=" + boundary;
    for (const auto& [name, value] : form.fields) {
        out.body += "--" + boundary + "\r\n";
        out.body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        out.body += value;
        out.body += "\r\n";
    }
    out.body += "--" + boundary + "--\r\n";
    return out;
}

std::string build_upload_target_body(std::string_view target_id, std::string_view target_type,
                                     std::string_view file_name, std::string_view content_type) {
    // "album" < "arquivo" < "evento" < "tipo".
    std::string out = "{";
    auto member = [&](std::string_view key, std::string_view value) {
        // The size is 1 while only the opening brace is there, so the first member gets no comma.
        if (out.size() > 1) out += ',';
        append_json_string(out, key);
        out += ':';
        append_json_string(out, value);
    };
    // Exactly one of album and evento is written. They sort on different sides of arquivo, hence
    // the two separate tests.
    const bool event = target_type == "evento";
    if (!event) member("album", target_id);
    member("arquivo", file_name);
    if (event) member("evento", target_id);
    member("tipo", content_type);
    out += '}';
    return out;
}

std::optional<std::string> source_name_of(std::string_view path) {
    // The slash is tested before final_component, which would strip it and return the directory's
    // name.
    if (path.empty() || path.back() == '/') return std::nullopt;
    std::string_view name = final_component(path);
    if (name.empty() || name == "." || name == ".." || !char_starts(name)) return std::nullopt;
    return std::string(name);
}

std::string original_name_of(std::string_view source) {
    const auto starts = char_starts(source);
    if (!starts || starts->size() <= kMaxOriginalNameChars) return std::string(source);
    const auto dot = source.rfind('.');
    if (dot != std::string_view::npos && dot > 0) {
        const std::string_view ext = source.substr(dot);
        // The dot is a single ASCII byte, so both halves of valid text are valid too and
        // char_starts has a value for each.
        const std::size_t ext_chars = char_starts(ext)->size();
        if (ext_chars < kMaxOriginalNameChars) {
            const std::string_view stem = source.substr(0, dot);
            const auto stem_starts = char_starts(stem);
            // A name of 300 characters ending in ".jpeg" keeps 245 characters of the stem and the
            // 5 of the extension, 250 in all. An extension of 250 or more falls through to the
            // plain cut below.
            return std::string(first_chars(stem, *stem_starts, kMaxOriginalNameChars - ext_chars)) +
                   std::string(ext);
        }
    }
    return std::string(first_chars(source, *starts, kMaxOriginalNameChars));
}

std::string storage_name_for(std::string_view original_name) { return new_storage_name(original_name); }

namespace {

// The reports of every upload in flight wait here, the newest value of each, until the next
// shared write batch of their database takes them all: dozens of workers reporting every 5
// points would otherwise queue one write transaction per report behind each other. Each
// database has its own waiting values, so a report never lands in another user's database; a
// value is kept by upload and reservation, so a report of an ended transfer never takes the
// place of one of the transfer now holding the row.
using ReservedUpload = std::pair<std::string, std::string>;  // upload id, upload_started_at
struct PendingValues {
    std::map<ReservedUpload, std::uint32_t> values;
    // True from the first waiting report until the batch takes the values, so one batch at a time
    // is queued per database.
    bool write_queued = false;
};
struct PendingProgress {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, PendingValues> by_database;  // by pool generation
};

PendingProgress& pending_progress() {
    static PendingProgress p;
    return p;
}

// Runs as the callback of the queued batch. The values are swapped out under the lock and
// converted after it, so reporting threads wait only briefly.
std::vector<db::ProgressValue> take_pending_progress(std::uint64_t generation) {
    std::map<ReservedUpload, std::uint32_t> taken;
    {
        auto& p = pending_progress();
        std::lock_guard lock(p.mutex);
        auto at = p.by_database.find(generation);
        if (at != p.by_database.end()) {
            taken.swap(at->second.values);
            // Erasing the entry also clears write_queued, so the next report queues a new batch.
            p.by_database.erase(at);
        }
    }
    std::vector<db::ProgressValue> values;
    values.reserve(taken.size());
    for (auto& [upload, percent] : taken) values.push_back({upload.first, percent, upload.second});
    return values;
}

void queue_progress(const db::DbPool& pool, ReservedUpload upload, std::uint32_t percent) {
    const std::uint64_t generation = pool.generation();
    auto& p = pending_progress();
    {
        std::lock_guard lock(p.mutex);
        PendingValues& pending = p.by_database[generation];
        // A later report overwrites a waiting one: 5, 10 and 15 arriving before the batch runs
        // lead to one write of 15.
        pending.values[std::move(upload)] = percent;
        if (std::exchange(pending.write_queued, true)) return;
    }
    // Called after the lock is released, because the callback takes the same mutex and would
    // deadlock if it ran inside this call.
    db::queue_progress_batch(pool, [generation] { return take_pending_progress(generation); });
}

}  // namespace

ProgressSink progress_sink_for(std::optional<db::DbPool> database,
                               std::optional<std::string> reservation) {
    return [database = std::move(database), reservation = std::move(reservation)](
               std::string upload_id, std::uint32_t percent) {
        // The sink is called many times, so the reservation is copied into each key and stays in
        // the closure.
        if (database && reservation)
            queue_progress(*database, {std::move(upload_id), *reservation}, percent);
    };
}

UploadProgressReporter::UploadProgressReporter(std::string id, ProgressSink s)
    : upload_id(std::move(id)), sink(std::move(s)) {}

void report_upload_progress(UploadProgressReporter& reporter, std::uint32_t percent) {
    const auto now = rt::app_clock().now();
    const std::uint32_t q = std::min<std::uint32_t>(percent, 100);
    // Progress never goes back, and this test also keeps the unsigned subtraction below from
    // wrapping.
    if (q <= reporter.last_percent) return;
    // From 20, a report of 25 passes at once, but 22 needs 2 seconds since the last one sent.
    // Before any report was sent there is no time to measure from, so a first value below 5 is
    // dropped.
    if (percent < 99 && q - reporter.last_percent < 5) {
        if (!reporter.last_report || now < *reporter.last_report ||
            now - *reporter.last_report < std::chrono::seconds(2))
            return;
    }
    reporter.last_percent = q;
    reporter.last_report = now;
    reporter.sink(reporter.upload_id, q);
}

void persist_upload_progress(std::string upload_id, std::optional<std::string> reservation,
                             std::uint32_t percent) {
    auto pool = db::get_db_pool();
    if (!pool) return;
    const std::vector<db::ProgressValue> one{
        {std::move(upload_id), percent, std::move(reservation)}};
    (void)db::update_progress_batch(*pool, one);
}

}  // namespace orvane::transport
