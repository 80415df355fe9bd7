/*
 * Carries out multipart uploads and object lookups behind one Bucket interface, either directly on
 * an ObjectStore in the same process or as signed S3 requests sent with libcurl. The remote path
 * runs through one helper that builds the URL, signs, sends and gathers status, headers and body
 * into an Answer. The public methods then judge the status and pick values out of the XML by plain
 * text search. Each request gets its own curl handle, so calls share just the endpoint, bucket,
 * host and credentials set at construction.
 */
#include "bucket.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "crypto.hpp"
#include "http_types.hpp"

namespace orvane::service {

namespace {

// Adds the fixed bucket name to each call and passes the store's results through unchanged. The
// store is held by reference, so it must outlive this object.
class LocalBucket final : public Bucket {
  public:
    LocalBucket(ObjectStore& store, std::string bucket)
        : store_(store), bucket_(std::move(bucket)) {}
    std::expected<std::string, StoreError> create_upload(const std::string& key,
                                                         const std::string& content_type) override {
        return store_.create_upload(bucket_, key, content_type);
    }
    std::expected<std::string, StoreError> complete_upload(
        const std::string& key, const std::string& id, const std::vector<PartRef>& parts) override {
        return store_.complete_upload(bucket_, key, id, parts);
    }
    bool abort_upload(const std::string& key, const std::string& id) override {
        return store_.abort_upload(bucket_, key, id);
    }
    std::optional<StoredObject> head(const std::string& key) override {
        return store_.head(bucket_, key);
    }

  private:
    ObjectStore& store_;
    std::string bucket_;
};

// One HTTP exchange as the callbacks filled it. The status stays 0 when no response arrived, and
// error is set when curl reports a failed transfer; an HTTP error such as 404 leaves error empty.
struct Answer {
    long status = 0;
    std::string body;
    std::vector<Header> headers;
    std::string error;
    std::string header(std::string_view name) const {
        for (auto& h : headers)
            if (iequals(h.name, name)) return h.value;
        return {};
    }
};

// curl calls this once per chunk, so it appends. Returning a count other than the one received
// would make curl abort the transfer.
size_t collect_body(char* p, size_t size, size_t n, void* user) {
    static_cast<Answer*>(user)->body.append(p, size * n);
    return size * n;
}

size_t collect_header(char* p, size_t size, size_t n, void* user) {
    std::string line(p, size * n);
    auto colon = line.find(':');
    // Lines without a colon, such as the status line and the blank end line, are skipped. Cutting
    // at the first colon keeps later ones in the value: "X: a:b" gives X and a:b.
    if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<Answer*>(user)->headers.push_back({line.substr(0, colon), value});
    }
    return size * n;
}

// Finds the first element whose opening tag is written bare, without attributes. A missing,
// unclosed or empty element gives an empty string, so callers cannot tell these apart.
std::string tag_text(const std::string& xml, const std::string& tag) {
    auto open = "<" + tag + ">", close = "</" + tag + ">";
    auto at = xml.find(open);
    if (at == std::string::npos) return {};
    auto end = xml.find(close, at);
    if (end == std::string::npos) return {};
    auto text = xml.substr(at + open.size(), end - at - open.size());
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Entities are replaced in a single pass: &amp;quot; becomes &quot; and is not decoded
        // again. The index moves by the entity's length less one because the loop adds the last
        // step.
        if (text.compare(i, 6, "&quot;") == 0) {
            out += '"';
            i += 5;
        } else if (text.compare(i, 5, "&amp;") == 0) {
            out += '&';
            i += 4;
        } else {
            out += text[i];
        }
    }
    return out;
}

class RemoteBucket final : public Bucket {
  public:
    RemoteBucket(std::string endpoint, std::string bucket, S3Credentials creds)
        : endpoint_(std::move(endpoint)), bucket_(std::move(bucket)), creds_(std::move(creds)) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        // Drops the scheme and any path but keeps the port: when store:9000/x follows the scheme,
        // the host is store:9000.
        host_ = endpoint_.substr(
            endpoint_.find("://") == std::string::npos ? 0 : endpoint_.find("://") + 3);
        if (auto slash = host_.find('/'); slash != std::string::npos)
            host_ = host_.substr(0, slash);
    }

    std::expected<std::string, StoreError> create_upload(const std::string& key,
                                                         const std::string& content_type) override {
        auto a = call("POST", key, {{"uploads", ""}}, "", {{"Content-Type", content_type}});
        if (a.status != 200) return std::unexpected(failure(a));
        auto id = tag_text(a.body, "UploadId");
        // The later calls need the id, so a 200 without one is turned into an error.
        if (id.empty())
            return std::unexpected(StoreError{502, "InternalError", "no UploadId in the answer"});
        return id;
    }

    std::expected<std::string, StoreError> complete_upload(
        const std::string& key, const std::string& id, const std::vector<PartRef>& parts) override {
        std::string xml = "<CompleteMultipartUpload>";
        // Parts go out in the order given, and S3 expects ascending part numbers. ETags are
        // escaped because they usually carry double quotes.
        for (auto& p : parts)
            xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", p.number,
                               xml_escape(p.etag));
        xml += "</CompleteMultipartUpload>";
        auto a = call("POST", key, {{"uploadId", id}}, xml, {{"Content-Type", "application/xml"}});
        // S3 may answer 200 with an error document.
        if (a.status != 200 || a.body.find("<Error>") != std::string::npos)
            return std::unexpected(failure(a));
        return tag_text(a.body, "ETag");
    }

    bool abort_upload(const std::string& key, const std::string& id) override {
        auto a = call("DELETE", key, {{"uploadId", id}}, "", {});
        return a.status >= 200 && a.status < 300;
    }

    std::optional<StoredObject> head(const std::string& key) override {
        auto a = call("HEAD", key, {}, "", {});
        // Any status but 200 gives nullopt, so an absent object and a failed request look the same
        // to the caller.
        if (a.status != 200) return std::nullopt;
        StoredObject o;
        o.key = key;
        o.size = std::strtoull(a.header("Content-Length").c_str(), nullptr, 10);
        o.etag = a.header("ETag");
        o.content_type = a.header("Content-Type");
        return o;
    }

  private:
    StoreError failure(const Answer& a) {
        // A transfer failure comes first because there may be no usable body. An error document
        // that came with status 200 is reported as 400 so that it does not look like success; 404
        // stays 404.
        if (!a.error.empty()) return {502, "InternalError", a.error};
        auto code = tag_text(a.body, "Code");
        return {static_cast<int>(a.status == 200 ? 400 : a.status),
                code.empty() ? "InternalError" : code, tag_text(a.body, "Message")};
    }

    Answer call(const std::string& method, const std::string& key,
                const std::vector<std::pair<std::string, std::string>>& query,
                const std::string& body, const std::vector<Header>& extra) {
        Answer a;
        std::string path = "/" + bucket_ + "/" + key;
        std::string url = endpoint_ + aws_uri_encode(path, false);
        std::vector<std::pair<std::string, std::string>> sorted = query;
        std::sort(sorted.begin(), sorted.end());
        std::string q;
        for (auto& [k, v] : sorted)
            q += (q.empty() ? "" : "&") + aws_uri_encode(k, true) + "=" + aws_uri_encode(v, true);
        if (!q.empty()) url += "?" + q;
        // The signer gets the unencoded path and the hash of the exact body sent; changing either
        // after this point would make the signature fail to match.
        auto signed_headers =
            sign_headers(method, host_, path, query, sha256_hex(body), creds_, service_now());
        CURL* c = curl_easy_init();
        curl_slist* list = nullptr;
        for (auto& h : signed_headers)
            list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
        for (auto& h : extra) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
        // An empty Expect stops curl from waiting for a 100 Continue before it sends a larger
        // body.
        list = curl_slist_append(list, "Expect:");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
        if (method == "HEAD") {
            // With HEAD set as a custom method, curl would still wait for a body that the server
            // does not send.
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (method == "POST") {
                // curl keeps this pointer without copying, so body must live until the transfer
                // ends. The explicit size lets an empty body go out with length zero.
                curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
                curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(body.size()));
            }
        }
        auto rc = curl_easy_perform(c);
        if (rc != CURLE_OK) a.error = curl_easy_strerror(rc);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
        curl_slist_free_all(list);
        curl_easy_cleanup(c);
        return a;
    }

    std::string endpoint_, bucket_, host_;
    S3Credentials creds_;
};

}  // namespace

std::unique_ptr<Bucket> local_bucket(ObjectStore& store, std::string bucket) {
    return std::make_unique<LocalBucket>(store, std::move(bucket));
}

std::unique_ptr<Bucket> remote_bucket(std::string endpoint, std::string bucket,
                                      S3Credentials creds) {
    return std::make_unique<RemoteBucket>(std::move(endpoint), std::move(bucket), std::move(creds));
}

}  // namespace orvane::service
