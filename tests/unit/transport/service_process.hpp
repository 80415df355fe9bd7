// The reference service as a child process on free loopback ports, and blocking calls to it.
#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvane::transport::testing {

struct Answer {
    long status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One blocking exchange (libcurl easy); `headers` as "Name: value".
Answer call(const std::string& method, const std::string& url, const std::string& body = {},
            const std::vector<std::string>& headers = {});

class ServiceProcess {
  public:
    // Starts `orvane-service --port 0 --data DIR --demo --test-control`; empty api_url on failure.
    // Benchmarks leave the control routes out: they record every request.
    explicit ServiceProcess(const std::string& data_dir, bool test_control = true);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string api_url;
    std::string data_dir;
    std::map<std::string, std::string> printed;
    pid_t pid = -1;

    // The demo account's token.
    std::string sign_in() const;
    // A new album of the demo account; its id.
    std::string create_album(const std::string& token) const;
    void reset() const;
    void add_faults(const nlohmann::json& faults) const;
    // Lets the answers held by faults with this "hold" name go.
    void release(const std::string& hold) const;
    nlohmann::json requests() const;
    // Stored object of that key suffix: the path of its file and its size, or empty.
    std::pair<std::string, long long> stored_object(const std::string& key_suffix) const;
    // Live media of a target per original file name, as the service stored them.
    std::map<std::string, int> media_per_name(const std::string& target_id) const;
};

std::string sha256_of_file(const std::string& path);
// A sparse file of `size` bytes with a few marker bytes at `marks` offsets.
void make_sparse_file(const std::string& path, long long size, const std::vector<long long>& marks);

}  // namespace orvane::transport::testing
