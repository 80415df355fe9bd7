// The object store: the S3 REST subset (PUT/HEAD/GET/DELETE object, multipart create, part,
// complete and abort, ListObjects v1/v2, bucket create/head) on local disk, authenticated with
// SigV4, with S3's error XML. Bodies arrive spooled to disk and are moved, never held in memory.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_types.hpp"
#include "sigv4.hpp"

namespace orvane::service {

class Db;

struct StoredObject {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;  // quoted
    std::string content_type;
    std::string modified;  // ISO 8601
};

struct PartRef {
    int number = 0;
    std::string etag;
};

struct StoreError {
    int status = 400;
    std::string code;
    std::string message;
};

class ObjectStore : public Handler {
  public:
    ObjectStore(Db& db, std::string root, S3Credentials creds, std::uint64_t min_part_size);

    void ensure_bucket(const std::string& bucket);

    BodyPlan plan(HttpRequest& head) override;
    HttpResponse handle(HttpRequest& req) override;

    // In-process operations for the web service.
    std::string create_upload(const std::string& bucket, const std::string& key,
                              const std::string& content_type);
    std::expected<std::string, StoreError> complete_upload(const std::string& bucket,
                                                           const std::string& key,
                                                           const std::string& upload_id,
                                                           const std::vector<PartRef>& parts);
    bool abort_upload(const std::string& bucket, const std::string& key,
                      const std::string& upload_id);
    std::optional<StoredObject> head(const std::string& bucket, const std::string& key);
    bool upload_exists(const std::string& bucket, const std::string& key,
                       const std::string& upload_id);

    const S3Credentials& credentials() const { return creds_; }

  private:
    HttpResponse handle_object(HttpRequest& req, const std::string& bucket, const std::string& key);
    HttpResponse handle_bucket(HttpRequest& req, const std::string& bucket);
    HttpResponse list_objects(HttpRequest& req, const std::string& bucket);
    HttpResponse put_object(HttpRequest& req, const std::string& bucket, const std::string& key);
    HttpResponse upload_part(HttpRequest& req, const std::string& bucket, const std::string& key);
    HttpResponse complete(HttpRequest& req, const std::string& bucket, const std::string& key);
    bool bucket_exists(const std::string& bucket);
    // Where the body of a part goes: a range of the upload's data file when its place there is
    // free, else nothing (a file of its own).
    void place_part(HttpRequest& head, BodyPlan& plan);
    void keep_part_place(const std::string& upload_id, int number);
    void forget_layout(const std::string& upload_id);

    bool is_layout_file(const std::string& upload_id, const std::string& file);

    // Parts of one upload written in place: part n at (n - 1) × the length of part 1, so parts
    // sent in order already lie as the object will and completing copies nothing.
    struct Layout {
        std::string file;
        std::uint64_t slot = 0;
        std::map<int, bool> places;  // part number → kept (stored) or only reserved
    };
    struct Layouts {
        std::mutex mutex;
        std::map<std::string, Layout> by_upload;
    };
    // Shared with the reservations of requests still being read.
    std::shared_ptr<Layouts> layouts_ = std::make_shared<Layouts>();

    Db& db_;
    std::string root_;
    S3Credentials creds_;
    std::uint64_t min_part_size_;
};

// Seconds since the epoch from the program's injectable clock (tests move it).
std::time_t service_now();

HttpResponse s3_error(int status, std::string_view code, std::string_view message,
                      std::string_view resource);
// The text made safe as markup content and as a quoted attribute value; `apostrophe` is the
// entity for ' (XML's &apos;, or &#39; for pages read by older HTML parsers).
std::string markup_escape(std::string_view s, std::string_view apostrophe);
std::string xml_escape(std::string_view s);

}  // namespace orvane::service
