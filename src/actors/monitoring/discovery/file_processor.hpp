// The per-file pipeline of discovery: refuses what cannot be uploaded, records the file and its
// status for the target, skips names the target already holds remotely, and creates the upload
// row ("pending" or "preparing") with an optional checksum request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actors/messages.hpp"
#include "actors/monitoring/classify.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/checksum_request.hpp"
#include "database/statement_cache.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/async/runtime.hpp"
#include "shared/log.hpp"
#include "shared/window.hpp"

namespace orvane::monitoring {

using ChecksumSender = rt::Mailbox<ChecksumMessage>::Sender;

// The checksum actor's mailbox as the discovery store sees it.
class MailboxChecksumSender final : public store::ChecksumSender {
  public:
    explicit MailboxChecksumSender(monitoring::ChecksumSender sender)
        : sender_(std::move(sender)) {}
    std::expected<void, ChecksumMessage> send(ChecksumMessage message) override;

  private:
    monitoring::ChecksumSender sender_;
};

// A refused file the user is told about.
struct InvalidFileReport {
    std::string file_name;
    std::string file_path;
    std::uint64_t file_size = 0;
    std::string target_id;
    std::string reason;  // "Inválido: {reason}"
};

// What discovery needs of its neighbours; the shell and the clean-up flows install them.
struct DiscoveryServices {
    // The "invalid" notification of a refused file (may run on a blocking-pool thread).
    std::function<void(const InvalidFileReport&)> report_invalid_file;
    // The clean-up of a monitored folder that no longer exists.
    std::function<rt::Task<void>(std::shared_ptr<AppHandle> app, std::string target_id,
                                 std::string root_path)>
        handle_missing_monitored_path;
    // The monitoring error record of a directory that cannot be listed.
    std::function<void(const std::string& target_id, const std::string& directory,
                       const std::string& error_text)>
        report_unreadable_directory;
};

// Replaces the process-wide services (an empty member leaves that call out). Thread-safe.
void set_discovery_services(DiscoveryServices services);
DiscoveryServices discovery_services();

// Records a refused file ("files" row without media facts) and answers its id.
[[nodiscard]] std::expected<std::int64_t, std::string> insert_file(const std::string& path,
                                                                   const std::string& directory,
                                                                   const std::string& name);
// Records an accepted file and answers its id.
[[nodiscard]] std::expected<std::int64_t, std::string> insert_discovered_file(
    const MediaFileInfo& info);
// The file's status for the target, absent when it has no row yet.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_monitoring_file_status(
    std::int64_t file_id, const std::string& target_id);

// Blocking: the whole pipeline for one file.
[[nodiscard]] std::expected<FileOutcome, std::string> process_discovered_file_blocking(
    const std::string& target_id, const std::string& path, const std::string& root,
    store::ChecksumSender& checksum_sender);

// The pipeline on the blocking pool.
rt::Task<std::expected<FileOutcome, std::string>> process_discovered_file(
    std::string target_id, std::string path, std::string root, ChecksumSender checksum_sender);

// The pipeline for many files of one target, in the order given. The files are classified
// without the database, then written by one store call per chunk of up to about four thousand
// (one immediate transaction each, committed before the call returns, on a connection kept
// between chunks). Each file's answer, rows, log lines, notification and checksum request are
// those of process_discovered_file_blocking for it: a chunk the store refuses is halved until
// the file at fault is alone, and that file takes the file-by-file path. Log lines go out in
// file order once the file's rows stand. Blocking; one thread at a time.
class DiscoveryBatch {
  public:
    DiscoveryBatch(std::string target_id, std::string root, store::ChecksumSender& checksum_sender);
    ~DiscoveryBatch();
    DiscoveryBatch(const DiscoveryBatch&) = delete;
    DiscoveryBatch& operator=(const DiscoveryBatch&) = delete;

    // Answers final on return: every file's rows stand.
    [[nodiscard]] std::vector<TimedOutcome> process(const std::vector<std::string>& paths);
    // Nothing is held between calls of process(); kept for the scan's closing call.
    void commit();

  private:
    bool connect();
    void close();

    std::string target_id_;
    std::string root_;
    store::ChecksumSender& checksum_sender_;
    std::optional<db::PooledConnection> conn_;  // kept between chunks
    std::uint64_t conn_generation_ = 0;
    std::unique_ptr<db::StatementCache> statements_;
};

// Blocking: one DiscoveryBatch over `paths`, committed before the answer.
[[nodiscard]] std::vector<TimedOutcome> process_discovered_files_blocking(
    const std::string& target_id, const std::vector<std::string>& paths, const std::string& root,
    store::ChecksumSender& checksum_sender);

// The batch of one scan, fed through the checksum actor's mailbox.
class ScanFileBatch {
  public:
    ScanFileBatch(std::string target_id, std::string root, ChecksumSender checksum_sender);
    DiscoveryBatch& batch() { return batch_; }

  private:
    MailboxChecksumSender sender_;
    DiscoveryBatch batch_;
};

// The same on the blocking pool.
rt::Task<std::vector<TimedOutcome>> process_discovered_files(std::shared_ptr<ScanFileBatch> batch,
                                                             std::vector<std::string> paths);
rt::Task<void> commit_discovered_files(std::shared_ptr<ScanFileBatch> batch);

}  // namespace orvane::monitoring
