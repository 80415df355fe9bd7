// What the upload engine hands to the transport for one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/connection.hpp"

namespace orvane::transport {

struct UploadRequest {
    std::optional<std::int64_t> folder_id;  // remote folder; absent for the target's root
    std::string target_id;
    std::string target_type;
    std::string file_path;
    std::string media_type;
    std::string upload_id;
    // Kept with the upload: every pass stores and registers this one name.
    std::optional<std::string> storage_name;
    // An earlier attempt sent the registration: the service is asked before registering again.
    bool registration_sent = false;
    // The database the upload was read from (0: not known); another one open means another user.
    std::uint64_t db_generation = 0;
    // That database itself, where the upload's own rows (progress, marks, collection id) go;
    // absent: the one open as the upload begins.
    std::optional<db::DbPool> database;
    // The reservation the upload runs under (the upload_started_at its claim wrote): progress
    // reaches the row only while this reservation still holds it.
    std::optional<std::string> upload_started_at;
};

}  // namespace orvane::transport
