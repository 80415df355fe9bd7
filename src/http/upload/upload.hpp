// One queued file from the local disk to the web service: its names, the collection id, the
// storage transfer (one streamed PUT, or numbered parts for large videos) and its registration.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/sign_in.hpp"
#include "http/upload/dto_helpers.hpp"
#include "http/upload/upload_request.hpp"
#include "shared/async/runtime.hpp"
#include "shared/records/api_responses.hpp"

namespace orvane::transport {

// Videos above this size go in parts; a file of exactly this size goes by one PUT.
inline constexpr std::uint64_t kMultipartThreshold = 104'857'600;

// The failure of an upload whose sign-in changed (sign-out, another user) before one of its
// web-service steps: nothing more of it is sent.
using http::kSessionChanged;

// The remote id of the registered media (0 for photos) or the failure text. Cancelling the await
// stops the transfer; nothing is then reported as done.
rt::Task<std::expected<std::int64_t, std::string>> upload_file(UploadRequest request);

// Every request below carries the token of `sign_in` in each of its attempts, and is not sent
// once that sign-in has changed (http::kSessionChanged).

// The presigned address of one whole-file PUT (under the request retry).
rt::Task<std::expected<std::string, std::string>> get_presigned_url(http::SignIn sign_in,
                                                                    std::string target_id,
                                                                    std::string target_type,
                                                                    std::string storage_name,
                                                                    std::string content_type);

// The stored collection id, else a new one from the service (stored on the way).
rt::Task<std::expected<std::string, std::string>> ensure_collection_id(http::SignIn sign_in,
                                                                       std::string target_id,
                                                                       std::string target_type);
rt::Task<std::expected<std::string, std::string>> init_collection(http::SignIn sign_in,
                                                                  std::string target_id,
                                                                  std::string target_type);

struct Registration {
    std::string target_id;
    std::string target_type;
    std::string storage_name;
    std::string original_name;
    std::optional<std::int64_t> folder_id;
    bool substituir = false;
    std::optional<std::string> collection_id;
};
// Photos carry no remote id: success is nothing.
rt::Task<std::expected<std::optional<std::int64_t>, std::string>> register_photo(
    http::SignIn sign_in, Registration registration);
rt::Task<std::expected<std::int64_t, std::string>> register_video(http::SignIn sign_in,
                                                                 Registration registration);
// The two bodies, as they go out.
TextForm build_photo_form(const Registration& r);
std::string build_video_body(const Registration& r);

// Called on the HTTP thread with rising percentages 1..99.
using ProgressCallback = std::function<void(std::uint32_t)>;

// One whole-file PUT to a presigned address, streamed from disk.
rt::Task<std::expected<void, std::string>> upload_direct(std::string presigned_url,
                                                         std::string file_path,
                                                         std::string content_type,
                                                         ProgressCallback progress);
std::uint64_t direct_timeout_secs(std::uint64_t file_size);

struct CompletedPart {
    std::int32_t part_number = 0;
    std::string content_length;  // always "0"
    std::string etag;
    std::string e_tag;
};

rt::Task<std::expected<records::MultipartInitData, std::string>> multipart_init(
    http::SignIn sign_in, std::string target_id, std::string target_type, std::string file_name,
    std::string content_type);
rt::Task<std::expected<void, std::string>> multipart_complete(http::SignIn sign_in,
                                                              std::vector<CompletedPart> parts,
                                                              std::string upload_id,
                                                              std::string key);
rt::Task<std::expected<void, std::string>> multipart_abort(http::SignIn sign_in,
                                                           std::string upload_id, std::string key);
std::string build_completion_body(const std::vector<CompletedPart>& parts,
                                  const std::string& upload_id, const std::string& key);

// What a read of a part found wrong with the file; the multipart upload ends on it.
struct PartReadIssue {
    std::optional<std::string> read_error;  // the system error text
    std::optional<std::uint64_t> cut_at;    // the file ended at this offset, inside the part
};

// One part of the open file: `length` bytes from `offset`, streamed by every attempt straight
// from the file, so no copy of it is held in memory.
struct PartSource {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::shared_ptr<PartReadIssue> issue;  // filled by a read that failed or came up short
};

// Signs part `part_number` and PUTs its bytes; the ETag as the storage answer carried it.
rt::Task<std::expected<std::string, std::string>> upload_part(http::SignIn sign_in,
                                                              std::string upload_id,
                                                              std::string key,
                                                              std::int32_t part_number,
                                                              PartSource part);
std::uint64_t part_timeout_secs(std::uint64_t part_len);

struct PartPlan {
    std::uint64_t part_size = 0;
    std::int32_t parts = 0;
};
PartPlan plan_parts(std::uint64_t file_size);

// The object key of the finished multipart upload.
rt::Task<std::expected<std::string, std::string>> upload_multipart(
    http::SignIn sign_in,
    UploadProgressReporter& reporter, std::string target_id, std::string target_type,
    std::string file_path, std::string content_type, std::string storage_name,
    std::string original_name);

}  // namespace orvane::transport
