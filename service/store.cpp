/*
 * Keeps S3-style objects as files under one root, with their names, sizes and tags in SQLite
 * tables. A request goes through plan first, which checks the signature on its head and chooses
 * where the body goes, and then through handle, which checks the received body and dispatches to
 * the bucket or object methods. A part's body may be written straight to its final place in a file
 * shared by the upload and booked in memory, so that completing the upload can be a mere rename.
 * Rows change under the database mutex, and replaced or deleted files are removed after their
 * rows.
 */
#include "store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "crypto.hpp"
#include "db.hpp"
#include "shared/async/clock.hpp"
#include "shared/utc_time.hpp"

namespace orvane::service {

namespace fs = std::filesystem;

namespace {

// Cut to whole seconds, the resolution that http_date reads back.
std::string iso_now() {
    return format_rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// strptime stops after the seconds and ignores what follows, such as a zone mark; the stored
// fields are taken as UTC. Text that does not parse gives an empty string.
std::string http_date(const std::string& iso) {
    std::tm tm{};
    if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return {};
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Lets quoted and bare ETags compare as equal. Only one pair of quotes is removed, and only when
// both are there.
std::string unquote(std::string_view etag) {
    std::string s(etag);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// Two digits make one byte: 4142 gives "AB". Serves for continuation tokens and for turning the
// MD5 text of parts back into raw bytes.
std::string hex_decode(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
    // Four characters decode to three bytes; one group more than needed is reserved.
    std::string out((in.size() / 4 + 1) * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so one byte has to go for each '=' at the end:
    // "QQ==" reports 3, and 3 - 2 leaves the single byte "A".
    std::size_t pad = 0;
    if (!in.empty() && in.back() == '=') ++pad;
    if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Works in a single pass, so text that comes out of one entity is not read as the start of
// another. Entities it does not know are kept as they stand. The input is the ETags of a
// completion list, whose quotes may arrive in named or numeric form.
std::string xml_unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            auto end = s.find(';', i);
            if (end != std::string_view::npos) {
                auto ent = s.substr(i + 1, end - i - 1);
                const char* rep = ent == "quot"   ? "\""
                                  : ent == "amp"  ? "&"
                                  : ent == "lt"   ? "<"
                                  : ent == "gt"   ? ">"
                                  : ent == "apos" ? "'"
                                                  : nullptr;
                if (rep) {
                    out += rep;
                    i = end;
                    continue;
                }
                if (ent == "#34") {
                    out += '"';
                    i = end;
                    continue;
                }
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The text of each <tag ...>...</tag> inside `s`, in order (attributes such as xmlns skipped).
std::vector<std::string_view> elements(std::string_view s, std::string_view tag) {
    std::vector<std::string_view> out;
    std::string open = fmt::format("<{}", tag), close = fmt::format("</{}>", tag);
    std::size_t at = 0;
    while ((at = s.find(open, at)) != std::string_view::npos) {
        auto after = at + open.size();
        // The character after the name must end it, or a search for Part would also stop at
        // PartNumber.
        if (after >= s.size() || (s[after] != '>' && s[after] != ' ' && s[after] != '\t' &&
                                  s[after] != '\r' && s[after] != '\n')) {
            at = after;
            continue;
        }
        auto gt = s.find('>', after);
        // An element without its end stops the search; those found before it are still returned.
        if (gt == std::string_view::npos) break;
        auto start = gt + 1;
        auto end = s.find(close, start);
        if (end == std::string_view::npos) break;
        // The results are views into s, so the text behind s must outlive them.
        out.push_back(s.substr(start, end - start));
        at = end + close.size();
    }
    return out;
}

HttpResponse xml_answer(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.set_header("Content-Type", "application/xml");
    r.set_header("x-amz-request-id", random_hex(8));
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body;
    return r;
}

// Copies `len` bytes of a file from `from_at` into `out_fd` at `at`, inside the kernel (no
// user-space copy); false when the source is shorter.
bool copy_range(const std::string& from, std::uint64_t from_at, std::uint64_t len, int out_fd,
                std::uint64_t at) {
    // copy_file_range advances these two offsets itself; as they are passed explicitly, the file
    // positions of the descriptors are not used.
    auto in_off = static_cast<loff_t>(from_at);
    auto out_off = static_cast<loff_t>(at);
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = true;
    while (len > 0) {
        // At most 1 GiB for one call, so a range of 2.5 GiB takes at least three rounds.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 30));
        auto n = ::copy_file_range(in, &in_off, out_fd, &out_off, want, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the source ended with bytes still wanted, which counts as a failure,
        // since the object would come out short. What was already written stays; the caller
        // deletes the file.
        if (n <= 0) {
            ok = false;
            break;
        }
        len -= static_cast<std::uint64_t>(n);
    }
    ::close(in);
    return ok;
}

// The largest part S3 takes: a larger place in the data file is never reserved.
constexpr std::uint64_t kMaxPartSize = 5ull << 30;

// "bytes=a-b", "bytes=a-" or "bytes=-n" as (offset, length); length 0 means the whole object
// (forms this store does not serve, such as several ranges, are answered in full, as S3 does).
// Empty when the range lies outside the object.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view h,
                                                                   std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (h.substr(0, kUnit.size()) != kUnit || h.find(',') != std::string_view::npos)
        return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    auto range_text = h.substr(kUnit.size());
    auto dash = range_text.find('-');
    if (dash == std::string_view::npos) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    auto num = [](std::string_view t, std::uint64_t& out) {
        // Nineteen digits fit into 64 bits without overflow. Longer text counts as no number.
        if (t.empty() || t.size() > 19) return false;
        out = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    // For a size of 100: bytes=10-19 gives (10, 10), bytes=90- gives (90, 10), bytes=-30 gives
    // (70, 30), bytes=95-200 gives (95, 5) and bytes=100- gives nothing.
    std::uint64_t a = 0, b = 0;
    bool has_a = num(range_text.substr(0, dash), a), has_b = num(range_text.substr(dash + 1), b);
    if (!has_a && !has_b) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    if (!has_a) {  // the last b bytes
        if (b == 0 || size == 0) return std::nullopt;
        b = std::min(b, size);
        return std::pair{size - b, b};
    }
    if (a >= size) return std::nullopt;
    // An end past the object is cut to its last byte. The test above has made sure that size is at
    // least 1, so size - 1 cannot wrap around.
    if (!has_b || b >= size) b = size - 1;
    // A reversed range such as 20-10 is answered with the whole object.
    if (b < a) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    return std::pair{a, b - a + 1};
}

// Best effort: errors and files that are already gone are ignored. complete_upload relies on this,
// as its list can name one file several times, or one that has been moved away.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Packs the headers into one text column, one name:value line for each, with names in lower case.
// apply_metadata unpacks it and cuts at the first colon, so values may hold colons themselves.
std::string user_metadata(const HttpRequest& req) {
    std::string out;
    for (const auto& h : req.headers) {
        auto name = lower(h.name);
        if (name.rfind("x-amz-meta-", 0) == 0) out += fmt::format("{}:{}\n", name, h.value);
    }
    return out;
}

void apply_metadata(HttpResponse& r, std::string_view meta) {
    while (!meta.empty()) {
        auto eol = meta.find('\n');
        auto line = meta.substr(0, eol);
        // On a last line without a newline eol is npos, and npos + 1 would be 0, which would start
        // over at the same line for ever.
        meta = eol == std::string_view::npos ? std::string_view() : meta.substr(eol + 1);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            r.set_header(line.substr(0, colon), std::string(line.substr(colon + 1)));
    }
}

}  // namespace

// Goes through app_clock, while iso_now reads the system clock directly: signature checks follow
// the former, the times stored in the tables the latter.
std::time_t service_now() {
    return std::chrono::system_clock::to_time_t(rt::app_clock().system_now());
}

// Reads the source once and never its own output, so an ampersand that it writes is not escaped
// again. Only the apostrophe differs by caller: a numeric reference for HTML, a named entity for
// XML.
std::string markup_escape(std::string_view s, std::string_view apostrophe) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += apostrophe;
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string xml_escape(std::string_view s) { return markup_escape(s, "&apos;"); }

HttpResponse s3_error(int status, std::string_view code, std::string_view message,
                      std::string_view resource) {
    // One id for both the body and the header. The header is set again below because xml_answer
    // has put in one of its own.
    auto id = random_hex(8);
    auto r = xml_answer(
        status, fmt::format("<Error><Code>{}</Code><Message>{}</Message><Resource>{}"
                            "</Resource><RequestId>{}</RequestId></Error>",
                            xml_escape(code), xml_escape(message), xml_escape(resource), id));
    r.set_header("x-amz-request-id", id);
    return r;
}

ObjectStore::ObjectStore(Db& db, std::string root, S3Credentials creds, std::uint64_t min_part_size)
    : db_(db), root_(std::move(root)), creds_(std::move(creds)), min_part_size_(min_part_size) {
    // The three directories lie under one root so that a finished body can be renamed from spool
    // to its final place; a rename does not work across file systems.
    for (auto sub : {"objects", "parts", "spool"}) fs::create_directories(fs::path(root_) / sub);
    std::lock_guard lock(db_.mutex());
    db_.exec(R"(
CREATE TABLE IF NOT EXISTS s3_buckets(name TEXT PRIMARY KEY, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS s3_objects(bucket TEXT NOT NULL, key TEXT NOT NULL, size INTEGER NOT NULL,
  etag TEXT NOT NULL, content_type TEXT NOT NULL, file TEXT NOT NULL, meta TEXT NOT NULL DEFAULT '',
  modified TEXT NOT NULL, PRIMARY KEY(bucket, key));
CREATE TABLE IF NOT EXISTS s3_uploads(upload_id TEXT PRIMARY KEY, bucket TEXT NOT NULL, key TEXT NOT NULL,
  content_type TEXT NOT NULL, meta TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS s3_parts(upload_id TEXT NOT NULL, part_number INTEGER NOT NULL, etag TEXT NOT NULL,
  size INTEGER NOT NULL, file TEXT NOT NULL, file_offset INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(upload_id, part_number));
)");
    // Stores made before parts could share a file.
    Stmt has_offset(db_, "SELECT 1 FROM pragma_table_info('s3_parts') WHERE name = 'file_offset'");
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so the column has to be added
    // separately. Zero is right for rows whose part has a file of its own.
    if (!has_offset.step())
        db_.exec("ALTER TABLE s3_parts ADD COLUMN file_offset INTEGER NOT NULL DEFAULT 0");
}

// OR IGNORE keeps the first creation time, so creating a bucket again succeeds and changes
// nothing.
void ObjectStore::ensure_bucket(const std::string& bucket) {
    std::lock_guard lock(db_.mutex());
    Stmt(db_, "INSERT OR IGNORE INTO s3_buckets(name, created_at) VALUES (?1, ?2)")
        .bind(1, bucket)
        .bind(2, iso_now())
        .run();
}

bool ObjectStore::bucket_exists(const std::string& bucket) {
    auto reader = db_.reader();
    Stmt s(*reader, "SELECT 1 FROM s3_buckets WHERE name = ?1");
    s.bind(1, bucket);
    return s.step();
}

// Works on the head alone. It refuses a bad signature or a chunk-signed body at once, and
// otherwise decides between a file and memory for the body. It has to run before handle, which
// depends on the hash recorded here.
BodyPlan ObjectStore::plan(HttpRequest& head) {
    BodyPlan plan;
    auto check = verify_sigv4(head, creds_, service_now());
    if (!check.ok) {
        plan.kind = BodyPlan::Kind::Reject;
        plan.reject = s3_error(check.status, check.code, check.message, head.path);
        return plan;
    }
    // A streaming marker means that the body is cut into chunks with signatures in between; stored
    // as received, that framing would end up in the object.
    if (check.payload_hash.rfind("STREAMING-", 0) == 0) {
        plan.kind = BodyPlan::Kind::Reject;
        plan.reject =
            s3_error(501, "NotImplemented", "Chunked payload signing is not supported", head.path);
        return plan;
    }
    // handle answers AccessDenied while this field is empty, so setting it is what marks the
    // request as verified.
    head.verified_payload_hash = check.payload_hash;
    // The search starts after the leading slash. In /bucket/key the slash is found at 7 and text
    // follows, so it is an object; /bucket and /bucket/ are not.
    auto slash = head.path.find('/', 1);
    bool object = slash != std::string::npos && slash + 1 < head.path.size();
    if (head.method == "PUT" && object) {
        plan.kind = BodyPlan::Kind::Spool;
        plan.spool_dir = (fs::path(root_) / "spool").string();
        // Presigned and unsigned-payload bodies need no SHA-256; MD5 makes the ETag.
        plan.sha256 = check.payload_hash != "UNSIGNED-PAYLOAD";
        // May replace the spool file by a place in the shared data file. If it books none, the
        // part is spooled and upload_part moves it to a file of its own.
        if (head.has_query("uploadId")) place_part(head, plan);
    } else {
        // Requests other than an object PUT, a completion list among them, get at most 8 MiB.
        plan.memory_limit = 8ull << 20;
    }
    return plan;
}

// Tries to give a part's body its final place in the upload's shared file. An early return is not
// an error: the plan stays a plain spool, and bad arguments are reported later by upload_part.
void ObjectStore::place_part(HttpRequest& head, BodyPlan& plan) {
    const auto upload_id = head.query_param("uploadId");
    const auto number_text = head.query_param("partNumber").value_or("");
    char* end = nullptr;
    const long number = std::strtol(number_text.c_str(), &end, 10);
    if (!upload_id || number_text.empty() || *end != '\0' || number < 1 || number > 10000) return;
    // The length must be known before the body arrives: one that turned out longer than its slot
    // would run into the next part.
    if (head.has_header("Transfer-Encoding")) return;
    const std::string length_text(head.header("Content-Length"));
    std::uint64_t length = 0;
    if (length_text.empty() || length_text.size() > 19) return;
    for (char c : length_text) {
        if (c < '0' || c > '9') return;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length == 0) return;

    // Held to the end of the method and taken before the database mutex. Code that already holds
    // the database mutex must not ask for this one, or two threads could wait for each other.
    std::lock_guard lock(layouts_->mutex);
    auto it = layouts_->by_upload.find(*upload_id);
    if (it == layouts_->by_upload.end()) {
        // Part 1 sets the size of every place; a part that comes first with another number
        // cannot tell where it lies.
        if (number != 1 || length > kMaxPartSize) return;
        {
            // An id without a row gets no directory and no entry, so unknown ids leave nothing
            // behind.
            std::lock_guard db_lock(db_.mutex());
            Stmt u(db_, "SELECT 1 FROM s3_uploads WHERE upload_id = ?1");
            u.bind(1, *upload_id);
            if (!u.step()) return;
        }
        const auto dir = fs::path(root_) / "parts" / *upload_id;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return;
        Layout layout;
        // The layouts live in memory only, while stored parts outlast a restart. The random name
        // keeps a new layout of the same upload from writing over a data file that rows still
        // name.
        layout.file = (dir / fmt::format("data-{}", random_hex(6))).string();
        layout.slot = length;
        it = layouts_->by_upload.emplace(*upload_id, std::move(layout)).first;
    }
    // A part longer than the slot is spooled instead. A shorter one leaves a gap before the next,
    // which complete_upload notices from the offsets and then copies the parts.
    Layout& layout = it->second;
    // A place already holding a stored part keeps it: a new body that fails half-way must not
    // spoil the bytes the part list may still name.
    if (length > layout.slot || layout.places.contains(static_cast<int>(number))) return;
    // False means booked but not yet stored. As long as the entry exists, another body for the
    // same number is spooled, so two bodies are never written to one slot.
    layout.places[static_cast<int>(number)] = false;
    plan.spool_file = layout.file;
    // With slots of 5 MiB, part 3 starts at 2 * 5 = 10 MiB. The cast makes the multiplication 64
    // bits wide.
    plan.spool_offset = static_cast<std::uint64_t>(number - 1) * layout.slot;
    // A body that never reaches the handler, or is refused there, frees its place.
    struct Release {
        // The weak pointer lets a request outlive the store: the destructor then finds the layouts
        // gone and does nothing.
        Release(std::weak_ptr<Layouts> l, std::string id, int n)
            : layouts(std::move(l)), upload_id(std::move(id)), number(n) {}
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        std::weak_ptr<Layouts> layouts;
        std::string upload_id;
        int number;
        // Runs when the last copy of plan.hold is dropped. It frees only an entry that is still
        // false; a true one belongs to a stored part, and a missing one means that the upload has
        // ended or the place was freed.
        ~Release() {
            auto book = layouts.lock();
            if (!book) return;
            std::lock_guard lock(book->mutex);
            auto found = book->by_upload.find(upload_id);
            if (found == book->by_upload.end()) return;
            auto place = found->second.places.find(number);
            if (place != found->second.places.end() && !place->second)
                found->second.places.erase(place);
        }
    };
    // Has to be held until upload_part has run. If it were dropped earlier, the slot could be
    // booked for another body while this one was still being written.
    plan.hold = std::make_shared<Release>(layouts_, *upload_id, static_cast<int>(number));
}

// Turns the booking into a lasting one, so that the release leaves it alone. An upload that ended
// in the meantime has no entry any more, and nothing happens.
void ObjectStore::keep_part_place(const std::string& upload_id, int number) {
    std::lock_guard lock(layouts_->mutex);
    auto it = layouts_->by_upload.find(upload_id);
    if (it == layouts_->by_upload.end()) return;
    auto place = it->second.places.find(number);
    if (place != it->second.places.end()) place->second = true;
}

// Called once the upload's rows are gone. place_part looks for that row before it makes a layout,
// so a late part cannot bring the entry back.
void ObjectStore::forget_layout(const std::string& upload_id) {
    std::lock_guard lock(layouts_->mutex);
    layouts_->by_upload.erase(upload_id);
}

// True while new parts may still be written into the file. It must then stay on disk even if no
// row names it, since another body may be on its way into it.
bool ObjectStore::is_layout_file(const std::string& upload_id, const std::string& file) {
    std::lock_guard lock(layouts_->mutex);
    auto it = layouts_->by_upload.find(upload_id);
    return it != layouts_->by_upload.end() && it->second.file == file;
}

// Checks the body first and then dispatches by path: the root lists the buckets, /bucket goes to
// handle_bucket and /bucket/key to handle_object. No method therefore acts on a body that differs
// from what was signed or announced.
HttpResponse ObjectStore::handle(HttpRequest& req) {
    // The signature was checked on the head (an address that expires while its body is still
    // arriving stays accepted, as with S3); the body must match the hash it covered.
    const std::string& payload_hash = req.verified_payload_hash;
    if (payload_hash.empty()) return s3_error(403, "AccessDenied", "Access Denied", req.path);
    if (payload_hash != "UNSIGNED-PAYLOAD") {
        // A spooled body brings its digest along, since plan asks for SHA-256 whenever the payload
        // is signed; a body in memory is hashed here.
        auto actual = req.body_file.empty() ? sha256_hex(req.body) : req.body_sha256_hex;
        if (!constant_time_equal(lower(payload_hash), actual))
            return s3_error(400, "XAmzContentSHA256Mismatch",
                            "The provided 'x-amz-content-sha256' header does not match what was "
                            "computed.",
                            req.path);
    }
    if (auto md5 = req.header("Content-MD5"); !md5.empty()) {
        // The header carries the digest in base64 while the local one is hex, so it is decoded and
        // written as hex before the comparison. Text that does not decode counts as a mismatch.
        auto raw = base64_decode(md5);
        auto actual = req.body_file.empty() ? md5_hex(req.body) : req.body_md5_hex;
        if (!raw || to_hex(*raw) != actual)
            return s3_error(400, "BadDigest",
                            "The Content-MD5 you specified did not match what we received.",
                            req.path);
    }
    if (req.path == "/" || req.path.empty()) {
        if (req.method != "GET")
            return s3_error(405, "MethodNotAllowed",
                            "The specified method is not allowed against this resource.", req.path);
        std::string list;
        std::lock_guard lock(db_.mutex());
        Stmt s(db_, "SELECT name, created_at FROM s3_buckets ORDER BY name");
        while (s.step())
            list += fmt::format("<Bucket><Name>{}</Name><CreationDate>{}</CreationDate></Bucket>",
                                xml_escape(s.text(0)), s.text(1));
        return xml_answer(200, fmt::format("<ListAllMyBucketsResult><Owner><ID>orvane</ID></Owner>"
                                           "<Buckets>{}</Buckets></ListAllMyBucketsResult>",
                                           list));
    }
    auto slash = req.path.find('/', 1);
    // For /photos/a/b.jpg the bucket is photos and the key a/b.jpg: only the first slash after the
    // bucket cuts. substr takes a length, hence slash - 1.
    std::string bucket =
        req.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string key = slash == std::string::npos ? std::string() : req.path.substr(slash + 1);
    // An address such as /photos/ has an empty key and is treated as the bucket itself.
    if (key.empty()) return handle_bucket(req, bucket);
    // Checked here for all object requests, so the methods below take the bucket as existing.
    if (!bucket_exists(bucket))
        return s3_error(404, "NoSuchBucket", "The specified bucket does not exist", req.path);
    return handle_object(req, bucket, key);
}

HttpResponse ObjectStore::handle_bucket(HttpRequest& req, const std::string& bucket) {
    // Comes before the existence test because this is the request that creates the bucket.
    if (req.method == "PUT") {
        ensure_bucket(bucket);
        HttpResponse r;
        r.set_header("Location", "/" + bucket);
        return r;
    }
    if (!bucket_exists(bucket))
        return s3_error(404, "NoSuchBucket", "The specified bucket does not exist", req.path);
    if (req.method == "HEAD") return HttpResponse{};
    if (req.method == "GET") {
        if (req.has_query("location"))
            return xml_answer(
                200, fmt::format("<LocationConstraint>{}</LocationConstraint>", creds_.region));
        return list_objects(req, bucket);
    }
    return s3_error(405, "MethodNotAllowed",
                    "The specified method is not allowed against this resource.", req.path);
}

// Serves both listing versions from one query. They differ in where a page resumes (a token or
// start-after in version 2, a plain marker in version 1) and in how the answer names the next
// start. Either way, the last key that was consumed is where the next page goes on.
HttpResponse ObjectStore::list_objects(HttpRequest& req, const std::string& bucket) {
    const bool v2 = req.query_param("list-type").value_or("") == "2";
    const std::string prefix = req.query_param("prefix").value_or("");
    const std::string delimiter = req.query_param("delimiter").value_or("");
    const bool url_encode = req.query_param("encoding-type").value_or("") == "url";
    int max_keys = 1000;
    if (auto mk = req.query_param("max-keys")) {
        char* end = nullptr;
        long v = std::strtol(mk->c_str(), &end, 10);
        if (mk->empty() || *end != '\0' || v < 0)
            return s3_error(400, "InvalidArgument",
                            "Provided max-keys not an integer or within integer range", req.path);
        // A larger wish is cut to 1000, not refused.
        max_keys = static_cast<int>(std::min<long>(v, 1000));
    }
    std::string after;
    if (v2) {
        if (auto token = req.query_param("continuation-token")) {
            // The token is the hex form of the last key consumed, b1 giving 6231, so the store
            // keeps nothing between pages. It takes precedence over start-after.
            after = hex_decode(*token);
        } else {
            after = req.query_param("start-after").value_or("");
        }
    } else {
        after = req.query_param("marker").value_or("");
    }
    // URL encoding already removes the characters that XML reserves; without it, the escape alone
    // has to do so.
    auto enc = [&](const std::string& s) {
        return xml_escape(url_encode ? aws_uri_encode(s, false) : s);
    };

    std::string contents, prefixes, last;
    int count = 0;
    bool truncated = false;
    {
        std::lock_guard lock(db_.mutex());
        // The prefix is compared by substr and not by LIKE, so % and _ in keys have no special
        // meaning. The strict key > ?2 leaves out the key that ended the page before.
        Stmt s(
            db_,
            "SELECT key, size, etag, modified FROM s3_objects WHERE bucket = ?1 AND key > ?2 AND "
            "substr(key, 1, length(?3)) = ?3 ORDER BY key");
        s.bind(1, bucket).bind(2, after).bind(3, prefix);
        std::string last_prefix;
        while (s.step()) {
            std::string key = s.text(0);
            std::string common;
            if (!delimiter.empty()) {
                // Looks for the delimiter only after the prefix. With prefix a/ and delimiter /,
                // the key a/b/c.jpg is grouped under a/b/, while a/c.jpg is listed by itself.
                auto d = key.find(delimiter, prefix.size());
                if (d != std::string::npos) common = key.substr(0, d + delimiter.size());
            }
            // Keys of one group follow each other in the sorted order, so comparing with the last
            // prefix is enough to list it once. The key still moves last forward, so the next page
            // starts behind the group. This stands before the limit test because further keys of a
            // listed group do not make the page truncated.
            if (!common.empty() && common == last_prefix) {
                last = key;
                continue;
            }
            // Reached only when another entry exists, so a page that ends exactly with the last
            // key is not marked. With max-keys 2 and keys a, b, c, the third sets the flag and
            // last stays at b.
            if (count >= max_keys) {
                truncated = true;
                break;
            }
            ++count;
            last = key;
            if (!common.empty()) {
                last_prefix = common;
                prefixes += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>",
                                        enc(common));
            } else {
                contents += fmt::format(
                    "<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>{}</ETag><Size>{}"
                    "</Size><StorageClass>STANDARD</StorageClass></Contents>",
                    enc(key), s.text(3), xml_escape(s.text(2)), s.i64(1));
            }
        }
    }
    std::string body = fmt::format(
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>{}</Name>"
        "<Prefix>{}</Prefix>",
        xml_escape(bucket), enc(prefix));
    if (v2) {
        // Counts keys and common prefixes together, just as the limit does.
        body += fmt::format("<KeyCount>{}</KeyCount>", count);
        if (auto token = req.query_param("continuation-token"))
            body += fmt::format("<ContinuationToken>{}</ContinuationToken>", xml_escape(*token));
        if (truncated)
            body += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", to_hex(last));
    } else {
        body += fmt::format("<Marker>{}</Marker>", enc(after));
        // Sent only with a delimiter, when the last entry of a page may be a group. Without one,
        // the client can go on from the last key listed.
        if (truncated && !delimiter.empty())
            body += fmt::format("<NextMarker>{}</NextMarker>", enc(last));
    }
    body += fmt::format("<MaxKeys>{}</MaxKeys>", max_keys);
    if (!delimiter.empty()) body += fmt::format("<Delimiter>{}</Delimiter>", enc(delimiter));
    if (url_encode) body += "<EncodingType>url</EncodingType>";
    body += fmt::format("<IsTruncated>{}</IsTruncated>{}{}</ListBucketResult>",
                        truncated ? "true" : "false", contents, prefixes);
    return xml_answer(200, std::move(body));
}

// For PUT, POST and DELETE, uploadId turns a request on the object into one on a multipart upload.
// In a POST, uploads is looked at first, as it starts a new one.
HttpResponse ObjectStore::handle_object(HttpRequest& req, const std::string& bucket,
                                        const std::string& key) {
    const auto upload_id = req.query_param("uploadId");
    if (req.method == "PUT") {
        if (req.has_header("x-amz-copy-source"))
            return s3_error(501, "NotImplemented", "Server-side copy is not supported", req.path);
        return upload_id ? upload_part(req, bucket, key) : put_object(req, bucket, key);
    }
    if (req.method == "POST") {
        if (req.has_query("uploads")) {
            // Type and metadata come with this request and not with the completion, so they wait
            // in the upload's row until complete_upload copies them to the object.
            std::string id = create_upload(bucket, key,
                                           req.has_header("Content-Type")
                                               ? std::string(req.header("Content-Type"))
                                               : "binary/octet-stream");
            if (auto meta = user_metadata(req); !meta.empty()) {
                std::lock_guard lock(db_.mutex());
                Stmt(db_, "UPDATE s3_uploads SET meta = ?1 WHERE upload_id = ?2")
                    .bind(1, meta)
                    .bind(2, id)
                    .run();
            }
            return xml_answer(200, fmt::format("<InitiateMultipartUploadResult xmlns=\"http://s3."
                                               "amazonaws.com/doc/2006-03-01/\"><Bucket>{}</Bucket>"
                                               "<Key>{}</Key><UploadId>{}</UploadId>"
                                               "</InitiateMultipartUploadResult>",
                                               xml_escape(bucket), xml_escape(key), id));
        }
        if (upload_id) return complete(req, bucket, key);
        return s3_error(400, "InvalidRequest", "Unsupported POST request", req.path);
    }
    if (req.method == "DELETE") {
        if (upload_id) {
            if (!abort_upload(bucket, key, *upload_id))
                return s3_error(404, "NoSuchUpload",
                                "The specified upload does not exist. The upload ID may be "
                                "invalid, or the upload may have been aborted or completed.",
                                req.path);
            HttpResponse r;
            r.status = 204;
            return r;
        }
        // The file's name is read before the row is deleted, and the file is removed after the
        // mutex is released. A failure in between leaves an unused file, not a row that names a
        // missing one. An unknown key gets 204 too.
        std::string file;
        {
            std::lock_guard lock(db_.mutex());
            Stmt s(db_, "SELECT file FROM s3_objects WHERE bucket = ?1 AND key = ?2");
            s.bind(1, bucket).bind(2, key);
            if (s.step()) file = s.text(0);
            Stmt(db_, "DELETE FROM s3_objects WHERE bucket = ?1 AND key = ?2")
                .bind(1, bucket)
                .bind(2, key)
                .run();
        }
        if (!file.empty()) remove_quietly(file);
        HttpResponse r;
        r.status = 204;
        return r;
    }
    if (req.method == "GET" || req.method == "HEAD") {
        std::string file, meta;
        std::optional<StoredObject> obj;
        {
            auto reader = db_.reader();
            Stmt s(*reader,
                   "SELECT size, etag, content_type, modified, file, meta FROM s3_objects WHERE "
                   "bucket = ?1 AND key = ?2");
            s.bind(1, bucket).bind(2, key);
            if (s.step()) {
                obj = StoredObject{key, static_cast<std::uint64_t>(s.i64(0)), s.text(1), s.text(2),
                                   s.text(3)};
                file = s.text(4);
                meta = s.text(5);
            }
        }
        if (!obj) {
            // A HEAD answer carries no body, so the XML error is left out.
            if (req.method == "HEAD") {
                HttpResponse r;
                r.status = 404;
                return r;
            }
            return s3_error(404, "NoSuchKey", "The specified key does not exist.", req.path);
        }
        HttpResponse r;
        r.set_header("ETag", obj->etag);
        r.set_header("Content-Type", obj->content_type);
        r.set_header("Last-Modified", http_date(obj->modified));
        r.set_header("Accept-Ranges", "bytes");
        // user_metadata stores only names that begin with x-amz-meta-, so these cannot clash with
        // the headers set above.
        apply_metadata(r, meta);
        if (req.method == "HEAD") {
            // No file is attached to a HEAD answer, so the object's length has to be stated
            // explicitly.
            r.set_header("Content-Length", std::to_string(obj->size));
            return r;
        }
        // The body is described as a span of a file and not read here. The whole object is the
        // default, which a range narrows below.
        r.file_path = file;
        r.file_size = obj->size;
        if (auto range = req.header("Range"); !range.empty() && req.method == "GET") {
            // No value means 416, a length of 0 keeps the full answer with 200, and a span gives
            // 206. The last 30 of 100 bytes are reported as bytes 70-99/100: both ends are
            // included, hence the minus 1.
            auto span = parse_range(range, obj->size);
            if (!span)
                return s3_error(416, "InvalidRange", "The requested range is not satisfiable",
                                req.path);
            if (span->second > 0) {
                r.status = 206;
                r.file_offset = span->first;
                r.file_size = span->second;
                r.set_header("Content-Range",
                             fmt::format("bytes {}-{}/{}", span->first,
                                         span->first + span->second - 1, obj->size));
            }
        }
        return r;
    }
    return s3_error(405, "MethodNotAllowed",
                    "The specified method is not allowed against this resource.", req.path);
}

// Expects a body spooled to a file, with its MD5, as plan arranges for an object PUT. The file is
// renamed to a fresh random name, so keys do not shape paths on disk and the bytes of an older
// object are not overwritten. The row then switches to the new file in one transaction.
HttpResponse ObjectStore::put_object(HttpRequest& req, const std::string& bucket,
                                     const std::string& key) {
    auto dest = (fs::path(root_) / "objects" / random_hex(16)).string();
    std::error_code ec;
    fs::rename(req.body_file, dest, ec);
    if (ec)
        return s3_error(500, "InternalError", "We encountered an internal error. Please try again.",
                        req.path);
    std::string etag = fmt::format("\"{}\"", req.body_md5_hex);
    std::string old;
    {
        std::lock_guard lock(db_.mutex());
        Tx tx(db_);
        // Read before the row is replaced; afterwards the old file's name would be lost and the
        // file would stay for ever.
        Stmt s(db_, "SELECT file FROM s3_objects WHERE bucket = ?1 AND key = ?2");
        s.bind(1, bucket).bind(2, key);
        if (s.step()) old = s.text(0);
        Stmt(db_,
             "INSERT OR REPLACE INTO s3_objects(bucket, key, size, etag, content_type, file, meta, "
             "modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
            .bind(1, bucket)
            .bind(2, key)
            .bind(3, static_cast<std::int64_t>(req.body_size))
            .bind(4, etag)
            .bind(5, req.has_header("Content-Type") ? std::string(req.header("Content-Type"))
                                                    : std::string("binary/octet-stream"))
            .bind(6, dest)
            .bind(7, user_metadata(req))
            .bind(8, iso_now())
            .run();
        tx.commit();
    }
    // Only after the commit: if that failed, the old row would still stand and need its file.
    if (!old.empty()) remove_quietly(old);
    HttpResponse r;
    r.set_header("ETag", etag);
    return r;
}

// The random id is the row's key and also names the upload's directory under parts, which is made
// only when a part needs it.
std::string ObjectStore::create_upload(const std::string& bucket, const std::string& key,
                                       const std::string& content_type) {
    std::string id = random_hex(24);
    std::lock_guard lock(db_.mutex());
    Stmt(db_,
         "INSERT INTO s3_uploads(upload_id, bucket, key, content_type, created_at) VALUES (?1, ?2, "
         "?3, ?4, ?5)")
        .bind(1, id)
        .bind(2, bucket)
        .bind(3, key)
        .bind(4, content_type)
        .bind(5, iso_now())
        .run();
    return id;
}

// Bucket and key are compared along with the id, so an id used on another object's address counts
// as unknown.
bool ObjectStore::upload_exists(const std::string& bucket, const std::string& key,
                                const std::string& upload_id) {
    std::lock_guard lock(db_.mutex());
    Stmt s(db_, "SELECT 1 FROM s3_uploads WHERE upload_id = ?1 AND bucket = ?2 AND key = ?3");
    s.bind(1, upload_id).bind(2, bucket).bind(3, key);
    return s.step();
}

// Records one part whose body either lies in its slot of the shared file already or is moved from
// the spool to a file of its own. Sending a number again replaces the earlier part. The upload is
// looked up twice: here to refuse early, and again in the transaction, because it may end in
// between.
HttpResponse ObjectStore::upload_part(HttpRequest& req, const std::string& bucket,
                                      const std::string& key) {
    auto upload_id = *req.query_param("uploadId");
    auto number_text = req.query_param("partNumber").value_or("");
    char* end = nullptr;
    long number = std::strtol(number_text.c_str(), &end, 10);
    if (number_text.empty() || *end != '\0' || number < 1 || number > 10000)
        return s3_error(400, "InvalidArgument",
                        "Part number must be an integer between 1 and 10000, inclusive", req.path);
    if (!upload_exists(bucket, key, upload_id))
        return s3_error(404, "NoSuchUpload",
                        "The specified upload does not exist. The upload ID may be invalid, or the "
                        "upload may have been aborted or completed.",
                        req.path);
    // A body written in place names the shared file, which holds other parts too, so it is neither
    // moved here nor deleted when the upload turns out to be gone.
    const bool in_place = req.body_in_place;
    std::string dest = req.body_file;
    if (!in_place) {
        auto dir = fs::path(root_) / "parts" / upload_id;
        std::error_code ec;
        fs::create_directories(dir, ec);
        // The random suffix lets several bodies for one number exist side by side until the row
        // decides which of them counts.
        dest = (dir / fmt::format("{}-{}", number, random_hex(6))).string();
        fs::rename(req.body_file, dest, ec);
        if (ec)
            return s3_error(500, "InternalError",
                            "We encountered an internal error. Please try again.", req.path);
    }
    std::string etag = fmt::format("\"{}\"", req.body_md5_hex);
    std::string old;
    bool old_shared = false;
    bool still_open = true;
    {
        std::lock_guard lock(db_.mutex());
        Tx tx(db_);
        // This look and the insert below happen under one lock, so no part row can be added to an
        // upload that has just been completed or aborted.
        Stmt u(db_, "SELECT 1 FROM s3_uploads WHERE upload_id = ?1");
        u.bind(1, upload_id);
        still_open = u.step();
        if (still_open) {
            Stmt s(db_, "SELECT file FROM s3_parts WHERE upload_id = ?1 AND part_number = ?2");
            s.bind(1, upload_id).bind(2, static_cast<std::int64_t>(number));
            if (s.step()) old = s.text(0);
            Stmt(db_,
                 "INSERT OR REPLACE INTO s3_parts(upload_id, part_number, etag, size, file, "
                 "file_offset) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                .bind(1, upload_id)
                .bind(2, static_cast<std::int64_t>(number))
                .bind(3, etag)
                .bind(4, static_cast<std::int64_t>(req.body_size))
                .bind(5, dest)
                .bind(6, static_cast<std::int64_t>(req.body_offset))
                .run();
            if (!old.empty()) {
                // Asked after the row has been replaced, so a hit means that some current part,
                // possibly this one, lies in the old file and the file must stay.
                Stmt other(db_, "SELECT 1 FROM s3_parts WHERE upload_id = ?1 AND file = ?2");
                other.bind(1, upload_id).bind(2, old);
                old_shared = other.step();
            }
        }
        tx.commit();
    }
    if (!still_open) {
        if (!in_place) remove_quietly(dest);
        return s3_error(404, "NoSuchUpload",
                        "The specified upload does not exist. The upload ID may be invalid, or the "
                        "upload may have been aborted or completed.",
                        req.path);
    }
    // Without this the release would free the slot, and a later body for the same number could be
    // written over bytes that the row now names.
    if (in_place) keep_part_place(upload_id, static_cast<int>(number));
    // The data file stays while other parts lie or are being written in it.
    if (!old.empty() && !old_shared && !is_layout_file(upload_id, old)) remove_quietly(old);
    HttpResponse r;
    r.set_header("ETag", etag);
    return r;
}

// Only parses the list; complete_upload compares it with what is stored. The XML is in memory,
// since plan spools only the bodies of PUT requests.
HttpResponse ObjectStore::complete(HttpRequest& req, const std::string& bucket,
                                   const std::string& key) {
    auto upload_id = *req.query_param("uploadId");
    std::vector<PartRef> parts;
    auto root = elements(req.body, "CompleteMultipartUpload");
    if (root.empty())
        return s3_error(400, "MalformedXML",
                        "The XML you provided was not well-formed or did not validate against our "
                        "published schema.",
                        req.path);
    for (auto part : elements(root.front(), "Part")) {
        auto num = elements(part, "PartNumber");
        auto etag = elements(part, "ETag");
        // Each Part must hold exactly one number and one tag; a missing or repeated one refuses
        // the whole list before anything is touched.
        if (num.size() != 1 || etag.size() != 1)
            return s3_error(400, "MalformedXML",
                            "The XML you provided was not well-formed or did not validate against "
                            "our published schema.",
                            req.path);
        char* end = nullptr;
        std::string n(num.front());
        long v = std::strtol(n.c_str(), &end, 10);
        if (n.empty() || *end != '\0')
            return s3_error(400, "MalformedXML",
                            "The XML you provided was not well-formed or did not validate against "
                            "our published schema.",
                            req.path);
        // Quotes in the tag may arrive as entities and are turned back here, so that the later
        // comparison can strip them.
        parts.push_back({static_cast<int>(v), xml_unescape(etag.front())});
    }
    auto result = complete_upload(bucket, key, upload_id, parts);
    if (!result)
        return s3_error(result.error().status, result.error().code, result.error().message,
                        req.path);
    return xml_answer(
        200, fmt::format("<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/"
                         "2006-03-01/\"><Location>/{}/{}</Location><Bucket>{}</Bucket><Key>{}"
                         "</Key><ETag>{}</ETag></CompleteMultipartUploadResult>",
                         xml_escape(bucket), xml_escape(key), xml_escape(bucket), xml_escape(key),
                         xml_escape(*result)));
}

// Works in four steps: check the list under the mutex, build the file without it, switch the rows
// in one transaction, then clean up. Building without the mutex keeps a long copy from holding up
// other requests, which is why the upload is looked up again before the rows change.
std::expected<std::string, StoreError> ObjectStore::complete_upload(
    const std::string& bucket, const std::string& key, const std::string& upload_id,
    const std::vector<PartRef>& parts) {
    const StoreError no_upload{404, "NoSuchUpload",
                               "The specified upload does not exist. The upload ID may be invalid, "
                               "or the upload may have been aborted or completed."};
    const StoreError invalid_part{
        400, "InvalidPart",
        "One or more of the specified parts could not be found. The part might not have been "
        "uploaded, or the specified entity tag might not have matched the part's entity tag."};
    if (parts.empty())
        return std::unexpected(
            StoreError{400, "MalformedXML", "You must specify at least one part"});
    struct Stored {
        std::string etag, file;
        std::uint64_t size, offset;
    };
    std::vector<Stored> chosen;
    std::string content_type, meta;
    {
        std::lock_guard lock(db_.mutex());
        Stmt u(db_,
               "SELECT content_type, meta FROM s3_uploads WHERE upload_id = ?1 AND bucket = ?2 AND "
               "key = ?3");
        u.bind(1, upload_id).bind(2, bucket).bind(3, key);
        if (!u.step()) return std::unexpected(no_upload);
        content_type = u.text(0);
        meta = u.text(1);
        // Starting at 0 makes numbers below 1 fail together with repeated and falling ones. Gaps
        // are allowed: 1, 3, 7 passes, while 1, 3, 3 does not.
        int previous = 0;
        for (const auto& p : parts) {
            if (p.number <= previous)
                return std::unexpected(
                    StoreError{400, "InvalidPartOrder",
                               "The list of parts was not in ascending order. The parts list must "
                               "be specified in order by part number."});
            previous = p.number;
            Stmt s(db_,
                   "SELECT etag, size, file, file_offset FROM s3_parts WHERE upload_id = ?1 AND "
                   "part_number = ?2");
            s.bind(1, upload_id).bind(2, static_cast<std::int64_t>(p.number));
            // The tag has to be the one now stored for the number, so a part that was replaced by
            // other content after the client noted its tag is refused. Quotes on either side do
            // not matter.
            if (!s.step() || unquote(s.text(0)) != unquote(p.etag))
                return std::unexpected(invalid_part);
            chosen.push_back({s.text(0), s.text(2), static_cast<std::uint64_t>(s.i64(1)),
                              static_cast<std::uint64_t>(s.i64(3))});
        }
    }
    // Stops before the last part, which may have any size; an upload of a single part therefore
    // passes however small it is.
    for (std::size_t i = 0; i + 1 < chosen.size(); ++i) {
        if (chosen[i].size < min_part_size_)
            return std::unexpected(StoreError{
                400, "EntityTooSmall",
                "Your proposed upload is smaller than the minimum allowed object size."});
    }
    // Parts that lie one after another from the start of one file are the object already: the
    // file is taken as it is. Otherwise the parts are copied into a new file.
    bool laid_out = true;
    // The sum so far is also the offset at which the next part must lie. Parts of 8, 8 and 3 MiB
    // at 0, 8 and 16 MiB can be taken as they are. If the second had only 6 MiB, the third would
    // still lie at 16 where 14 is expected, and the parts would be copied.
    std::uint64_t total = 0;
    std::string md5s;
    for (const auto& c : chosen) {
        if (c.file != chosen.front().file || c.offset != total) laid_out = false;
        total += c.size;
        // Collects the raw digests and not their hex text, because the multipart ETag is the MD5
        // of these joined bytes.
        md5s += hex_decode(unquote(c.etag));
    }
    const StoreError internal{500, "InternalError",
                              "We encountered an internal error. Please try again."};
    auto dest = (fs::path(root_) / "objects" / random_hex(16)).string();
    if (laid_out) {
        std::error_code moved;
        // Takes over the whole file in one step, whatever its size, since a rename copies no data.
        fs::rename(chosen.front().file, dest, moved);
        if (moved) return std::unexpected(internal);
    } else {
        // O_EXCL makes the open fail if the name exists, so no other object's file can be written
        // over.
        int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(internal);
        bool ok = true;
        // The position in the new file. Parts are packed without gaps in the order of the list,
        // wherever they lay in their source files.
        std::uint64_t at = 0;
        for (const auto& c : chosen) {
            if (!copy_range(c.file, c.offset, c.size, fd, at)) {
                ok = false;
                break;
            }
            at += c.size;
        }
        ::close(fd);
        if (!ok) {
            remove_quietly(dest);
            return std::unexpected(internal);
        }
    }
    // For three parts the tag ends in -3. It is a digest of digests, so it does not equal the MD5
    // of the object's content.
    std::string etag = fmt::format("\"{}-{}\"", md5_hex(md5s), chosen.size());
    std::string old;
    std::vector<std::string> part_files;
    {
        std::lock_guard lock(db_.mutex());
        Tx tx(db_);
        Stmt u(db_, "SELECT 1 FROM s3_uploads WHERE upload_id = ?1");
        u.bind(1, upload_id);
        if (!u.step()) {
            // Aborted meanwhile: the abort already removed the parts.
            remove_quietly(dest);
            return std::unexpected(no_upload);
        }
        Stmt s(db_, "SELECT file FROM s3_objects WHERE bucket = ?1 AND key = ?2");
        s.bind(1, bucket).bind(2, key);
        if (s.step()) old = s.text(0);
        // Gathers the files of all parts, including those left out of the list, because the
        // upload's end makes them useless. It has to come before the rows are deleted.
        Stmt pf(db_, "SELECT file FROM s3_parts WHERE upload_id = ?1");
        pf.bind(1, upload_id);
        while (pf.step()) part_files.push_back(pf.text(0));
        // The object's row appears and the upload's rows vanish in the same transaction, so a
        // repeated completion finds no upload, and a lookup of the key finds either the old object
        // or the new one.
        Stmt(db_,
             "INSERT OR REPLACE INTO s3_objects(bucket, key, size, etag, content_type, file, meta, "
             "modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
            .bind(1, bucket)
            .bind(2, key)
            .bind(3, static_cast<std::int64_t>(total))
            .bind(4, etag)
            .bind(5, content_type)
            .bind(6, dest)
            .bind(7, meta)
            .bind(8, iso_now())
            .run();
        Stmt(db_, "DELETE FROM s3_parts WHERE upload_id = ?1").bind(1, upload_id).run();
        Stmt(db_, "DELETE FROM s3_uploads WHERE upload_id = ?1").bind(1, upload_id).run();
        tx.commit();
    }
    forget_layout(upload_id);
    // Parts left out of the list may lie after the object's end in the taken file.
    if (laid_out) {
        std::error_code ignored;
        // If parts 1 and 2 of 8 MiB each are listed and a stored part 3 is not, the file is cut
        // down to 16 MiB, the size already recorded in the row.
        fs::resize_file(dest, total, ignored);
    }
    // A shared file that was taken over is still listed under its former path; removing that does
    // nothing, as the file now lies under objects.
    for (auto& f : part_files) remove_quietly(f);
    std::error_code ec;
    // Clears whatever else is left in the upload's directory, such as a data file that no row
    // names.
    fs::remove_all(fs::path(root_) / "parts" / upload_id, ec);
    if (!old.empty()) remove_quietly(old);
    return etag;
}

// Deletes the rows first and the files afterwards. False means that id, bucket and key together
// name no open upload, as on a second abort, and the caller answers 404. A part still arriving is
// turned away when upload_part looks for the upload's row.
bool ObjectStore::abort_upload(const std::string& bucket, const std::string& key,
                               const std::string& upload_id) {
    std::vector<std::string> files;
    {
        std::lock_guard lock(db_.mutex());
        Tx tx(db_);
        Stmt u(db_, "SELECT 1 FROM s3_uploads WHERE upload_id = ?1 AND bucket = ?2 AND key = ?3");
        u.bind(1, upload_id).bind(2, bucket).bind(3, key);
        if (!u.step()) return false;
        Stmt pf(db_, "SELECT file FROM s3_parts WHERE upload_id = ?1");
        pf.bind(1, upload_id);
        while (pf.step()) files.push_back(pf.text(0));
        Stmt(db_, "DELETE FROM s3_parts WHERE upload_id = ?1").bind(1, upload_id).run();
        Stmt(db_, "DELETE FROM s3_uploads WHERE upload_id = ?1").bind(1, upload_id).run();
        tx.commit();
    }
    // Called after the database block has ended, since place_part takes the layout mutex first and
    // the database mutex second.
    forget_layout(upload_id);
    for (auto& f : files) remove_quietly(f);
    std::error_code ec;
    fs::remove_all(fs::path(root_) / "parts" / upload_id, ec);
    return true;
}

// Answers from the object's row without opening its file, and gives nothing for an unknown key.
// The ETag comes with its quotes, as it is stored.
std::optional<StoredObject> ObjectStore::head(const std::string& bucket, const std::string& key) {
    auto reader = db_.reader();
    Stmt s(
        *reader,
        "SELECT size, etag, content_type, modified FROM s3_objects WHERE bucket = ?1 AND key = ?2");
    s.bind(1, bucket).bind(2, key);
    if (!s.step()) return std::nullopt;
    return StoredObject{key, static_cast<std::uint64_t>(s.i64(0)), s.text(1), s.text(2), s.text(3)};
}

}  // namespace orvane::service
