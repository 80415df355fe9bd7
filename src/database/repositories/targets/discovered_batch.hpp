// A batch of discovered files of one target written set-based: the files, their status for the
// target and their upload rows, each table with one statement over the whole batch, in one
// immediate transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/repositories/targets/checksum_request.hpp"
#include "database/repositories/targets/records.hpp"
#include "database/statement_cache.hpp"
#include "shared/log.hpp"

namespace orvane::store {

// One file as the caller classified it, without the database.
struct DiscoveredEntry {
    // A refused file carries only its path, folder, name and size.
    FileRecord file;
    // "system_file", "hidden_file" or "invalid_extension"; absent for an accepted file.
    std::optional<std::string> refusal;
    // The file's folder below the monitored root; absent at the root.
    std::optional<std::string> subfolder;
    // The media type of the remote-folder look-up before the in-server test ("photo" or "video").
    std::string check_media_type;
};

// What the batch made of one file.
struct DiscoveredOutcome {
    enum class Kind {
        Refused,   // recorded with its refusal status
        Ignored,   // a status other than "valid" was already recorded
        InServer,  // recorded "in_server": the remote folder holds the name
        Queued,    // its upload row is in place (created now or found)
    };
    Kind kind = Kind::Refused;
    std::int64_t file_id = 0;
    bool upload_created = false;
    bool sent_to_checksum = false;
    // A refused file recorded as it is for the first time: its row is new, or another file of
    // that name replaced the one recorded (its size differs).
    bool first_recorded = false;
    // The file's log events, in the order the file-by-file path emits them; the caller delivers
    // them in file order.
    std::vector<log::Event> events;
};

// Whether the target's remote folder (absent: the root) holds a file of that name.
using InServerTest =
    std::function<std::expected<bool, std::string>(std::optional<std::int64_t> folder_id,
                                                   const std::string& file_name)>;

struct DiscoveredBatchFault {
    std::string error;
    // A fault of the rows themselves (a statement, a trigger, the in-server test): a smaller
    // batch may pass. False when the transaction could not even begin.
    bool rows_at_fault = true;
};

// Writes `entries` (no two with the same folder and name) for the target in one BEGIN IMMEDIATE
// transaction on the caller's connection, then posts the checksum requests that the preference
// asks for. Nothing stays written when a fault is answered. No statement is left stepped.
[[nodiscard]] std::expected<std::vector<DiscoveredOutcome>, DiscoveredBatchFault>
record_discovered_files(db::StatementCache& statements, const std::string& target_id,
                        const std::string& root_path, const std::vector<DiscoveredEntry>& entries,
                        const InServerTest& in_server, ChecksumSender& checksum_sender);

// Calls of record_discovered_files so far, process-wide (tests follow a walk with it).
std::uint64_t discovered_batch_writes();

}  // namespace orvane::store
