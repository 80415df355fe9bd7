/*
 * Walks a directory tree depth-first, hands its regular files and subfolders to the caller's hooks
 * and sums the results into one report. Each directory is listed whole, then its files are
 * processed, its subfolders recorded, and only after that are the subfolders entered. With the
 * batch hook, sibling folders are listed ahead and the files of those without subfolders share
 * calls; the answers still pass through the same per-directory step, so counting happens in one
 * place. A directory that cannot be opened ends the scan, unless it is a subfolder that has
 * vanished, while a failed file is only counted.
 */
#include "actors/monitoring/scanner.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <limits>
#include <optional>

#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"
#include "shared/paths.hpp"

// g++ 12 misreads the frame allocation of this self-recursive coroutine as a mismatched
// new/delete pair (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::monitoring {
namespace fs = std::filesystem;

std::atomic<std::uint64_t> ACTIVE_SCANS{0};

namespace {

constexpr std::string_view kScannerLog = "app::actors::monitoring::discovery::scanner";
constexpr std::string_view kScannerTarget = "monitoring.discovery";
// The test is strict, so a directory that took exactly 500 ms is not slow. The warning text in
// scan_one repeats the number and has to change with it.
constexpr std::uint64_t kSlowDirectoryMs = 500;
constexpr std::size_t kSlowDirectoriesKept = 5;

// Saturates instead of wrapping. It compares b with the room left, so the test itself cannot
// overflow: for a = 4294967290 and b = 10 the room is 5, and the result is 4294967295.
std::uint32_t add32(std::uint32_t a, std::uint32_t b) {
    return b > std::numeric_limits<std::uint32_t>::max() - a
               ? std::numeric_limits<std::uint32_t>::max()
               : a + b;
}
std::uint64_t add64(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Folds only A to Z, so the result does not depend on the locale; bytes of multibyte characters
// must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Unreadable is an entry that the directory names but whose attributes could not be read. Links
// have their own kind so that the walk can pass them over, which also keeps link loops out of it.
enum class EntryKind { Directory, File, Link, Special, Unreadable };

struct Entry {
    std::string path;
    std::string name;
    EntryKind kind;
    std::string error;  // for Unreadable
};

struct Listing {
    // Zero when the directory was opened, otherwise the errno of the failed open, with entries
    // left empty.
    int open_error = 0;
    std::vector<Entry> entries;
};

// One directory's entries with their own attributes (links not followed), in the system's
// order. An error while reading the next entry ends the listing as if it were complete.
Listing list_directory(const fs::path& dir) {
    Listing out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // Saved at once, before another library call can change errno.
        out.open_error = errno;
        return out;
    }
    std::string prefix = dir.string();
    // "/a" becomes "/a/", while the root "/" stays as it is instead of turning into "//".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    while (dirent* ent = ::readdir(d)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        std::string path;
        path.reserve(prefix.size() + name.size());
        path.append(prefix).append(name);
        Entry e{std::move(path), std::string(name), EntryKind::Special, {}};
        unsigned char type = ent->d_type;
        // Some file systems do not fill in d_type, and only then is a call per entry needed. It is
        // lstat, not stat, so that a link is reported as a link and not as its target.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(e.path.c_str(), &st) != 0) {
                // The entry may have been removed since it was read, for example. It stays in the
                // listing so that the walk can log it.
                e.kind = EntryKind::Unreadable;
                e.error = os_error_text(errno);
                out.entries.push_back(std::move(e));
                continue;
            }
            // DT_FIFO stands for all remaining types here, as the switch below turns everything
            // but directories, files and links into Special.
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISREG(st.st_mode) ? DT_REG
                   : S_ISLNK(st.st_mode) ? DT_LNK
                                         : DT_FIFO;
        }
        switch (type) {
            case DT_DIR:
                e.kind = EntryKind::Directory;
                break;
            case DT_REG:
                e.kind = EntryKind::File;
                break;
            case DT_LNK:
                e.kind = EntryKind::Link;
                break;
            default:
                e.kind = EntryKind::Special;
                break;  // FIFO, socket, device: never opened
        }
        out.entries.push_back(std::move(e));
    }
    ::closedir(d);
    return out;
}

// The subfolder text of `dir` below `root`: component-wise, the whole path when outside.
std::string subfolder_text(const fs::path& dir, const fs::path& root) {
    auto rel = dir.lexically_relative(root);
    std::string text;
    // An empty result means that no relative path can be formed, as between an absolute and a
    // relative path. With root "/m", "/m/a/b" gives "a/b" and "/x" gives "../x", so the latter
    // keeps its whole path. Testing the first component and not the text keeps a folder named
    // "..a" inside the root.
    if (rel.empty() || *rel.begin() == "..") {
        text = dir.string();
    } else {
        text = rel.string();
    }
    text = utf8_lossy(text);
    // The root itself compares as "." and is given as empty text.
    if (text.empty() || text == ".") return {};
    return normalize_path_separators(text);
}

// Longest first. The sort is stable, so of equally slow directories the one reported earlier keeps
// its place when the list is cut.
void keep_slowest(std::vector<SlowDirectory>& list) {
    if (list.size() < 2) return;
    std::stable_sort(list.begin(), list.end(), [](const SlowDirectory& a, const SlowDirectory& b) {
        return a.duration_ms > b.duration_ms;
    });
    if (list.size() > kSlowDirectoriesKept) list.resize(kSlowDirectoriesKept);
}

// Adds a subfolder's counts to its parent's. duration_ms is left out on purpose: the parent
// measures its own total across the descent, so adding the subfolder's would count that time
// twice.
void merge(ScanReport& into, const ScanReport& sub) {
    into.process_file_duration_ms =
        add64(into.process_file_duration_ms, sub.process_file_duration_ms);
    into.folder_cache_duration_ms =
        add64(into.folder_cache_duration_ms, sub.folder_cache_duration_ms);
    into.files_found = add32(into.files_found, sub.files_found);
    into.files_processed = add32(into.files_processed, sub.files_processed);
    into.files_ignored = add32(into.files_ignored, sub.files_ignored);
    into.files_in_server = add32(into.files_in_server, sub.files_in_server);
    into.files_sent_to_checksum = add32(into.files_sent_to_checksum, sub.files_sent_to_checksum);
    into.files_failed = add32(into.files_failed, sub.files_failed);
    into.folders_found = add32(into.folders_found, sub.folders_found);
    into.folders_cached = add32(into.folders_cached, sub.folders_cached);
    into.slow_files_gt_10ms = add32(into.slow_files_gt_10ms, sub.slow_files_gt_10ms);
    into.slow_files_gt_50ms = add32(into.slow_files_gt_50ms, sub.slow_files_gt_50ms);
    into.slow_files_gt_100ms = add32(into.slow_files_gt_100ms, sub.slow_files_gt_100ms);
    into.slow_directories.insert(into.slow_directories.end(), sub.slow_directories.begin(),
                                 sub.slow_directories.end());
    keep_slowest(into.slow_directories);
}

// Built once per scan in the frame of scan_directory. The nested coroutines hold it by reference,
// so it must stay alive until the last of them has finished.
struct ScanContext {
    std::string target_id;
    fs::path root;
    ScanHooks hooks;
};

// A folder that the scan enters (the same test as the walk below makes).
bool is_entered_dir(const Entry& entry) {
    // A name that is not valid UTF-8 is tested as empty text, which is_ignored_dir does not
    // ignore, so such a folder is entered.
    return entry.kind == EntryKind::Directory &&
           !is_ignored_dir(is_valid_utf8(entry.name) ? entry.name : std::string());
}

// What the walk already did for a directory before its turn: its listing, and for a folder
// without subfolders, its files' answers too.
struct Prepared {
    Listing listing;
    std::chrono::steady_clock::duration spent{};  // listing and files, counted as its own time
    // One flag per listing entry, as answered when the files were gathered. It is filled together
    // with outcomes.
    std::vector<bool> held_elsewhere;
    // Being set tells scan_one that the files are already processed; an empty vector counts as set
    // too, for a folder with nothing to process.
    std::optional<std::vector<TimedOutcome>> outcomes;
};

// The listings of `dirs` from `from` on, in order, until one holds subfolders or cannot be
// opened, or enough files are gathered for one call of the batch hook. A folder whose files
// would take the run past one call starts the next run instead (it is listed again then):
// split over two calls, its last few files would cost a commit of their own.
std::vector<Prepared> list_siblings(const std::vector<fs::path>& dirs, std::size_t from) {
    auto& clock = rt::app_clock();
    std::vector<Prepared> out;
    std::size_t files = 0;
    // The bound on out.size() matters for folders without files, which never fill up the file
    // count.
    for (std::size_t i = from; i < dirs.size() && out.size() < kScanFilesPerCall; ++i) {
        const auto t0 = clock.now();
        Prepared p{list_directory(dirs[i]), {}, {}, std::nullopt};
        p.spent = clock.now() - t0;
        bool stop = p.listing.open_error != 0;
        std::size_t own = 0;
        for (const Entry& e : p.listing.entries) {
            // Files held by a watcher are counted too, since ownership is asked only later; the
            // real call can be smaller.
            if (e.kind == EntryKind::File) ++own;
            stop = stop || is_entered_dir(e);
        }
        // If the limit were 100, with 90 files gathered and 20 in this folder, the run would end
        // before it. The first folder is taken whatever its size, so that the caller always moves
        // forward.
        if (!out.empty() && files + own > kScanFilesPerCall) break;
        files += own;
        out.push_back(std::move(p));
        // The folder that stops a run is still part of it, as its last one. Siblings after it are
        // listed only once its subtree has been scanned.
        if (stop || files >= kScanFilesPerCall) break;
    }
    return out;
}

// A listed folder that the scan can finish without entering anything below it.
bool is_leaf(const Prepared& p) {
    // scan_one passes over a vanished folder with an empty report, so it counts as finished. Any
    // other open error ends the scan there, so it is no leaf.
    if (p.listing.open_error != 0)
        return p.listing.open_error == ENOENT || p.listing.open_error == ENOTDIR;
    return std::none_of(p.listing.entries.begin(), p.listing.entries.end(), is_entered_dir);
}

// The result has a flag for every entry, not just for files, so that it shares its index with the
// listing. Without the hook nothing is held.
std::vector<bool> held_by_watcher(const ScanContext& ctx, const Listing& listing) {
    std::vector<bool> held(listing.entries.size(), false);
    if (!ctx.hooks.owned_elsewhere) return held;
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const Entry& entry = listing.entries[i];
        if (entry.kind == EntryKind::File) held[i] = ctx.hooks.owned_elsewhere(entry.path);
    }
    return held;
}

// The files to process of a listing, in listing order.
std::vector<std::string> files_to_process(const Listing& listing,
                                          const std::vector<bool>& held_elsewhere) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        // scan_one takes one answer for each file that passes this same test, so the two
        // conditions must change together.
        if (listing.entries[i].kind == EntryKind::File && !held_elsewhere[i])
            files.push_back(listing.entries[i].path);
    }
    return files;
}

// The batch hook over `files`, a call per chunk; the answers in the same order.
rt::Task<std::vector<TimedOutcome>> process_in_chunks(const ScanContext& ctx,
                                                      std::vector<std::string> files) {
    std::vector<TimedOutcome> outcomes;
    outcomes.reserve(files.size());
    // With 5 files and a limit of 2 the calls carry 2, 2 and 1 files; an empty list makes no call.
    // The limit must be above zero or the loop would not advance.
    for (std::size_t at = 0; at < files.size(); at += kScanFilesPerCall) {
        const std::size_t until = std::min(files.size(), at + kScanFilesPerCall);
        std::vector<std::string> chunk(std::make_move_iterator(files.begin() + at),
                                       std::make_move_iterator(files.begin() + until));
        auto processing = ctx.hooks.process_files(std::move(chunk));
        auto part = co_await std::move(processing);
        // Forces one answer per file: missing ones become default values and surplus ones are cut.
        // Otherwise a short answer would shift all later ones onto the wrong files.
        part.resize(until - at);
        for (auto& r : part) outcomes.push_back(std::move(r));
    }
    co_return outcomes;
}

// Declared ahead because it and scan_subdirs call each other. top marks the directory the scan was
// asked for, whose absence is an error; without prepared, the directory is listed when its turn
// comes.
rt::Task<std::expected<ScanReport, std::string>> scan_one(const ScanContext& ctx,
                                                          fs::path directory, bool include_subdirs,
                                                          bool top,
                                                          std::optional<Prepared> prepared = {});

// The subfolders of one directory, in order. With the batch hook, folders are listed a run at
// a time, and the files of a run of folders without subfolders go in one call: depth-first
// order is kept, as nothing lies between those folders' files.
rt::Task<std::expected<void, std::string>> scan_subdirs(const ScanContext& ctx,
                                                        const std::vector<fs::path>& subdirs,
                                                        ScanReport& report) {
    // Without the batch hook there are no calls to share, so each subfolder is listed on its own
    // turn.
    if (!ctx.hooks.process_files) {
        for (const auto& sub : subdirs) {
            auto sub_report = co_await scan_one(ctx, sub, true, false);
            if (!sub_report) co_return std::unexpected(std::move(sub_report.error()));
            merge(report, *sub_report);
        }
        co_return std::expected<void, std::string>{};
    }
    for (std::size_t next = 0; next < subdirs.size();) {
        // The lambda borrows subdirs and next, which stay valid because this coroutine is
        // suspended until the listing is done.
        std::vector<Prepared> run =
            co_await rt::run_blocking([&subdirs, next] { return list_siblings(subdirs, next); });
        // Only the last folder of a run can be something other than a leaf, since such a folder
        // stops list_siblings. A run of two plain folders and one with subfolders gives leaves =
        // 2.
        std::size_t leaves = 0;
        while (leaves < run.size() && is_leaf(run[leaves])) ++leaves;
        std::vector<std::string> files;
        // Remembers how the joint file list is divided: counts of 3, 0 and 2 give the folders
        // answers 0 to 2, none, and 3 to 4.
        std::vector<std::size_t> counts(leaves, 0);
        for (std::size_t i = 0; i < leaves; ++i) {
            run[i].held_elsewhere = held_by_watcher(ctx, run[i].listing);
            auto own = files_to_process(run[i].listing, run[i].held_elsewhere);
            counts[i] = own.size();
            for (auto& f : own) files.push_back(std::move(f));
        }
        auto processing = process_in_chunks(ctx, std::move(files));
        std::vector<TimedOutcome> outcomes = co_await std::move(processing);
        std::size_t at = 0;
        for (std::size_t i = 0; i < leaves; ++i) {
            std::vector<TimedOutcome> own(
                std::make_move_iterator(outcomes.begin() + at),
                std::make_move_iterator(outcomes.begin() + at + counts[i]));
            at += counts[i];
            // scan_one sets its start time back by spent, so the time of files processed ahead has
            // to be included for the slow-directory test.
            for (const auto& o : own) run[i].spent += std::chrono::milliseconds(o.duration_ms);
            run[i].outcomes = std::move(own);
        }
        // Leaves arrive with their answers. A last folder that is no leaf brings only its listing,
        // and scan_one processes its files itself before going below it.
        for (std::size_t i = 0; i < run.size(); ++i) {
            // Named first: g++ 12 would destroy the moved argument twice inside co_await.
            auto scan = scan_one(ctx, subdirs[next + i], true, false, std::move(run[i]));
            auto sub_report = co_await std::move(scan);
            if (!sub_report) co_return std::unexpected(std::move(sub_report.error()));
            merge(report, *sub_report);
        }
        // The run holds at least one folder as long as kScanFilesPerCall is above zero, so the
        // loop ends.
        next += run.size();
    }
    co_return std::expected<void, std::string>{};
}

// Returns a report that already includes everything below the directory. Any error returned
// replaces the whole report, so counts gathered up to then are dropped on the way up.
rt::Task<std::expected<ScanReport, std::string>> scan_one(const ScanContext& ctx,
                                                          fs::path directory, bool include_subdirs,
                                                          bool top,
                                                          std::optional<Prepared> prepared) {
    // The user whose scan this is has signed out: the rest of the tree waits for their return.
    if (rt::current_context_ended()) co_return std::unexpected(std::string(kScanWorkEnded));
    auto& clock = rt::app_clock();
    // With 40 ms of listing and 300 ms of files done ahead, the start lies 340 ms back, so a
    // prepared directory is timed by the same work as one handled in place.
    const auto started =
        clock.now() - (prepared ? prepared->spent : std::chrono::steady_clock::duration{});
    const std::string dir_text = utf8_lossy(directory.string());
    const bool debug = log::enabled(log::Level::Debug, kScannerLog);
    if (debug)
        log::debug(kScannerLog, "[Discovery] Escaneando diretório (async)",
                   {{"target", kScannerTarget}, {"target_id", ctx.target_id}, {"path", dir_text}});

    Listing listing;
    if (prepared) {
        listing = std::move(prepared->listing);
    } else {
        listing = co_await rt::run_blocking([&directory] { return list_directory(directory); });
    }
    if (listing.open_error != 0) {
        const int e = listing.open_error;
        // For the top directory a missing path stays an error, since an empty report would look
        // like a folder without files.
        if (!top && (e == ENOENT || e == ENOTDIR)) {
            // Removed after its parent was listed: the rest of the tree is still there.
            log::warn(
                kScannerLog, "[Discovery] Subpasta removida durante o scan, ignorada",
                {{"target", kScannerTarget}, {"target_id", ctx.target_id}, {"path", dir_text}});
            co_return ScanReport{};
        }
        const std::string os = os_error_text(e);
        // Files handed over earlier are finished before the failure is reported and returned.
        if (ctx.hooks.finish_files) co_await ctx.hooks.finish_files();
        if (ctx.hooks.report_unreadable) {
            co_await ctx.hooks.report_unreadable(
                dir_text, fmt::format("Erro ao ler diretório (async): {}", os));
        }
        co_return std::unexpected(fmt::format("Erro ao ler dir: {}", os));
    }

    // A file a watcher task holds is passed over; the test is made once per file (for a
    // folder whose files were processed before its turn, when they were).
    const bool answered = prepared && prepared->outcomes;
    // The earlier flags are reused because a watcher may have taken or released a file since; a
    // fresh answer could then disagree with the files that were sent, and the outcomes would no
    // longer line up.
    std::vector<bool> held_elsewhere =
        answered ? std::move(prepared->held_elsewhere) : held_by_watcher(ctx, listing);
    // With the batch hook the directory's files are processed first, in listing order and a
    // chunk at a time; each answer is counted below when its entry's turn comes.
    const bool batched = static_cast<bool>(ctx.hooks.process_files);
    std::vector<TimedOutcome> batch_outcomes;
    if (answered) {
        batch_outcomes = std::move(*prepared->outcomes);
    } else if (batched) {
        auto processing = process_in_chunks(ctx, files_to_process(listing, held_elsewhere));
        batch_outcomes = co_await std::move(processing);
    }
    // Moves on only for files that were not held. For files A, B and C with B held, there are two
    // answers, and C reads the one at index 1.
    std::size_t next_outcome = 0;

    ScanReport report;
    std::vector<fs::path> subdirs;
    std::vector<std::string> subfolders;
    for (std::size_t index = 0; index < listing.entries.size(); ++index) {
        auto& entry = listing.entries[index];
        switch (entry.kind) {
            // Unreadable entries are logged but enter no count, not even files_failed, as it is
            // not known whether they are files.
            case EntryKind::Unreadable:
                log::warn(kScannerLog, fmt::format("Erro metadata para {}: {}",
                                                   utf8_lossy(entry.path), entry.error));
                break;
            case EntryKind::Link:
                break;
            case EntryKind::Special:
                log::debug(kScannerLog, "[Discovery] Entrada ignorada: não é um arquivo regular",
                           {{"target", kScannerTarget},
                            {"target_id", ctx.target_id},
                            {"path", utf8_lossy(entry.path)}});
                break;
            case EntryKind::Directory: {
                const std::string name = is_valid_utf8(entry.name) ? entry.name : std::string();
                if (is_ignored_dir(name)) {
                    log::trace(kScannerLog, fmt::format("Skipping dir: {}", name));
                    break;
                }
                fs::path sub = entry.path;
                // Has to come before the move of sub on the next line.
                subfolders.push_back(subfolder_text(sub, ctx.root));
                subdirs.push_back(std::move(sub));
                report.folders_found = add32(report.folders_found, 1);
                break;
            }
            case EntryKind::File: {
                report.files_found = add32(report.files_found, 1);
                if (held_elsewhere[index]) {
                    log::debug(kScannerLog,
                               "[Discovery] Arquivo ainda aguardado pelo watcher, ignorado no scan",
                               {{"target", kScannerTarget},
                                {"target_id", ctx.target_id},
                                {"path", utf8_lossy(entry.path)}});
                    report.files_ignored = add32(report.files_ignored, 1);
                    break;
                }
                // A placeholder value; both branches below replace it.
                std::expected<FileOutcome, std::string> outcome = FileOutcome::Skipped;
                std::uint64_t ms = 0;
                if (batched) {
                    outcome = std::move(batch_outcomes[next_outcome].outcome);
                    ms = batch_outcomes[next_outcome].duration_ms;
                    ++next_outcome;
                } else {
                    const auto t0 = clock.now();
                    outcome = co_await ctx.hooks.process_file(entry.path);
                    ms = duration_ms(clock.now() - t0);
                }
                report.process_file_duration_ms = add64(report.process_file_duration_ms, ms);
                // The counts are cumulative: a file of 60 ms is counted over 10 and over 50 but
                // not over 100, and one of exactly 10 ms is in none.
                if (ms > 10) {
                    report.slow_files_gt_10ms = add32(report.slow_files_gt_10ms, 1);
                    if (ms > 50) {
                        report.slow_files_gt_50ms = add32(report.slow_files_gt_50ms, 1);
                        if (ms > 100)
                            report.slow_files_gt_100ms = add32(report.slow_files_gt_100ms, 1);
                    }
                }
                // A failed file does not stop the scan; its time has already been added above.
                if (!outcome) {
                    report.files_failed = add32(report.files_failed, 1);
                    log::debug(kScannerLog, fmt::format("Erro ao processar arquivo {}: {}",
                                                        utf8_lossy(entry.path), outcome.error()));
                    break;
                }
                switch (*outcome) {
                    case FileOutcome::Processed:
                        report.files_processed = add32(report.files_processed, 1);
                        break;
                    // Counted in both fields, so files_sent_to_checksum is a part of
                    // files_processed and not an addition to it.
                    case FileOutcome::SentToChecksum:
                        report.files_processed = add32(report.files_processed, 1);
                        report.files_sent_to_checksum = add32(report.files_sent_to_checksum, 1);
                        break;
                    case FileOutcome::Skipped:
                        report.files_ignored = add32(report.files_ignored, 1);
                        break;
                    case FileOutcome::InServer:
                        report.files_in_server = add32(report.files_in_server, 1);
                        break;
                }
                break;
            }
        }
    }

    if (debug && report.files_found != 0) {
        log::debug(kScannerLog, "[Discovery] Resumo do scan",
                   {{"target", kScannerTarget},
                    {"target_id", ctx.target_id},
                    {"path", dir_text},
                    {"files_found", report.files_found},
                    {"files_processed", report.files_processed},
                    {"files_sent_to_checksum", report.files_sent_to_checksum},
                    {"files_skipped", report.files_skipped()},
                    {"folders_found", report.folders_found}});
    }

    const auto t_cache = clock.now();
    std::uint64_t cached = 0;
    if (ctx.hooks.record_folders) {
        // The files before are written first: a subfolder's files read its folder row.
        if (!subfolders.empty() && ctx.hooks.finish_files) co_await ctx.hooks.finish_files();
        // Called with an empty list too. An error here ends the scan before any subfolder is
        // entered.
        auto recorded = co_await ctx.hooks.record_folders(subfolders);
        if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        cached = *recorded;
    }
    if (debug && cached != 0) {
        log::debug(
            kScannerLog, "[Discovery] Subpastas registradas apenas no cache local",
            {{"target", kScannerTarget}, {"target_id", ctx.target_id}, {"cached_count", cached}});
    }
    report.folder_cache_duration_ms =
        add64(report.folder_cache_duration_ms, duration_ms(clock.now() - t_cache));
    // The 64-bit count is capped before the cast, as 4294967296 would otherwise become 0.
    report.folders_cached =
        add32(report.folders_cached, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                         cached, std::numeric_limits<std::uint32_t>::max())));

    // Taken before the descent, so a slow subfolder does not make its parents count as slow.
    const std::uint64_t own_ms = duration_ms(clock.now() - started);
    if (own_ms > kSlowDirectoryMs) {
        report.slow_directories.push_back(
            SlowDirectory{dir_text, own_ms, report.files_found, report.folders_found});
        keep_slowest(report.slow_directories);
        log::warn(kScannerLog, "[Discovery] Diretório demorou mais que 500ms no scan inicial",
                  {{"target", kScannerTarget},
                   {"target_id", ctx.target_id},
                   {"path", dir_text},
                   {"duration_ms", own_ms},
                   {"files_found", report.files_found},
                   {"files_sent_to_checksum", report.files_sent_to_checksum},
                   {"files_skipped", report.files_skipped()},
                   {"folders_found", report.folders_found},
                   {"folders_cached", report.folders_cached}});
    }

    // Without this flag the subfolders have still been counted and recorded above; they are just
    // not entered.
    if (include_subdirs) {
        auto descent = scan_subdirs(ctx, subdirs, report);
        if (auto done = co_await std::move(descent); !done)
            co_return std::unexpected(std::move(done.error()));
    }
    // Unlike own_ms, this covers the whole subtree.
    report.duration_ms = duration_ms(clock.now() - started);
    co_return report;
}

}  // namespace

// Each file found ends up either in files_processed or in one of these three, so short of
// saturation the two sums make files_found: 10 found and 6 processed leave, say, 2 ignored, 1 in
// the server and 1 failed, which gives 4.
std::uint32_t ScanReport::files_skipped() const {
    return add32(add32(files_ignored, files_in_server), files_failed);
}

bool is_ignored_dir(std::string_view name) {
    // Empty text is what the walk passes for a name that is not UTF-8. The test also has to come
    // before front(), which needs a character.
    if (name.empty()) return false;
    if (name.front() == '.') return true;
    // The suffix has 14 characters, and the test is on the lowered name, so "Family.PhotosLibrary"
    // is ignored as well.
    if (std::string lower = lower_text(name);
        lower.size() >= 14 && lower.ends_with(".photoslibrary"))
        return true;
    static constexpr std::array<std::string_view, 15> kIgnored{
        "tmp",         "temp",         "node_modules",
        ".git",        ".idea",        ".vscode",
        "__pycache__", "$RECYCLE.BIN", "System Volume Information",
        "cache",       "private",      "previews",
        ".lrdata",     ".c1cache",     ".evoto"};
    // The whole name must match, in any case: "Cache" is ignored, "cache2" is not.
    for (auto ignored : kIgnored)
        if (ascii_iequals(name, ignored)) return true;
    return false;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions,
// whatever happens to the caller's variables.
rt::Task<std::expected<ScanReport, std::string>> scan_directory(std::string target_id,
                                                                fs::path directory, fs::path root,
                                                                bool include_subdirs,
                                                                ScanHooks hooks) {
    const ScanContext ctx{std::move(target_id), std::move(root), std::move(hooks)};
    auto report = co_await scan_one(ctx, std::move(directory), include_subdirs, true);
    // Runs after a failed scan too, so files already handed over are finished before the report or
    // the error is returned.
    if (ctx.hooks.finish_files) co_await ctx.hooks.finish_files();
    co_return report;
}

// stat follows links, so a root that links to a directory is present, while a plain file in its
// place counts as missing.
bool monitored_root_is_missing(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
    // Other errors, such as a denied permission, give false: a root that cannot be examined is not
    // taken for one that is gone.
    return errno == ENOENT || errno == ENOTDIR;
}

// Whole milliseconds, rounded down, with zero for a negative duration: 1.9996 s gives 1 * 1000 +
// 999 = 1999.
std::uint64_t duration_ms(std::chrono::steady_clock::duration d) {
    using namespace std::chrono;
    if (d.count() <= 0) return 0;
    const auto secs = duration_cast<seconds>(d);
    const auto nanos = duration_cast<nanoseconds>(d - secs).count();
    const auto s = static_cast<std::uint64_t>(secs.count());
    // Tested before the multiplication, which would otherwise wrap.
    if (s > std::numeric_limits<std::uint64_t>::max() / 1000)
        return std::numeric_limits<std::uint64_t>::max();
    return add64(s * 1000, static_cast<std::uint64_t>(nanos / 1'000'000));
}

}  // namespace orvane::monitoring
