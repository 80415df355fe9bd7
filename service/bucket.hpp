// The bucket the web service hands out addresses for: the service's own store (in-process), or
// any S3-compatible endpoint reached over HTTP with SigV4-signed requests.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sigv4.hpp"
#include "store.hpp"

namespace orvane::service {

class Bucket {
  public:
    virtual ~Bucket() = default;
    virtual std::expected<std::string, StoreError> create_upload(
        const std::string& key, const std::string& content_type) = 0;
    virtual std::expected<std::string, StoreError> complete_upload(
        const std::string& key, const std::string& upload_id,
        const std::vector<PartRef>& parts) = 0;
    virtual bool abort_upload(const std::string& key, const std::string& upload_id) = 0;
    virtual std::optional<StoredObject> head(const std::string& key) = 0;
};

std::unique_ptr<Bucket> local_bucket(ObjectStore& store, std::string bucket);
// endpoint: "http://host:port" (path-style addressing).
std::unique_ptr<Bucket> remote_bucket(std::string endpoint, std::string bucket,
                                      S3Credentials creds);

}  // namespace orvane::service
