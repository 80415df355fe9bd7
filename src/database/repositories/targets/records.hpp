// The records that the targets, media and discovery store reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/records/frontend_answers.hpp"

namespace orvane::store {

// The facts of one local file as written to `files`.
struct FileRecord {
    std::string full_path;
    std::string directory_path;
    std::string file_name;
    std::optional<std::string> file_mime;
    std::optional<std::string> file_extension;
    std::optional<std::string> media_type;  // "photo", "video" or "other"
    std::optional<std::string> checksum;
    std::int64_t file_size = 0;
};

// Equality covers all four members, and an absent slug differs from an empty one.
struct TargetInfo {
    std::string id;
    std::string type;
    std::string name;
    std::optional<std::string> slug;
    bool operator==(const TargetInfo&) const = default;
};

// One row of `target_folders`, as map_target_folder_row fills it. The photo and video sides are
// independent: a path registered by insert_target_folders_batch has neither remote id until an
// upsert supplies one.
struct TargetFolder {
    std::int64_t id = 0;
    std::string target_id;
    // Forms the row's key together with target_id; both upserts resolve their conflict on this
    // pair, so another spelling of the same path is another row.
    std::string local_path;
    std::string nome;
    std::optional<std::int64_t> remote_id_foto;
    std::optional<std::int64_t> remote_id_video;
    std::optional<std::int64_t> id_pai_foto;
    std::optional<std::int64_t> id_pai_video;
    std::optional<std::string> synced_at;
};

// What get_folder_remote_ids finds. Both members absent means a row without remote ids or an empty
// path; a row that does not exist is told by an absent FolderRemoteIds instead.
struct FolderRemoteIds {
    std::optional<std::int64_t> remote_id_foto;
    std::optional<std::int64_t> remote_id_video;
    bool operator==(const FolderRemoteIds&) const = default;
};

struct MonitoringFileRow {
    std::int64_t file_id = 0;
    std::string file_path;
    std::string file_name;
    std::string target_id;
    std::optional<std::string> target_name;
    std::string status;
    std::optional<std::string> file_extension;
    std::int64_t file_size = 0;
    std::string created_at;
    std::string root_path;
    std::optional<std::string> subfolder;
    std::optional<std::string> media_type;
};

struct DuplicateLocation {
    std::string target_id;
    std::string target_name;
    std::string target_type;
    std::string location;
    std::optional<std::string> file_path;
    std::optional<std::string> uploaded_at;
    bool operator==(const DuplicateLocation&) const = default;
};

// The record the front end reads; the store fills every member.
using Monitoring = records::Monitoring;

struct MonitoringState {
    std::string target_id;
    std::string target_type;
    std::string target_name;
    std::string watch_path;
    bool watch_subdirs = false;
    std::string status;
    std::optional<std::int64_t> folder_id;
    bool requires_reauthorization = false;
    bool access_bookmark_stale = false;
};

struct TargetStatsRow {
    std::string target_id;
    std::int64_t total_files_discovered = 0;
    std::int64_t total_files_uploaded = 0;
};

using MonitorStats = records::MonitorStats;

// The three counts are set separately; nothing in the struct keeps total equal to active plus
// queued.
struct ActiveUploadCounts {
    std::int64_t active = 0;
    std::int64_t queued = 0;
    std::int64_t total = 0;
    bool operator==(const ActiveUploadCounts&) const = default;
};

struct PhotoSync {
    std::int64_t id = 0;
    std::string nome;
    std::string mini_url;
    std::string med_url;
    std::optional<std::string> arquivo_url;
    // Whole cents, so the defaulted comparison is exact: a price of 12.50 is held as 1250.
    std::int64_t preco_cents = 0;
    bool capa_album = false;
    std::optional<std::int64_t> id_pasta;
    std::string created_at;
    std::string updated_at;
    // The timestamps and URLs take part, so two copies of one photo that differ only in updated_at
    // are unequal.
    bool operator==(const PhotoSync&) const = default;
};

// Unlike PhotoSync, the file URL is required here and the thumbnail may be absent.
struct VideoSync {
    std::int64_t id = 0;
    std::string nome;
    std::string arquivo_url;
    std::optional<std::string> thumbnail_url;
    std::int64_t preco_cents = 0;
    std::optional<std::int64_t> duracao;
    std::int64_t tamanho = 0;
    std::optional<std::int64_t> id_pasta;
    bool processing = false;
    std::string created_at;
    std::string updated_at;
    bool operator==(const VideoSync&) const = default;
};

struct TargetMidia {
    std::string target_id;
    std::string file_name;
    // Absent and 0 are different values, also for the comparison below.
    std::optional<std::int64_t> file_size;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> media_type;
    std::string synced_at;
    bool operator==(const TargetMidia&) const = default;
};

}  // namespace orvane::store
