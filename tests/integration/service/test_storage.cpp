/*
 * Tests the object store over HTTP with requests signed by curl, by the service's own presign and
 * by rclone, then looks into the service's store or its data folder to see what was kept.
 * StorageTest supplies the signed requests; PartLayoutTest builds on it with steps for multipart
 * uploads and a lower limit on part size. A multipart upload goes through create, parts and then
 * completion or abort, and the upload id from the first answer ties the steps together. The SigV4
 * test calls the verifier directly with chosen times, and RemoteBucketTest lets one service keep
 * its objects in another.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "crypto.hpp"
#include "fixture.hpp"
#include "sigv4.hpp"
#include "store.hpp"

namespace orvane::service::testing {
namespace {

// Base for the tests that speak to the store's own address. It builds object addresses and
// requests that curl signs with the service's credentials.
class StorageTest : public ServiceTest {
  protected:
    // The key goes in as it stands, without percent-encoding, so it suits keys made of plain
    // characters and slashes.
    std::string object_url(const std::string& key) const {
        return service->storage_url() + "/" + service->bucket() + "/" + key;
    }
    // Only the secret can be swapped; the access key stays the right one, so a bad secret leads to
    // a signature mismatch and not to an unknown key. Callers add x-amz-content-sha256 themselves,
    // because it states whether and how the body is covered by the signature.
    Call signed_call(const std::string& method, const std::string& url_text,
                     const std::string& secret = "") {
        Call c;
        c.method = method;
        c.url = url_text;
        c.aws_sigv4 = "aws:amz:" + service->storage_credentials().region + ":s3";
        c.userpwd = service->storage_credentials().access_key + ":" +
                    (secret.empty() ? service->storage_credentials().secret_key : secret);
        return c;
    }
};

// curl signs with its own SigV4 implementation: an independent check of the verifier.
TEST_F(StorageTest, HeaderSignedRequestsFromAnotherSignerWork) {
    auto file = make_file("obj.bin", 200000);
    auto put = signed_call("PUT", object_url("dir/obj.bin"));
    put.upload_file = file;
    // UNSIGNED-PAYLOAD leaves the body out of the signature, so the file can be streamed without
    // being hashed first. The x-amz-meta- header must come back on HEAD as it was sent.
    put.headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD", "Content-Type: application/x-test",
                   "x-amz-meta-origin: tests"};
    auto r = send(put);
    ASSERT_EQ(r.status, 200) << r.body;
    // For an object stored by a single PUT the ETag is the MD5 of its bytes, inside double quotes.
    EXPECT_EQ(r.header("ETag"), "\"" + md5_hex(read_file(file)) + "\"");

    auto head = signed_call("HEAD", object_url("dir/obj.bin"));
    // Tells curl to expect no body; the Content-Length of 200000 describes the object, and waiting
    // for that many bytes would hang.
    head.head = true;
    head.headers = {"x-amz-content-sha256: " + sha256_hex("")};
    auto h = send(head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Length"), "200000");
    EXPECT_EQ(h.header("Content-Type"), "application/x-test");
    EXPECT_EQ(h.header("x-amz-meta-origin"), "tests");

    auto g = signed_call("GET", object_url("dir/obj.bin"));
    g.headers = {"x-amz-content-sha256: " + sha256_hex("")};
    EXPECT_EQ(send(g).body, read_file(file));

    auto bad = signed_call("GET", object_url("dir/obj.bin"), "not-the-secret");
    bad.headers = {"x-amz-content-sha256: " + sha256_hex("")};
    auto refused = send(bad);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
}

TEST_F(StorageTest, RangedDownloads) {
    auto file = make_file("range.bin", 1000);
    auto content = read_file(file);
    auto up = signed_call("PUT", object_url("range.bin"));
    up.upload_file = file;
    up.headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    ASSERT_EQ(send(up).status, 200);
    // One address serves all cases: the Range header is added later and is not part of what
    // presign signed.
    auto address = presign("GET", service->storage_url(), "/" + service->bucket() + "/range.bin",
                           {}, service->storage_credentials(), service_now(), 600);
    // Offsets count from 0 and the end is inclusive. With 1000 bytes, "bytes=-5" asks for the last
    // five, so it starts at 1000 - 5 = 995; "bytes=500-5000" is cut at the last byte, 999, and
    // yields 500 bytes. Two ranges at once are answered with the whole object and 200, while
    // "bytes=1000-" starts just past the end and gets 416.
    struct Case {
        std::string range;
        long status;
        std::size_t offset, length;
        std::string content_range;
    } cases[] = {
        {"bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
        {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
        {"bytes=500-5000", 206, 500, 500, "bytes 500-999/1000"},
        {"bytes=0-1,5-6", 200, 0, 1000, ""},
        {"bytes=1000-", 416, 0, 0, ""},
        {"", 200, 0, 1000, ""},
    };
    for (auto& c : cases) {
        Call g;
        g.url = address;
        if (!c.range.empty()) g.headers = {"Range: " + c.range};
        auto r = send(g);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
        // The body of a 416 answer is not a piece of the object, so it is not compared.
        if (c.status != 416) {
            EXPECT_EQ(r.body, content.substr(c.offset, c.length)) << c.range;
        }
    }
}

TEST_F(StorageTest, ABodyThatDoesNotMatchItsSignedHashIsNotStored) {
    auto file = make_file("lie.bin", 5000);
    auto put = signed_call("PUT", object_url("lie.bin"));
    put.upload_file = file;
    // A proper hash, but of other bytes. The signature over the headers is valid, so the store can
    // notice the difference only after it has hashed the body it received.
    put.headers = {"x-amz-content-sha256: " + sha256_hex("something else")};
    auto r = send(put);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("XAmzContentSHA256Mismatch"), std::string::npos);
    // Asks the store directly, so a refused body that was stored all the same would be found.
    EXPECT_FALSE(service->store().head(service->bucket(), "lie.bin"));

    // The same request with the true hash is accepted, which shows that the hash alone caused the
    // refusal.
    put.headers = {"x-amz-content-sha256: " + sha256_hex(read_file(file))};
    EXPECT_EQ(send(put).status, 200);
}

TEST_F(StorageTest, ListingWithPrefixDelimiterAndPages) {
    auto file = make_file("l.bin", 10);
    // The keys cover two folders, a folder inside one of them and a key at the top, so that a
    // delimiter has something to fold at two depths.
    for (auto key : {"a/1.jpg", "a/2.jpg", "a/sub/3.jpg", "b/4.jpg", "c.jpg"}) {
        auto put = signed_call("PUT", object_url(key));
        put.upload_file = file;
        put.headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD"};
        ASSERT_EQ(send(put).status, 200) << key;
    }
    auto list = [&](const std::string& query) {
        auto c = signed_call("GET", service->storage_url() + "/" + service->bucket() + "?" + query);
        c.headers = {"x-amz-content-sha256: " + sha256_hex("")};
        auto r = send(c);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    };
    // Collects the text of each element with this tag in document order, wherever it stands. That
    // is enough for flat values such as Key, but it does not tell a Prefix of the listing from one
    // inside CommonPrefixes.
    auto keys = [](const std::string& xml, const std::string& tag) {
        std::vector<std::string> out;
        std::string open = "<" + tag + ">", close = "</" + tag + ">";
        for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1))
            out.push_back(xml.substr(at + open.size(), xml.find(close, at) - at - open.size()));
        return out;
    };
    // Queries are written in canonical (sorted) order: curl 7.88 signs the query as given.
    auto top = list("delimiter=%2F&list-type=2");
    EXPECT_EQ(keys(top, "Key"), (std::vector<std::string>{"c.jpg"}));
    // The first entry is the listing's echo of the requested prefix, which this query does not
    // set; "a/" and "b/" are the folders that the delimiter folded.
    EXPECT_EQ(keys(top, "Prefix"), (std::vector<std::string>{"", "a/", "b/"}));
    auto in_a = list("delimiter=%2F&list-type=2&prefix=a%2F");
    // With the prefix "a/" folding starts after it, so a/sub/3.jpg becomes the folder "a/sub/" and
    // is missing from the keys.
    EXPECT_EQ(keys(in_a, "Key"), (std::vector<std::string>{"a/1.jpg", "a/2.jpg"}));

    auto first = list("list-type=2&max-keys=2");
    // Without a delimiter nothing is folded, and the five keys come in order, two to a page.
    EXPECT_EQ(keys(first, "Key"), (std::vector<std::string>{"a/1.jpg", "a/2.jpg"}));
    EXPECT_NE(first.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
    auto token = keys(first, "NextContinuationToken").at(0);
    // The token continues after a/2.jpg, so the page holds the third and fourth key: none
    // repeated, none skipped.
    auto second = list("continuation-token=" + token + "&list-type=2&max-keys=2");
    EXPECT_EQ(keys(second, "Key"), (std::vector<std::string>{"a/sub/3.jpg", "b/4.jpg"}));
    // Without list-type=2 this is the older listing, where `marker` names the last key already
    // seen. The marker itself is left out, so only c.jpg remains.
    auto v1 = list("marker=b%2F4.jpg");
    EXPECT_EQ(keys(v1, "Key"), (std::vector<std::string>{"c.jpg"}));
}

// Takes one upload through its life: two parts, two refused completions, the accepted one, and an
// abort that finds nothing left.
TEST_F(StorageTest, MultipartThroughTheRestInterfaceChecksThePartList) {
    // 5u << 20 is 5242880 bytes, the least S3 accepts for a part that is not the last. The last
    // part may be shorter, hence 777.
    auto p1 = make_file("r1", 5u << 20), p2 = make_file("r2", 777);
    auto create = signed_call("POST", object_url("mp.bin") + "?uploads=");
    create.headers = {"x-amz-content-sha256: " + sha256_hex("")};
    create.body = "";
    auto c = send(create);
    ASSERT_EQ(c.status, 200) << c.body;
    // The 10 is the length of "<UploadId>", so the index points at the id's first character.
    auto id_at = c.body.find("<UploadId>") + 10;
    auto upload = c.body.substr(id_at, c.body.find("</UploadId>") - id_at);

    std::vector<std::string> etags;
    // Each part's ETag is kept, because the completion must name it again.
    for (auto [n, file] : {std::pair{1, p1}, std::pair{2, p2}}) {
        auto part = signed_call("PUT", object_url("mp.bin") + "?partNumber=" + std::to_string(n) +
                                           "&uploadId=" + upload);
        part.upload_file = file;
        part.headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD"};
        auto r = send(part);
        ASSERT_EQ(r.status, 200) << r.body;
        etags.push_back(r.header("ETag"));
    }
    auto finish = [&](const std::string& xml) {
        auto done = signed_call("POST", object_url("mp.bin") + "?uploadId=" + upload);
        // The hash covers the part list itself, so the list cannot be changed without breaking the
        // request.
        done.headers = {"x-amz-content-sha256: " + sha256_hex(xml),
                        "Content-Type: application/xml"};
        done.body = xml;
        return send(done);
    };
    auto part_xml = [](int n, const std::string& etag) {
        return "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag +
               "</ETag></Part>";
    };
    // Part 1 is right and part 2 names an ETag that no stored part has. The refusal must leave the
    // upload open, as the completion below uses the same id.
    auto wrong = finish("<CompleteMultipartUpload>" + part_xml(1, etags[0]) +
                        part_xml(2, "\"deadbeef\"") + "</CompleteMultipartUpload>");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(wrong.body.find("<Code>InvalidPart</Code>"), std::string::npos);
    EXPECT_EQ(finish("<nonsense/>").status, 400);

    // Clients write this document in different ways: with or without a namespace, with quotes
    // plain or as &quot;. substr(1, 32) takes the 32 hex digits out of the quoted ETag so that
    // they can be wrapped in the escaped form.
    auto ok = finish("<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                     part_xml(1, "&quot;" + etags[0].substr(1, 32) + "&quot;") +
                     part_xml(2, etags[1]) + "</CompleteMultipartUpload>");
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto stored = service->store().head(service->bucket(), "mp.bin");
    ASSERT_TRUE(stored);
    // 5242880 + 777 = 5243657 bytes: both parts, with nothing between them.
    EXPECT_EQ(stored->size, (5u << 20) + 777);

    auto gone = signed_call("DELETE", object_url("mp.bin") + "?uploadId=" + upload);
    gone.headers = {"x-amz-content-sha256: " + sha256_hex("")};
    // A completed upload no longer exists under its id, so an abort gets 404 and the object stays.
    EXPECT_EQ(send(gone).status, 404);
}

// Small parts, so that many orders of parts can be tried quickly.
class PartLayoutTest : public StorageTest {
  protected:
    // A minimum of 1 byte lifts the 5 MiB rule, so parts of a few bytes may stand anywhere in the
    // list. The data folder is noted because parts_dir looks for the parts on disk.
    void configure(ServiceConfig& c) override {
        c.min_part_size = 1;
        data_dir = c.data_dir;
    }
    std::string data_dir;

    // Opens an upload and cuts its id out of the XML answer; the other helpers need both this id
    // and the same key.
    std::string create_upload(const std::string& key) {
        auto create = signed_call("POST", object_url(key) + "?uploads=");
        create.headers = {"x-amz-content-sha256: " + sha256_hex("")};
        create.body = "";
        auto c = send(create);
        EXPECT_EQ(c.status, 200) << c.body;
        auto id_at = c.body.find("<UploadId>") + 10;
        return c.body.substr(id_at, c.body.find("</UploadId>") - id_at);
    }
    // The ETag of the stored part, or empty.
    std::string put_part(const std::string& key, const std::string& upload, int n,
                         const std::string& bytes) {
        // One file name for all parts, cut to nothing on each call. That works because send
        // returns before the next part is written.
        const auto file = (orvane::testing::sandbox() / "part.bin").string();
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        auto part = signed_call("PUT", object_url(key) + "?partNumber=" + std::to_string(n) +
                                           "&uploadId=" + upload);
        part.upload_file = file;
        part.headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD"};
        auto r = send(part);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.header("ETag") : std::string();
    }
    // Sends the head of a part PUT and `sent` of its bytes, then hangs up.
    void cut_part(const std::string& key, const std::string& upload, int n,
                  const std::string& bytes, std::size_t sent) {
        const std::string base = service->storage_url();
        // A raw socket has no signer, so the signature travels in the query; the part number and
        // upload id are signed with it.
        const std::string address =
            presign("PUT", base, "/" + service->bucket() + "/" + key,
                    {{"partNumber", std::to_string(n)}, {"uploadId", upload}},
                    service->storage_credentials(), service_now(), 600);
        const std::string host = base.substr(base.find("://") + 3);
        const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Content-Length announces the whole body although only `sent` bytes follow, so the
        // service sees a part that ends too early and not a shorter valid one.
        std::string out = "PUT " + address.substr(base.size()) + " HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
                          bytes.substr(0, sent);
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the service into an error return, where SIGPIPE would end the test program.
        for (std::size_t at = 0; at < out.size();) {
            auto w = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(w, 0);
            at += static_cast<std::size_t>(w);
        }
        ::close(fd);
    }
    // Writes the parts in the order given and does not sort them, so a test can also send a list
    // in the wrong order.
    Reply complete(const std::string& key, const std::string& upload,
                   const std::vector<std::pair<int, std::string>>& parts) {
        std::string xml = "<CompleteMultipartUpload>";
        for (auto& [n, etag] : parts)
            xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag +
                   "</ETag></Part>";
        xml += "</CompleteMultipartUpload>";
        auto done = signed_call("POST", object_url(key) + "?uploadId=" + upload);
        done.headers = {"x-amz-content-sha256: " + sha256_hex(xml),
                        "Content-Type: application/xml"};
        done.body = xml;
        return send(done);
    }
    std::string get_object(const std::string& key) {
        auto get = signed_call("GET", object_url(key));
        get.headers = {"x-amz-content-sha256: " + sha256_hex("")};
        auto r = send(get);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    // Where an upload's parts lie until it is completed or aborted. The tests use it to see that
    // the folder is gone afterwards.
    std::filesystem::path parts_dir(const std::string& upload) const {
        return std::filesystem::path(data_dir) / "storage" / "parts" / upload;
    }
};

// Bytes of part `n`, `variant` telling apart two bodies sent for the same part.
std::string part_bytes(int n, char variant, std::size_t size) {
    std::string out(size, '\0');
    // The seed differs by part and variant: part 1 'a' gives 7919 + 97 = 8016, part 1 'b' 8017,
    // part 2 'a' 15935. The size is not in it, so a shorter body equals the start of a longer one
    // with the same part and variant.
    std::uint32_t x = static_cast<std::uint32_t>(n * 7919 + variant);
    for (auto& ch : out) {
        // Unsigned arithmetic wraps at 32 bits, so the bytes are the same on every run. The top
        // byte is used because the low bits of such a generator repeat after few steps.
        x = x * 1664525u + 1013904223u;
        ch = static_cast<char>(x >> 24);
    }
    return out;
}

// Runs each case as its own upload and keeps in `stored` what a correct service must hold. The
// object must then equal the named parts joined in list order, whatever was resent, cut or sent
// out of order.
TEST_F(PartLayoutTest, AnyOrderOfPartsAssemblesTheNamedBytesExactly) {
    constexpr std::size_t kPart = 256 * 1024;
    constexpr std::size_t kLarge = 3 * 1024 * 1024;
    // One PUT of a part. Two steps with the same part and different variants carry different
    // bytes, so the result shows which of them was kept.
    struct Step {
        int part;
        char variant;
        std::size_t size;
        std::size_t cut_at = 0;  // hang up after this many bytes; 0 sends the whole body
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<int> named;  // the part list of the completion
    };
    // In "a part sent again" the 'b' body replaces the 'a' body of part 2, and the object has
    // 262144 + 262144 + 9 = 524297 bytes. In "a stored part cut on a second send" the 'b' body
    // stops after 131072 bytes, so 'a' has to stay. "Fewer parts named than sent" leaves out parts
    // 3 and 4 and gives 524288 bytes.
    const Case cases[] = {
        {"in order", {{1, 'a', kPart}, {2, 'a', kPart}, {3, 'a', 1000}}, {1, 2, 3}},
        {"part 1 last", {{2, 'a', kPart}, {3, 'a', 1000}, {1, 'a', kPart}}, {1, 2, 3}},
        {"a part sent again", {{1, 'a', kPart}, {2, 'a', kPart}, {2, 'b', kPart}, {3, 'a', 9}},
         {1, 2, 3}},
        {"a stored part cut on a second send",
         {{1, 'a', kPart}, {2, 'a', kPart}, {2, 'b', kPart, kPart / 2}, {3, 'a', 1000}},
         {1, 2, 3}},
        {"a part cut before it was stored",
         {{1, 'a', kPart}, {2, 'b', kPart, 1000}, {2, 'a', kPart}, {3, 'a', 1000}},
         {1, 2, 3}},
        {"part 1 cut first",
         {{1, 'b', kPart, kPart - 1}, {1, 'a', kPart}, {2, 'a', kPart}, {3, 'a', 1000}},
         {1, 2, 3}},
        {"fewer parts named than sent",
         {{1, 'a', kPart}, {2, 'a', kPart}, {3, 'a', kPart}, {4, 'a', 1000}},
         {1, 2}},
        {"a short part in the middle", {{1, 'a', kPart}, {2, 'a', 5000}, {3, 'a', kPart}},
         {1, 2, 3}},
        {"a later part longer than part 1",
         {{1, 'a', 5000}, {2, 'a', kPart}, {3, 'a', 1000}},
         {1, 2, 3}},
        {"one part only", {{1, 'a', 777}}, {1}},
        // Bodies this large stream through the service's buffer sets, which the next body
        // takes over, also from a body cut while its chunks were still being written.
        {"large parts, one cut half-way",
         {{1, 'a', kLarge}, {2, 'b', kLarge, kLarge / 2}, {2, 'a', kLarge}, {3, 'c', kLarge - 1}},
         {1, 2, 3}},
        {"large parts sent again", {{1, 'b', kLarge}, {1, 'a', kLarge}, {2, 'b', kLarge}}, {1, 2}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new key for each case, so an object from an earlier one cannot stand in for a result.
        const std::string key = "layout-" + std::to_string(++round) + ".bin";
        const std::string upload = create_upload(key);
        std::map<int, std::pair<std::string, std::string>> stored;  // part → (etag, bytes)
        for (const auto& step : c.steps) {
            const auto bytes = part_bytes(step.part, step.variant, step.size);
            // A cut body is not entered in `stored`: what the part held before, if anything, is
            // still what is expected.
            if (step.cut_at) {
                cut_part(key, upload, step.part, bytes, step.cut_at);
                continue;
            }
            auto etag = put_part(key, upload, step.part, bytes);
            ASSERT_FALSE(etag.empty());
            // Sending a part again overwrites the entry, so the last complete body counts, with
            // the ETag that belongs to it.
            stored[step.part] = {etag, bytes};
        }
        std::vector<std::pair<int, std::string>> list;
        std::string expected;
        // `at` throws when a case names a part that was never sent whole, which would be a mistake
        // in the table.
        for (int n : c.named) {
            list.emplace_back(n, stored.at(n).first);
            expected += stored.at(n).second;
        }
        auto done = complete(key, upload, list);
        ASSERT_EQ(done.status, 200) << done.body;
        const auto got = get_object(key);
        EXPECT_EQ(got.size(), expected.size());
        // Compares hashes, so a mismatch prints two short strings and not megabytes of bytes.
        EXPECT_EQ(sha256_hex(got), sha256_hex(expected));
        auto head = service->store().head(service->bucket(), key);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->size, expected.size());
        // Completion has to clear the parts folder, including parts that were not named and what a
        // cut body left.
        EXPECT_FALSE(std::filesystem::exists(parts_dir(upload)));
    }
}

// First half: refused completions keep the parts usable. Second half: an abort removes them, and a
// part that arrives later does not bring the folder back.
TEST_F(PartLayoutTest, AbortAndAFailedCompletionLoseNothingAndLeaveNoFiles) {
    constexpr std::size_t kPart = 128 * 1024;
    const std::string key = "kept.bin";
    const std::string upload = create_upload(key);
    const auto one = part_bytes(1, 'a', kPart), two = part_bytes(2, 'a', 3000);
    const auto e1 = put_part(key, upload, 1, one), e2 = put_part(key, upload, 2, two);
    // A refused completion leaves the stored parts as they were.
    auto wrong = complete(key, upload, {{1, e1}, {2, "\"0123\""}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(wrong.body.find("<Code>InvalidPart</Code>"), std::string::npos);
    // Both ETags are right here; the list is refused for its descending part numbers alone.
    EXPECT_EQ(complete(key, upload, {{2, e2}, {1, e1}}).status, 400);
    auto done = complete(key, upload, {{1, e1}, {2, e2}});
    ASSERT_EQ(done.status, 200) << done.body;
    // Two refusals came before, yet the object is whole: 131072 + 3000 bytes in part order.
    EXPECT_EQ(sha256_hex(get_object(key)), sha256_hex(one + two));

    const std::string dropped = create_upload("dropped.bin");
    ASSERT_FALSE(put_part("dropped.bin", dropped, 1, one).empty());
    // 100 bytes of a second part are left hanging, so the abort has to deal with an unfinished
    // part as well as a stored one.
    cut_part("dropped.bin", dropped, 2, one, 100);
    // Shows that the folder is there before the abort; otherwise the check after it would prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(parts_dir(dropped)));
    auto gone = signed_call("DELETE", object_url("dropped.bin") + "?uploadId=" + dropped);
    gone.headers = {"x-amz-content-sha256: " + sha256_hex("")};
    EXPECT_EQ(send(gone).status, 204);
    EXPECT_FALSE(std::filesystem::exists(parts_dir(dropped)));
    // A part sent after the abort is refused and leaves nothing behind.
    auto late = signed_call("PUT", object_url("dropped.bin") + "?partNumber=1&uploadId=" + dropped);
    late.body = one;
    late.headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    // The upload id is unknown by now, so the signature is valid but there is nothing to add the
    // part to.
    EXPECT_EQ(send(late).status, 404);
    EXPECT_FALSE(std::filesystem::exists(parts_dir(dropped)));
    EXPECT_FALSE(service->store().head(service->bucket(), "dropped.bin"));
}

// Signs an address at a fixed time and has the verifier judge it at others, with no server and no
// waiting.
TEST(SigV4, PresignedAddressesVerifyAndExpire) {
    S3Credentials creds{"AKTEST", "secret", "us-east-1"};
    std::time_t t0 = 1750000000;
    // The space and the "+" in the path, and the slash in the upload id, need careful encoding: a
    // "+" read as a space would change the path and with it the signature.
    auto address = presign("PUT", "http://127.0.0.1:9000", "/bucket/a b+c.jpg",
                           {{"partNumber", "2"}, {"uploadId", "u/1"}}, creds, t0, 600);
    HttpRequest req;
    req.method = "PUT";
    // A request line holds only path and query, so the scheme and host are cut off; the host comes
    // back in the Host header.
    req.target = address.substr(std::string("http://127.0.0.1:9000").size());
    req.split_target();
    req.headers = {{"Host", "127.0.0.1:9000"}};
    EXPECT_EQ(req.path, "/bucket/a b+c.jpg");
    // The address is good for 600 seconds from t0 with the end included: t0 + 600 passes and t0 +
    // 601 has expired. An hour before t0 it is refused as not valid yet, which has a message of
    // its own.
    struct Case {
        std::time_t at;
        bool ok;
        std::string message;
    } cases[] = {{t0, true, ""},
                 {t0 + 600, true, ""},
                 {t0 + 601, false, "Request has expired"},
                 {t0 - 3600, false, "Request is not valid yet"}};
    for (auto& c : cases) {
        auto check = verify_sigv4(req, creds, c.at);
        EXPECT_EQ(check.ok, c.ok) << c.at;
        EXPECT_EQ(check.message, c.message);
    }
    // Host and method are both signed, so another port or a GET in place of the PUT breaks the
    // signature while the address stays the same.
    auto other_host = req;
    other_host.headers = {{"Host", "127.0.0.1:9001"}};
    EXPECT_EQ(verify_sigv4(other_host, creds, t0).code, "SignatureDoesNotMatch");
    auto other_method = req;
    other_method.method = "GET";
    EXPECT_EQ(verify_sigv4(other_method, creds, t0).code, "SignatureDoesNotMatch");
    EXPECT_EQ(verify_sigv4(req, S3Credentials{"AKTEST", "other", "us-east-1"}, t0).code,
              "SignatureDoesNotMatch");
    // An unknown access key is reported by its own code, apart from a known key with the wrong
    // secret.
    EXPECT_EQ(verify_sigv4(req, S3Credentials{"AKOTHER", "secret", "us-east-1"}, t0).code,
              "InvalidAccessKeyId");
}

// Output and errors go to "<config>.out", and each run overwrites it, so a test has to read it
// before the next command. `env -u` takes AWS_CA_BUNDLE out of rclone's environment.
std::string rclone_command(const std::string& config, const std::string& args) {
    return "env -u AWS_CA_BUNDLE rclone --config '" + config + "' " + args + " > '" + config +
           ".out' 2>&1";
}

// Copies a small and a large file with rclone, has rclone compare them, copies them back, and
// finally tries a wrong secret. It is skipped where rclone cannot be run.
TEST_F(StorageTest, StandardS3ClientCopiesAndListsBack) {
    if (std::system("rclone version > /dev/null 2>&1") != 0) GTEST_SKIP() << "rclone not installed";
    auto dir = orvane::testing::make_dir("rclone-src");
    std::filesystem::copy_file(make_file("single.bin", 300000), dir / "single.bin");
    std::filesystem::create_directories(dir / "nested");
    // 12u << 20 is 12582912 bytes. With the 5M cutoff and chunk size below it goes up as parts of
    // 5, 5 and 2 MiB, while the 300000 bytes of single.bin stay under the cutoff and take one PUT.
    std::filesystem::copy_file(make_file("multi.bin", 12u << 20), dir / "nested" / "multi.bin");
    auto config = (orvane::testing::sandbox() / "rclone.conf").string();
    {
        std::ofstream out(config);
        auto& c = service->storage_credentials();
        // Two remotes that differ only in the secret, so the last command can fail for its
        // signature and nothing else.
        for (auto [name, secret] :
             {std::pair{"good", c.secret_key}, std::pair{"bad", std::string("wrong")}})
            out << "[" << name << "]\ntype = s3\nprovider = Other\naccess_key_id = " << c.access_key
                << "\nsecret_access_key = " << secret << "\nendpoint = " << service->storage_url()
                << "\nregion = " << c.region << "\n";
    }
    auto remote = "good:" + service->bucket() + "/rc";
    ASSERT_EQ(std::system(rclone_command(config, "copy '" + dir.string() + "' " + remote +
                                                     " --s3-upload-cutoff 5M --s3-chunk-size 5M")
                              .c_str()),
              0)
        << read_file(config + ".out");
    auto multi = service->store().head(service->bucket(), "rc/nested/multi.bin");
    ASSERT_TRUE(multi);
    // The ETag of a multipart object ends in the number of its parts, here 3. Without this check a
    // plain PUT would pass the test too.
    EXPECT_NE(multi->etag.find("-3\""), std::string::npos);  // went up in parts
    // `rclone check` compares both sides itself and exits with an error on a difference.
    ASSERT_EQ(std::system(rclone_command(config, "check '" + dir.string() + "' " + remote).c_str()),
              0)
        << read_file(config + ".out");
    ASSERT_EQ(std::system(rclone_command(config, "ls " + remote).c_str()), 0);
    auto listing = read_file(config + ".out");
    EXPECT_NE(listing.find("300000 single.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("12582912 nested/multi.bin"), std::string::npos) << listing;
    auto back = orvane::testing::make_dir("rclone-back");
    ASSERT_EQ(
        std::system(rclone_command(config, "copy " + remote + " '" + back.string() + "'").c_str()),
        0)
        << read_file(config + ".out");
    // Downloaded bytes are compared with the source, so this covers reading back as well as the
    // upload in parts.
    EXPECT_EQ(read_file((back / "nested" / "multi.bin").string()),
              read_file((dir / "nested" / "multi.bin").string()));
    EXPECT_EQ(read_file((back / "single.bin").string()), read_file((dir / "single.bin").string()));
    EXPECT_NE(std::system(rclone_command(config, "ls bad:" + service->bucket()).c_str()), 0);
    EXPECT_NE(read_file(config + ".out").find("SignatureDoesNotMatch"), std::string::npos);
}

}  // namespace
}  // namespace orvane::service::testing

namespace orvane::service::testing {
namespace {

// The web service pointed at another S3-compatible endpoint: here a second service's store.
class RemoteBucketTest : public ServiceTest {
  protected:
    // Starts the other service first, because its address and keys are known only once it runs,
    // and then writes them into the configuration of the service under test. Both must name the
    // same bucket, "elsewhere".
    void configure(ServiceConfig& c) override {
        ServiceConfig remote_config;
        remote_config.data_dir = orvane::testing::make_dir("remote-data").string();
        remote_config.bucket = "elsewhere";
        remote_config.threads = 2;
        auto started = Service::start(remote_config);
        ASSERT_TRUE(started.has_value()) << started.error();
        remote = std::move(*started);
        c.storage_endpoint = remote->storage_url();
        c.bucket = "elsewhere";
        c.storage_access_key = remote->storage_credentials().access_key;
        c.storage_secret_key = remote->storage_credentials().secret_key;
    }
    // The service under test goes down first, as its storage is the other one. `remote` is null if
    // that start failed in configure.
    void TearDown() override {
        ServiceTest::TearDown();
        if (remote) remote->stop();
    }
    std::unique_ptr<Service> remote;
};

// Sends a single upload and a multipart one through the web service's routes and checks that the
// bytes end up in the remote store.
TEST_F(RemoteBucketTest, AddressesAndMultipartGoToTheConfiguredEndpoint) {
    auto album = album_of(alice_id);
    auto file = make_file("remote.jpg", 4000);
    auto address = presigned("album", album, "r.jpg", alice);
    ASSERT_EQ(address.rfind(remote->storage_url() + "/elsewhere/", 0), 0u) << address;
    ASSERT_EQ(put_file(address, file).status, 200);
    EXPECT_TRUE(remote->store().head("elsewhere", "uploads/" + album + "/r.jpg"));
    // Both services name the bucket "elsewhere", so a file written to the wrong store would lie
    // under this very key.
    EXPECT_FALSE(service->store().head("elsewhere", "uploads/" + album + "/r.jpg"));
    auto reg = post_form("/up/salvar-foto",
                         {{"arquivo", "r.jpg"},
                          {"originalName", "R.jpg"},
                          {"substituir", "0"},
                          {"album", album},
                          {"sub", ""}},
                         alice);
    EXPECT_EQ(reg.status, 200) << reg.body;

    auto init =
        post_json("/uploads/create-multipart",
                  json{{"album", album}, {"arquivo", "v.mp4"}, {"tipo", "video/mp4"}}, alice);
    ASSERT_EQ(init.status, 200) << init.body;
    auto data = init.json()["data"];
    // The web service signs an address for one part; the bytes then go straight to the remote
    // endpoint and do not pass through the web service.
    auto sign = post_json(
        "/uploads/sign-part",
        json{{"key", data["key"]}, {"partNumber", 1}, {"uploadId", data["uploadId"]}}, alice);
    auto put = put_file(sign.json()["data"]["url"].get<std::string>(), file);
    ASSERT_EQ(put.status, 200) << put.body;
    // The third pair of braces makes "parts" an array with one object in it; with two, the JSON
    // library would build a plain object. The wrong ETag must come back as the store's InvalidPart
    // code, now in the web service's JSON.
    auto bad = post_json("/uploads/complete-multipart",
                         json{{"key", data["key"]},
                              {"parts", {{{"ETag", "\"nope\""}, {"PartNumber", 1}}}},
                              {"uploadId", data["uploadId"]}},
                         alice);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["code"], "InvalidPart");
    // The same upload id still works after the refusal. A single part of 4000 bytes is allowed
    // because it is also the last one.
    auto done = post_json("/uploads/complete-multipart",
                          json{{"key", data["key"]},
                               {"parts", {{{"ETag", put.header("ETag")}, {"PartNumber", 1}}}},
                               {"uploadId", data["uploadId"]}},
                          alice);
    ASSERT_EQ(done.status, 200) << done.body;
    auto stored = remote->store().head("elsewhere", data["key"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, 4000u);
}

}  // namespace
}  // namespace orvane::service::testing
