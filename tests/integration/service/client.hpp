// A small blocking HTTP client over libcurl for the service's tests: real sockets, streamed
// uploads from files, multipart forms, and curl's own SigV4 signer as an independent check.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::service::testing {

struct Reply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;          // transport failure, empty otherwise
    bool saw_continue = false;  // an interim "100 Continue" arrived
    std::string header(const std::string& name) const;
    nlohmann::json json() const;
};

struct Call {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    std::optional<std::string> upload_file;                 // streamed as the body (PUT)
    std::vector<std::pair<std::string, std::string>> form;  // multipart/form-data text parts
    std::optional<std::string> aws_sigv4;                   // e.g. "aws:amz:us-east-1:s3"
    std::string userpwd;                                    // access key:secret for aws_sigv4
    bool head = false;
    long timeout_seconds = 300;
};

Reply send(const Call& call);

}  // namespace orvane::service::testing
