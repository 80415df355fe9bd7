// Plain request and answer values shared by the listener, the web service and the object store.
// No Beast here: the handlers never see the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::service {

struct Header {
    std::string name;
    std::string value;
};

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);
std::string percent_decode(std::string_view s, bool plus_is_space);

struct HttpRequest {
    std::string server;  // "api" or "storage"
    std::string method;
    std::string target;                                      // as sent: path plus query
    std::string path;                                        // decoded path
    std::string raw_path;                                    // path as sent
    std::string raw_query;                                   // text after '?', as sent
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::vector<Header> headers;
    std::string peer;
    bool from_loopback = false;

    // The body: in memory, or streamed to a spool file (never both).
    std::string body;
    std::string body_file;
    std::uint64_t body_offset = 0;  // where the body starts in body_file
    bool body_in_place = false;     // body_file is the handler's own: neither moved nor removed
    std::uint64_t body_size = 0;
    std::string body_md5_hex;     // only for spooled bodies
    std::string body_sha256_hex;  // only for spooled bodies

    // Set by a handler's plan for the handler's own later use (the store keeps the payload
    // hash its signature check accepted).
    std::string verified_payload_hash;

    std::string_view header(std::string_view name) const;  // first match, case-insensitive
    bool has_header(std::string_view name) const;
    std::optional<std::string> query_param(std::string_view name) const;
    bool has_query(std::string_view name) const;

    // Fills path, raw_path, raw_query and query from target.
    void split_target();
};

struct HttpResponse {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    // A file streamed as the body (object downloads); body must then be empty.
    std::string file_path;
    std::uint64_t file_offset = 0;  // first byte sent
    std::uint64_t file_size = 0;    // bytes sent from file_offset
    bool close = false;

    void set_header(std::string_view name, std::string value);
    std::string_view header(std::string_view name) const;
};

// How the listener receives a body, decided from the request head alone.
struct BodyPlan {
    enum class Kind { Memory, Spool, Reject } kind = Kind::Memory;
    std::string spool_dir;  // for Spool: where the temporary file is made
    // For Spool: a file the handler owns, written from `spool_offset` on and never removed
    // here, in place of a temporary file.
    std::string spool_file;
    std::uint64_t spool_offset = 0;
    std::shared_ptr<void> hold;  // kept until the request is answered
    bool digest = true;     // for Spool: compute MD5 (and SHA-256 if asked) on the way
    bool sha256 = true;
    HttpResponse reject;  // for Reject: answered before any body byte is read
    std::uint64_t memory_limit = 64ull << 20;
    bool discard = false;  // for Memory: read the body and keep none of it
};

class Handler {
  public:
    virtual ~Handler() = default;
    virtual BodyPlan plan(HttpRequest& head) = 0;
    virtual HttpResponse handle(HttpRequest& request) = 0;
    // Headers every answer carries, a scripted fault's too: without them a browser cannot read
    // the answer at all.
    virtual void add_common_headers(const HttpRequest& /*request*/, HttpResponse& /*response*/) {}
};

}  // namespace orvane::service
