// The web service: accounts and bearer tokens, albums and events with their members, the two
// remote folder trees per target, media registration and listings, presigned and multipart
// uploads into the object store, the start-up report.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_types.hpp"
#include "sigv4.hpp"

namespace orvane::service {

class Db;
class Bucket;
class TestControl;

struct ApiSettings {
    std::string storage_base;  // "http://host:port" of the bucket's endpoint
    std::string bucket = "orvane-media";
    S3Credentials storage_credentials;
    std::int64_t presign_expires = 3600;
    std::string min_version = "2.5.0";
    std::string recommended_version = "2.6.2";
    std::string latest_version = "2.6.2";
    std::optional<std::string> store_url;
    int password_iterations = 200000;
    std::vector<std::string> cors_origins;  // besides orvane://app and loopback pages
    std::string spool_dir;                  // for the file-sink endpoint
    bool file_sink = false;                 // PUT /__sink (test control only)
};

struct TargetSeed {
    std::string type = "album";  // "album" or "evento"
    std::string title;
    std::string categoria;
    std::string local;
    int status = 1;
    int tipo = 0;
};

class WebApi : public Handler {
  public:
    WebApi(Db& db, Bucket& bucket, ApiSettings settings, TestControl* control);

    BodyPlan plan(HttpRequest& head) override;
    HttpResponse handle(HttpRequest& req) override;
    void add_common_headers(const HttpRequest& req, HttpResponse& res) override;

    // Seeding (demo account, tests).
    std::int64_t create_user(const std::string& email, const std::string& password,
                             const std::string& nome);
    std::string create_target(std::int64_t owner, const TargetSeed& seed);
    // subscription_status: none for a plain member (shared album), 3 for a confirmed
    // participant, other values for a participant not confirmed.
    void add_member(const std::string& target, std::int64_t user, bool admin,
                    std::optional<int> subscription_status);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::service
