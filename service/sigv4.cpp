/*
 * Builds and checks AWS Signature Version 4 signatures with one recipe: a request becomes a
 * canonical text, its hash goes into a string to sign, and a key derived from the secret signs
 * that string. verify_sigv4 applies the recipe to a received request and compares the result with
 * the signature sent; presign and sign_headers apply it to an HttpRequest they fill in themselves.
 * All of them share canonical_request, so a changed byte there alters signing and checking
 * together and breaks clients that sign on their own. Everything comes from the arguments, the
 * time included; no state is kept.
 */
#include "sigv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "crypto.hpp"
#include "shared/utc_time.hpp"

namespace orvane::service {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Fifteen minutes, 900 seconds: tolerated both ways for header-signed requests, but only towards
// the future for presigned ones, whose past limit is their own expiry.
constexpr std::int64_t kMaxSkewSeconds = 15 * 60;

// Encodes before sorting, since the order that counts is that of the encoded text. Pairs b=2 and
// a="x y" give a=x%20y&b=2; repeated names are ordered by value.
std::string canonical_query(const Params& params, bool skip_signature) {
    std::vector<std::pair<std::string, std::string>> enc;
    for (const auto& [k, v] : params) {
        // A signature cannot cover itself: the verifier drops it to get back the query as it was
        // when signed.
        if (skip_signature && k == "X-Amz-Signature") continue;
        enc.emplace_back(aws_uri_encode(k, true), aws_uri_encode(v, true));
    }
    std::sort(enc.begin(), enc.end());
    std::string out;
    for (const auto& [k, v] : enc) {
        if (!out.empty()) out.push_back('&');
        out += k;
        out.push_back('=');
        out += v;
    }
    return out;
}

// A blank is only remembered and is written once another character follows, so trailing blanks
// vanish and inner runs shrink to one space.
std::string trim_collapse(std::string_view v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// Empty fields are kept, so "a//b" gives three elements and an empty text gives one. The field
// count of the credential relies on this.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    while (true) {
        auto p = s.find(sep);
        out.emplace_back(s.substr(0, p));
        if (p == std::string_view::npos) break;
        s = s.substr(p + 1);
    }
    return out;
}

// Each HMAC result is the key of the next, which binds the key to one day, region and service. The
// date must be the one that stands in the scope.
std::string signing_key(const S3Credentials& c, std::string_view date) {
    auto k = hmac_sha256("AWS4" + c.secret_key, date);
    k = hmac_sha256(k, c.region);
    k = hmac_sha256(k, "s3");
    return hmac_sha256(k, "aws4_request");
}

std::string string_to_sign(std::string_view stamp, std::string_view scope,
                           std::string_view canonical_request) {
    return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, sha256_hex(canonical_request));
}

// Parses 20250101T000000Z; -1 when malformed.
std::int64_t parse_amz_date(std::string_view s) {
    if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return -1;
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
        if (s[i] < '0' || s[i] > '9') return -1;
    auto num = [&](int at, int len) { return std::atoi(std::string(s.substr(at, len)).c_str()); };
    std::tm tm{};
    // tm counts years from 1900 and months from 0: 20250101 gives tm_year 125 and tm_mon 0.
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return -1;
    return static_cast<std::int64_t>(timegm(&tm));
}

SigCheck fail(std::string code, std::string message, int status = 403) {
    SigCheck c;
    c.status = status;
    c.code = std::move(code);
    c.message = std::move(message);
    return c;
}

// Joins six fields by newlines. Each header line ends in a newline of its own, so an empty line
// separates the headers from the names. Headers follow the order of signed_headers and are not
// sorted here.
std::string canonical_request(const HttpRequest& req,
                              const std::vector<std::string>& signed_headers, bool skip_signature,
                              std::string_view payload_hash) {
    std::string headers;
    for (const auto& name : signed_headers) {
        std::string joined;
        for (const auto& h : req.headers) {
            // Headers of the same name become one line, joined by commas in order of arrival. A
            // listed header that the request lacks gives a line with an empty value.
            if (!iequals(h.name, name)) continue;
            if (!joined.empty()) joined.push_back(',');
            joined += trim_collapse(h.value);
        }
        headers += fmt::format("{}:{}\n", name, joined);
    }
    std::string names;
    for (const auto& n : signed_headers) {
        if (!names.empty()) names.push_back(';');
        names += n;
    }
    // The path is encoded from its decoded form; an already encoded %20 would become %2520 and
    // spoil the signature.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, aws_uri_encode(req.path, false),
                       canonical_query(req.query, skip_signature), headers, names, payload_hash);
}

}  // namespace

std::string aws_uri_encode(std::string_view s, bool encode_slash) {
    std::string out;
    // Unsigned, so a byte above 127 is formatted as two hex digits and not as a negative number: é
    // in UTF-8 gives %C3%A9.
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encode_slash);
        if (keep)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string amz_date(std::time_t t) {
    const UtcParts p = utc_parts(std::chrono::system_clock::from_time_t(t));
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", p.year, p.month, p.day, p.hour, p.minute,
                       p.second);
}

// Collects the pieces from the query or the headers, checks credential, date and signed names,
// recomputes the signature and looks at the clock last, so a wrong signature is reported as such
// even when the request is also too old. The body is not hashed here: payload_hash tells the
// caller what to compare it with.
SigCheck verify_sigv4(const HttpRequest& req, const S3Credentials& creds, std::time_t now) {
    // One of the two parameters is enough to choose the query rules; an Authorization header
    // beside it is then ignored.
    const bool presigned = req.has_query("X-Amz-Signature") || req.has_query("X-Amz-Algorithm");
    std::string credential, signed_list, signature, stamp, payload_hash;
    std::int64_t expires = -1;

    if (presigned) {
        if (req.query_param("X-Amz-Algorithm").value_or("") != "AWS4-HMAC-SHA256")
            return fail("AuthorizationQueryParametersError",
                        "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"", 400);
        credential = req.query_param("X-Amz-Credential").value_or("");
        signed_list = req.query_param("X-Amz-SignedHeaders").value_or("");
        signature = req.query_param("X-Amz-Signature").value_or("");
        stamp = req.query_param("X-Amz-Date").value_or("");
        auto exp = req.query_param("X-Amz-Expires").value_or("");
        char* end = nullptr;
        // strtoll stops at the first character it cannot use, so "60s" leaves *end at 's' and is
        // refused. For an empty text end stays null, hence the empty test before *end is read.
        // 604800 seconds are seven days.
        expires = exp.empty() ? -1 : std::strtoll(exp.c_str(), &end, 10);
        if (exp.empty() || *end != '\0' || expires < 1 || expires > 604800)
            return fail("AuthorizationQueryParametersError",
                        "X-Amz-Expires must be between 1 and 604800 seconds", 400);
        // The body is not known when an address is handed out, so this fixed text takes the place
        // of its hash.
        payload_hash = "UNSIGNED-PAYLOAD";
    } else {
        std::string_view auth = req.header("Authorization");
        if (auth.empty()) return fail("AccessDenied", "Access Denied");
        constexpr std::string_view kAlgo = "AWS4-HMAC-SHA256 ";
        if (auth.substr(0, kAlgo.size()) != kAlgo)
            return fail("AccessDenied", "Unsupported authorization type");
        // The fields may come in any order with blanks around the commas; unknown ones are skipped
        // and missing ones are caught by the empty test below.
        for (auto& part : split(auth.substr(kAlgo.size()), ',')) {
            auto item = trim_collapse(part);
            auto eq = item.find('=');
            if (eq == std::string::npos) continue;
            auto key = item.substr(0, eq), value = item.substr(eq + 1);
            if (key == "Credential") credential = value;
            if (key == "SignedHeaders") signed_list = value;
            if (key == "Signature") signature = value;
        }
        stamp = std::string(req.header("x-amz-date"));
        payload_hash = std::string(req.header("x-amz-content-sha256"));
        if (payload_hash.empty())
            return fail("InvalidRequest",
                        "Missing required header for this request: x-amz-content-sha256", 400);
    }
    if (credential.empty() || signed_list.empty() || signature.empty())
        return fail("AccessDenied", "Access Denied");

    // Access key, date, region, service and ending, in that order. An access key with a slash in
    // it would give more than five fields and be refused.
    auto cred = split(credential, '/');
    if (cred.size() != 5 || cred[3] != "s3" || cred[4] != "aws4_request")
        return fail("AuthorizationHeaderMalformed", "The credential is malformed", 400);
    if (!constant_time_equal(cred[0], creds.access_key))
        return fail("InvalidAccessKeyId",
                    "The AWS Access Key Id you provided does not exist in our records.");
    if (cred[2] != creds.region)
        return fail("AuthorizationHeaderMalformed",
                    fmt::format("the region '{}' is wrong; expecting '{}'", cred[2], creds.region),
                    400);
    std::int64_t when = parse_amz_date(stamp);
    // Ties the timestamp to the day the signing key is derived from.
    if (when < 0 || stamp.substr(0, 8) != cred[1])
        return fail("AccessDenied", "X-Amz-Date is malformed or does not match the credential");

    auto names = split(signed_list, ';');
    if (std::find(names.begin(), names.end(), "host") == names.end())
        return fail("AccessDenied", "The host header must be signed");

    // Only the query form carries its signature inside the query, so presigned also serves as
    // skip_signature.
    auto creq = canonical_request(req, names, presigned, payload_hash);
    auto scope = fmt::format("{}/{}/s3/aws4_request", cred[1], creds.region);
    auto expected =
        to_hex(hmac_sha256(signing_key(creds, cred[1]), string_to_sign(stamp, scope, creq)));
    if (!constant_time_equal(expected, lower(signature)))
        return fail("SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you "
                    "provided. Check your key and signing method.");

    std::int64_t t = static_cast<std::int64_t>(now);
    // A presigned address signed at 12:00:00 for 60 seconds is accepted from 11:45:00 through
    // 12:01:00. The header form accepts 900 seconds on either side of its stamp.
    if (presigned) {
        if (t > when + expires) return fail("AccessDenied", "Request has expired");
        if (when > t + kMaxSkewSeconds) return fail("AccessDenied", "Request is not valid yet");
    } else if (when > t + kMaxSkewSeconds || when < t - kMaxSkewSeconds) {
        return fail("RequestTimeTooSkewed",
                    "The difference between the request time and the current time is too large.");
    }
    SigCheck ok;
    ok.ok = true;
    ok.status = 200;
    // Passed on in the sender's letter case, so a comparison with the body's digest has to allow
    // for upper-case hex.
    ok.payload_hash = payload_hash;
    return ok;
}

// expires_seconds must lie within 1 to 604800, or verify_sigv4 refuses the address. The order of
// the parameters does not matter, as canonical_query sorts them.
std::string presign(std::string_view method, std::string_view base, std::string_view path,
                    const Params& extra_query, const S3Credentials& creds, std::time_t now,
                    std::int64_t expires_seconds) {
    auto stamp = amz_date(now);
    auto date = stamp.substr(0, 8);
    auto scope = fmt::format("{}/{}/s3/aws4_request", date, creds.region);
    // Leaves host and port as the client's Host header will carry them: a base ending in
    // //host:9000/x gives host:9000.
    std::string host(base);
    if (auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
    if (auto p = host.find('/'); p != std::string::npos) host = host.substr(0, p);

    Params q = extra_query;
    q.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    q.emplace_back("X-Amz-Credential", fmt::format("{}/{}", creds.access_key, scope));
    q.emplace_back("X-Amz-Date", stamp);
    q.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
    q.emplace_back("X-Amz-SignedHeaders", "host");

    HttpRequest req;
    req.method = std::string(method);
    req.path = std::string(path);
    req.query = q;
    req.headers.push_back({"host", host});
    auto creq = canonical_request(req, {"host"}, true, "UNSIGNED-PAYLOAD");
    auto sig = to_hex(hmac_sha256(signing_key(creds, date), string_to_sign(stamp, scope, creq)));
    // The query in the address is the very text that was signed, already encoded and sorted. The
    // signature is appended afterwards and, being hex, needs no encoding.
    return fmt::format("{}{}?{}&X-Amz-Signature={}", base, aws_uri_encode(path, false),
                       canonical_query(q, false), sig);
}

// The host header is signed but not returned: the caller must send that same host, along with the
// same method, path, query and a body that matches the given hash.
std::vector<Header> sign_headers(std::string_view method, std::string_view host,
                                 std::string_view path, const Params& query,
                                 std::string_view payload_sha256_hex, const S3Credentials& creds,
                                 std::time_t now) {
    auto stamp = amz_date(now);
    auto date = stamp.substr(0, 8);
    auto scope = fmt::format("{}/{}/s3/aws4_request", date, creds.region);
    HttpRequest req;
    req.method = std::string(method);
    req.path = std::string(path);
    req.query = query;
    req.headers = {{"host", std::string(host)},
                   {"x-amz-content-sha256", std::string(payload_sha256_hex)},
                   {"x-amz-date", stamp}};
    // Already lower case and in alphabetical order; the SignedHeaders text below must list the
    // same names in the same order.
    std::vector<std::string> names = {"host", "x-amz-content-sha256", "x-amz-date"};
    auto creq = canonical_request(req, names, false, payload_sha256_hex);
    auto sig = to_hex(hmac_sha256(signing_key(creds, date), string_to_sign(stamp, scope, creq)));
    return {{"x-amz-date", stamp},
            {"x-amz-content-sha256", std::string(payload_sha256_hex)},
            {"Authorization",
             fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                         creds.access_key, scope, "host;x-amz-content-sha256;x-amz-date", sig)}};
}

}  // namespace orvane::service
