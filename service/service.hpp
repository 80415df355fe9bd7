// The whole service in one process: the web service on one port, the object store on another,
// one SQLite file, one io_context run by a few threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sigv4.hpp"

namespace orvane::service {

class ObjectStore;
class WebApi;
class TestControl;

struct ServiceConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::uint16_t storage_port = 0;
    std::string data_dir;
    bool test_control = false;
    bool demo = false;
    std::string demo_email = "demo@orvane.local";
    std::optional<std::string> demo_password;  // random when absent
    std::string bucket = "orvane-media";
    std::string region = "us-east-1";
    // Another S3-compatible endpoint for the presigned addresses (the local store still runs).
    std::optional<std::string> storage_endpoint;
    std::optional<std::string> storage_access_key;  // persisted random key when absent
    std::optional<std::string> storage_secret_key;
    std::int64_t presign_expires = 3600;
    std::uint64_t min_part_size = 5ull << 20;
    std::string min_version = "2.5.0";
    std::string latest_version = "2.6.2";
    std::string recommended_version = "2.6.2";
    int password_iterations = 200000;
    std::vector<std::string> cors_origins;
    unsigned threads = 4;
};

struct DemoAccount {
    std::string email;
    std::string password;
};

class Service {
  public:
    static std::expected<std::unique_ptr<Service>, std::string> start(ServiceConfig config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::string api_url() const;
    std::string storage_url() const;
    const S3Credentials& storage_credentials() const;
    const std::string& bucket() const;
    std::optional<DemoAccount> demo() const;

    WebApi& api();
    ObjectStore& store();
    TestControl* control();

    void stop();  // idempotent; joins the threads
    void wait();  // until stop()

    struct Impl;

  private:
    Service();
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::service
