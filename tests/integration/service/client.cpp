/*
 * Performs one blocking HTTP exchange per call over a fresh libcurl handle and gathers everything
 * the server sent into a Reply. Two callbacks fill the body and headers while the transfer runs,
 * so whatever arrived before a failure is kept. HTTP error statuses are ordinary replies; the
 * error text is set for transport failures.
 */
#include "client.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "http_types.hpp"

namespace orvane::service::testing {

namespace {

size_t on_body(char* p, size_t size, size_t n, void* user) {
    static_cast<Reply*>(user)->body.append(p, size * n);
    return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::string line(p, size * n);
    if (line.rfind("HTTP/1.1 100", 0) == 0) reply->saw_continue = true;
    auto colon = line.find(':');
    // "Retry-After: 7\r\n" is stored as "Retry-After" and "7"; a status line without a colon and
    // the closing blank line add nothing.
    if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        reply->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

}  // namespace

std::string Reply::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

nlohmann::json Reply::json() const {
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    return nlohmann::json::parse(body, nullptr, false);
}

Reply send(const Call& call) {
    // Tests call this from several threads, so the global setup must run exactly once, before the
    // first handle exists.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Reply reply;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, call.timeout_seconds);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    curl_slist* headers = nullptr;
    for (auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
    FILE* file = nullptr;
    curl_mime* mime = nullptr;
    // The first match wins: file, form, body, then HEAD. A form goes out as POST whatever the
    // method says.
    if (call.upload_file) {
        file = std::fopen(call.upload_file->c_str(), "rb");
        std::fseek(file, 0, SEEK_END);
        auto size = std::ftell(file);
        std::fseek(file, 0, SEEK_SET);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READDATA, file);
        // The known length lets curl send Content-Length rather than a chunked body.
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        if (call.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    } else if (!call.form.empty()) {
        mime = curl_mime_init(c);
        for (auto& [name, value] : call.form) {
            auto* part = curl_mime_addpart(mime);
            curl_mime_name(part, name.c_str());
            curl_mime_data(part, value.data(), value.size());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    } else if (call.body) {
        // curl keeps this pointer without copying, so the caller's body must stay alive until the
        // transfer ends; the explicit size lets it hold zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(call.body->size()));
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    } else if (call.head) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    if (call.aws_sigv4) {
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, call.aws_sigv4->c_str());
        curl_easy_setopt(c, CURLOPT_USERPWD, call.userpwd.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    auto rc = curl_easy_perform(c);
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    // Stays 0 when the connection ended before any status line.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    if (file) std::fclose(file);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return reply;
}

}  // namespace orvane::service::testing
