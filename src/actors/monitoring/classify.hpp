// What a discovered file is: the name tests that refuse system, hidden and badly named files,
// the media type by extension, the refusal status, and the file's subfolder below its root.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/async/runtime.hpp"

namespace orvane::monitoring {

// One acceptable local media file; the fields fill the `files` columns of the same names.
struct MediaFileInfo {
    std::string full_path;
    std::string directory_path;
    std::string file_name;
    std::string file_mime;
    std::string file_extension;             // lower-cased
    std::optional<std::string> media_type;  // "photo" or "video"
    std::optional<std::string> checksum;    // filled later by the checksum actor
    std::uint64_t file_size = 0;
};

// The answer of the per-file processing; the values are the codes the scanner counts.
enum class FileOutcome : std::uint8_t {
    Processed = 0,
    SentToChecksum = 1,
    Skipped = 2,
    InServer = 3
};

// One file's answer with the whole milliseconds its processing took.
struct TimedOutcome {
    std::expected<FileOutcome, std::string> outcome = FileOutcome::Skipped;
    std::uint64_t duration_ms = 0;
};

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view text);

// thumbs.db, desktop.ini, names starting with "." or "~$", ending in "~", extension tmp, ...
bool is_system_file_name(std::string_view name);

// The name-only part of the classification: everything but the existence and size reads.
struct MediaName {
    std::string file_name;
    std::string directory_path;
    std::string file_extension;  // lower-cased
    std::string media_type;      // "photo" or "video"
};
[[nodiscard]] std::expected<MediaName, std::string> classify_media_name(std::string_view path);

// The whole classification, blocking (existence and metadata reads). Only regular files are
// media: a FIFO, socket, device or folder with a media name is refused, never opened.
// `known`, when given, is the caller's lstat of a regular file at `path`, which is what stat
// would read again.
[[nodiscard]] std::expected<MediaFileInfo, std::string> classify_media_file_blocking(
    std::string_view path, const struct stat* known = nullptr);

// The same with the file-system reads on the blocking pool.
rt::Task<std::expected<MediaFileInfo, std::string>> classify_media_file(std::string path);

// "system_file", "hidden_file" or "invalid_extension" for a refusal reason.
std::string_view refusal_status(std::string_view reason);

// The reason shown with the "invalid" notification: "Inválido: {reason}".
std::string invalid_notification_reason(std::string_view reason);

// "photo" for jpg and jpeg, "video" otherwise (the key of the remote-folder cache look-up).
std::string_view cache_media_type(std::string_view file_name);

// The folder of `path` relative to `root` with "/" separators; absent for a file directly in
// the root or outside it.
std::optional<std::string> relative_folder_of(std::string_view path, std::string_view root);

}  // namespace orvane::monitoring
