// AWS Signature Version 4 for the object store: verification of the header and presigned forms,
// and presigning of addresses that the web service hands out.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_types.hpp"

namespace orvane::service {

struct S3Credentials {
    std::string access_key;
    std::string secret_key;
    std::string region = "us-east-1";
};

// RFC 3986 unreserved characters kept; '/' kept only when encode_slash is false.
std::string aws_uri_encode(std::string_view s, bool encode_slash);
std::string amz_date(std::time_t t);  // 20250101T000000Z

struct SigCheck {
    bool ok = false;
    int status = 403;
    std::string code;     // S3 error code when not ok
    std::string message;  // S3 error message when not ok
    // The payload hash the signature covers: a hex digest, "UNSIGNED-PAYLOAD" or a
    // streaming marker; only meaningful when ok.
    std::string payload_hash;
};

// Checks the request's signature (header or query form) against the credentials, at `now`.
SigCheck verify_sigv4(const HttpRequest& req, const S3Credentials& creds, std::time_t now);

// A presigned address for method on path (already the decoded "/bucket/key"), with the extra
// query parameters signed too. base is "http://host:port".
std::string presign(std::string_view method, std::string_view base, std::string_view path,
                    const std::vector<std::pair<std::string, std::string>>& extra_query,
                    const S3Credentials& creds, std::time_t now, std::int64_t expires_seconds);

// Signs a request in the header form (used when the service talks to a remote bucket and by
// tests); returns the headers to add (Authorization, x-amz-date, x-amz-content-sha256).
std::vector<Header> sign_headers(std::string_view method, std::string_view host,
                                 std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 std::string_view payload_sha256_hex, const S3Credentials& creds,
                                 std::time_t now);

}  // namespace orvane::service
