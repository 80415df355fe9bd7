// The reference service as a child process on loopback, a fresh user database, and the program
// pointed at both (API_URL, stored token).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "shared/async/runtime.hpp"
#include "shared/window.hpp"

namespace orvane::folders_sync_test {

using nlohmann::json;

class LiveService {
  public:
    LiveService();
    bool ready() const { return child.pid > 0 && !token.empty(); }

    json call(const std::string& method, const std::string& path, const json& body = nullptr) const;
    void add_fault(const json& fault) const;
    void clear_faults() const;
    json requests() const;
    void clear_requests() const;
    // Requests whose path starts with `prefix` (and of `method` when given).
    std::size_t count_requests(const std::string& prefix, const std::string& method = "") const;

    std::vector<std::string> own_album_ids() const;
    std::int64_t create_remote_folder(const std::string& album, const std::string& media,
                                      const std::string& name,
                                      std::optional<std::int64_t> parent = std::nullopt) const;
    // Remote tree (flattened): path → id.
    std::map<std::string, std::int64_t> remote_folders(const std::string& album,
                                                       const std::string& media) const;
    // Sends a small photo to the store and registers it (in remote folder `sub`, "" for the root).
    void add_remote_photo(const std::string& album, const std::string& name,
                          const std::string& sub) const;

    service::testing::Child child;
    std::string api_url;
    std::string token;
};

// Events emitted to the front end.
class RecordingApp : public AppHandle {
  public:
    std::shared_ptr<Window> get_window(std::string_view) const override { return nullptr; }
    void emit(std::string_view event, std::string payload) override;
    std::vector<std::pair<std::string, std::string>> events() const;
    std::vector<json> payloads(const std::string& event) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// A fresh user database (schema created, marked ready).
void open_test_database();
void exec_sql(const std::string& sql);
std::optional<std::string> query_text(const std::string& sql);
std::int64_t query_int(const std::string& sql);

void insert_target(const std::string& id, const std::string& type, const std::string& name);
void insert_upload(const std::string& id, const std::string& target_id,
                   std::optional<std::string> subfolder, const std::string& media_type,
                   const std::string& updated_at = "2024-01-01 00:00:00");

// Database plus service, with the program pointed at the service.
class LiveTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_.executor(), std::move(task));
    }

    std::unique_ptr<LiveService> service_;
    rt::Runtime runtime_{2, 4};
};

}  // namespace orvane::folders_sync_test
