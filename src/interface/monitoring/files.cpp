// What discovery recorded: listings, counts by status, the paged listing, checksum and
// duplicate look-ups. These answer their failures as plain texts.
#include <fmt/format.h>

#include <exception>

#include "database/repositories/targets/monitoring_file_queries.hpp"
#include "interface/monitoring/handlers.hpp"
#include "interface/monitoring/util.hpp"
#include "shared/log.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::monitoring {
namespace {

constexpr std::string_view kFilesLog = "app::interface::monitoring::files";

// Runs `job` on the blocking pool; a job that ends without a result is the "Spawn error" text.
template <class F>
rt::Task<std::expected<std::invoke_result_t<F&>, std::string>> on_blocking_pool(F& job) {
    using Result = std::expected<std::invoke_result_t<F&>, std::string>;
    // The awaited result is wrapped in a second expected. The outer layer reports a job that
    // threw, the inner one, supplied by the store call, reports a query that failed. The job comes
    // in by reference and must outlive the await, which holds when it is a local of the awaiting
    // coroutine.
    try {
        co_return Result(co_await rt::run_blocking(job));
    } catch (const std::exception& e) {
        co_return Result(std::unexpect, fmt::format("Spawn error: {}", e.what()));
    }
}

// Unpacks both layers in order: first the pool's error, then the store's, then the value as JSON.
// Handlers whose value may be absent, or whose JSON is built by hand, repeat these two checks
// themselves.
template <class T>
Answer answer_of(const std::expected<std::expected<T, std::string>, std::string>& r) {
    if (!r) return Answer::failure(r.error());
    if (!*r) return Answer::failure(r->error());
    return Answer::value(records::to_json_text(**r));
}

// Both listing commands come through here. The flag picks the store query inside the job, so the
// choice and the query both run on the blocking pool. The two queries must keep a common result
// type, as they are the two arms of one conditional expression.
rt::Task<Answer> listing(const std::optional<std::string>& target_id, std::uint64_t limit,
                         bool without_upload) {
    auto job = [&] {
        return without_upload ? store::get_ignored_files(target_id, limit)
                              : store::get_discovered_files(target_id, limit);
    };
    co_return answer_of(co_await on_blocking_pool(job));
}

// Writes the objects member by member, so the JSON names are fixed here. An empty list gives an
// empty array.
std::string locations_json(const std::vector<store::DuplicateLocation>& list) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_array();
    for (const auto& l : list) {
        w.begin_object();
        w.member("target_id", l.target_id);
        w.member("target_name", l.target_name);
        w.member("target_type", l.target_type);
        w.member("location", l.location);
        w.member("file_path", l.file_path);
        w.member("uploaded_at", l.uploaded_at);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace

rt::Task<Answer> get_discovered_files(Request& req) {
    Args args(req);
    std::optional<std::string> target_id;
    std::optional<std::uint64_t> limit;
    if (!args.read("targetId", target_id) || !args.read("limit", limit)) co_return args.failure();
    // Without a limit from the caller, at most 100 entries are asked for. The false selects the
    // discovered-files query.
    co_return co_await listing(target_id, limit.value_or(100), false);
}

rt::Task<Answer> get_ignored_files(Request& req) {
    Args args(req);
    std::optional<std::string> target_id;
    std::optional<std::uint64_t> limit;
    if (!args.read("targetId", target_id) || !args.read("limit", limit)) co_return args.failure();
    // The default limit is 1000 here, ten times that of the discovered listing.
    co_return co_await listing(target_id, limit.value_or(1000), true);
}

rt::Task<Answer> get_files_by_status(Request& req) {
    Args args(req);
    std::string target_id, status;
    std::optional<std::uint64_t> limit;
    if (!args.read("targetId", target_id) || !args.read("status", status) ||
        !args.read("limit", limit))
        co_return args.failure();
    // The default is settled before the job is built, so the store gets a plain number and not an
    // optional.
    const std::uint64_t n = limit.value_or(100);
    auto job = [&] { return store::get_files_by_status(target_id, status, n); };
    co_return answer_of(co_await on_blocking_pool(job));
}

rt::Task<Answer> count_files_by_status(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    auto job = [&] { return store::count_files_by_status(target_id); };
    auto r = co_await on_blocking_pool(job);
    if (!r) co_return Answer::failure(r.error());
    if (!*r) co_return Answer::failure(r->error());
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    // The answer is one object with the status as key, so the pairs ("a", 3) and ("b", 1) become
    // {"a":3,"b":1}. Only pairs the store returned are written; a status it leaves out is absent
    // and not shown as zero.
    for (const auto& [status, count] : **r) w.member(status, count);
    w.end_object();
    co_return Answer::value(std::move(out));
}

rt::Task<Answer> query_monitoring_files_paginated(Request& req) {
    Args args(req);
    records::MonitoringFilesQueryParams params;
    if (!args.read("params", params)) co_return args.failure();
    // The clock starts before the job is handed to the pool, so the duration also covers the wait
    // for a free thread, not just the query.
    const auto start = clock_now();
    auto job = [&] { return store::query_monitoring_files_page(params); };
    auto r = co_await on_blocking_pool(job);
    // A job that threw is answered here, before the timing log. Only a query that returned, with a
    // page or with an error, gets a log line.
    if (!r) co_return Answer::failure(r.error());
    const std::uint64_t elapsed = ms_since(start);
    const bool ok = r->has_value();
    std::vector<log::Field> fields{{"target_id", params.target_id},
                                   {"mode", params.mode},
                                   {"page", params.page},
                                   {"per_page", params.per_page},
                                   {"total", ok ? (*r)->total : std::int64_t{-1}},
                                   {"duration_ms", elapsed},
                                   {"result", ok ? "success" : "error"}};
    // The level depends on duration alone: 50 ms is still logged as debug, 51 ms as a warning. A
    // quick query that failed is therefore a debug line, told apart by its result field.
    if (elapsed > 50)
        log::warn(kFilesLog, "query_monitoring_files_paginated demorou mais de 50ms",
                  std::move(fields));
    else
        log::debug(kFilesLog, "query_monitoring_files_paginated concluído", std::move(fields));
    if (!ok) co_return Answer::failure(r->error());
    co_return Answer::value(records::to_json_text(**r));
}

rt::Task<Answer> get_file_checksum_info(Request& req) {
    Args args(req);
    std::int64_t file_id = 0;
    if (!args.read("fileId", file_id)) co_return args.failure();
    auto job = [&] { return store::get_file_checksum_info(file_id); };
    auto r = co_await on_blocking_pool(job);
    if (!r) co_return Answer::failure(r.error());
    if (!*r) co_return Answer::failure(r->error());
    // Three layers are peeled off in turn: the pool's result, the store's result, then an optional
    // record. A file without a record is answered as null and not as a failure, and only after
    // that check may the third dereference happen.
    if (!**r) co_return Answer::null();
    co_return Answer::value(records::to_json_text(***r));
}

rt::Task<Answer> get_file_checksum_info_by_path(Request& req) {
    Args args(req);
    std::string path;
    if (!args.read("path", path)) co_return args.failure();
    auto job = [&] { return store::get_file_checksum_info_by_path(path); };
    auto r = co_await on_blocking_pool(job);
    if (!r) co_return Answer::failure(r.error());
    if (!*r) co_return Answer::failure(r->error());
    // Same rule as the look-up by id: an unknown path is answered as null, and a failure means
    // that the job or the query went wrong.
    if (!**r) co_return Answer::null();
    co_return Answer::value(records::to_json_text(***r));
}

rt::Task<Answer> get_duplicate_locations(Request& req) {
    Args args(req);
    std::string file_name;
    // The checksum may be left out; the store then receives the file name with an empty optional.
    std::optional<std::string> checksum;
    if (!args.read("fileName", file_name) || !args.read("checksum", checksum))
        co_return args.failure();
    auto job = [&] { return store::get_duplicate_locations(file_name, checksum); };
    auto r = co_await on_blocking_pool(job);
    if (!r) co_return Answer::failure(r.error());
    if (!*r) co_return Answer::failure(r->error());
    co_return Answer::value(locations_json(**r));
}

}  // namespace orvane::ipc::monitoring
