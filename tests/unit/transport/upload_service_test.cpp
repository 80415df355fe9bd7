// Whole uploads against the reference service on loopback: what goes over the wire, what is
// stored, and how faults injected by its test control end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "database/connection.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "http/token.hpp"
#include "http/upload/upload.hpp"
#include "service_process.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/eventually.hpp"

namespace orvane::transport {
namespace {

using json = nlohmann::json;
using testing::ServiceProcess;

constexpr long long kMiB = 1'048'576;

// The byte at offset k is (k * 31 + 7) mod 256, so files begin 7, 38, 69 and have the same content
// in every run. The counter k runs on across chunks, which makes the content independent of the
// chunk size.
std::string write_pattern_file(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(65536, '\0');
    std::size_t written = 0, k = 0;
    while (written < size) {
        for (auto& c : chunk) c = static_cast<char>((k++ * 31 + 7) & 0xFF);
        // The last chunk is cut to what is left: 3,000,000 bytes are 45 chunks of 65,536 and one
        // of 50,880.
        const std::size_t n = std::min(chunk.size(), size - written);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        written += n;
    }
    return path;
}

// The service records headers as [name, value] pairs. The first match wins, whatever its case, and
// an absent header gives nullopt, so a test can tell it from an empty value.
std::optional<std::string> header_of(const json& request, std::string_view name) {
    for (const auto& h : request["headers"]) {
        std::string k = h[0].get<std::string>();
        // The lengths are compared first because std::equal reads as many characters from name as
        // k has.
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return h[1].get<std::string>();
    }
    return std::nullopt;
}

// Gives each test its own service process, local database, stored token and album, with the
// program's clock in the test's hands. Tests then run an upload, blocking or in the background,
// and judge it by the requests the service recorded and by what it stored. Token, session,
// database pool and environment variable belong to the whole process, so SetUp and TearDown clear
// them between tests.
class UploadService : public ::testing::Test {
  protected:
    // The order matters: the service must be up before it can give a token, the token is needed to
    // create the album, and the database must have its schema before the target row goes in.
    void SetUp() override {
        service_ = std::make_unique<ServiceProcess>(orvane::testing::make_dir("service").string());
        ASSERT_FALSE(service_->api_url.empty()) << "orvane-service did not start";
        token_ = service_->sign_in();
        ASSERT_FALSE(token_.empty());
        // Drops a token that an earlier test in the same process may have left cached, before this
        // service's token is stored.
        http::clear_token_cache();
        ASSERT_TRUE(http::store_token(token_));
        ::setenv("VITE_API_URL", service_->api_url.c_str(), 1);

        db::clear_db_pool();
        auto pool = db::init_db_pool(orvane::testing::sandbox() / "orvane.db");
        ASSERT_TRUE(pool) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::create_schema(conn->get()));
        album_ = service_->create_album(token_);
        ASSERT_FALSE(album_.empty());
        // The album exists at the service already; this adds the local row under the same id,
        // which the look-ups of its collection id go by.
        ASSERT_TRUE(store::ensure_target_exists(album_, "album", "Álbum", std::nullopt));
        http::open_session();  // as the bootstrap of a signed-in user's database does
        // Comes last so that the login and the album creation above leave the request record, and
        // tests count their own requests from zero.
        service_->reset();
    }
    // Runs while the service is still alive; its process ends later, when the fixture's members
    // are destroyed.
    void TearDown() override {
        db::clear_db_pool();
        ::unsetenv("VITE_API_URL");
        http::clear_token_cache();
    }

    template <class T>
    T run(rt::Task<T> task) {
        // Blocks the calling thread until the coroutine has ended on the runtime's threads. A test
        // that must act during an upload therefore needs another thread, or starts the coroutine
        // with a future.
        return rt::block_on(runtime_.executor(), std::move(task));
    }
    // Sends under the fixed id "up-1" and leaves registration_sent and db_generation at their
    // defaults. An empty target means the fixture's album. Tests that need other values build the
    // request themselves.
    std::expected<std::int64_t, std::string> upload(const std::string& path,
                                                    const std::string& media,
                                                    std::string target = {}) {
        UploadRequest r;
        r.target_id = target.empty() ? album_ : target;
        r.target_type = "album";
        r.file_path = path;
        r.media_type = media;
        r.upload_id = "up-1";
        return run(upload_file(std::move(r)));
    }
    // Server and method must match exactly, the path by any part of it, so "create-multipart" is
    // enough. The default empty part is found in every path. The result keeps the order in which
    // the service reports the requests.
    std::vector<json> requests(const std::string& server, const std::string& method,
                               const std::string& path_part = {}) const {
        std::vector<json> out;
        for (const auto& r : service_->requests())
            if (r["server"] == server && r["method"] == method &&
                r["path"].get<std::string>().find(path_part) != std::string::npos)
                out.push_back(r);
        return out;
    }
    // Gives a path in the test's files directory; creating the file is left to the caller.
    std::string file(const std::string& name) const {
        return (orvane::testing::make_dir("files") / name).string();
    }

    // Members are destroyed in reverse order: the service and the runtime's threads end before
    // scoped_ lets go of clock_, so no coroutine outlives the clock it waits on. scoped_ refers to
    // clock_ and has to follow it.
    rt::ManualClock clock_;
    rt::ScopedClock scoped_{clock_};
    rt::Runtime runtime_{2, 2};
    std::unique_ptr<ServiceProcess> service_;
    std::string token_, album_;
};

// Follows one photo through its four requests in turn: the collection, the upload address, the PUT
// to storage and the registration. Values taken from one step, such as the storage name, are what
// the next step is checked against.
TEST_F(UploadService, PhotoGoesByOnePutAndIsRegisteredWithItsCollectionId) {
    orvane::testing::LogCapture logs;
    const std::string path = write_pattern_file(file("foto.jpg"), 3'000'000);
    auto result = upload(path, "photo");
    ASSERT_TRUE(result) << result.error();
    // A photo's registration yields no id, so success is 0; videos return a positive one.
    EXPECT_EQ(*result, 0);

    const auto init = requests("api", "POST", "/up/init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["form"], json::parse(fmt::format(R"([["album","{}"]])", album_)));
    // Two layers: the outer one says whether the query worked, the inner one whether an id is
    // stored. That is why the value is read with two asterisks further down.
    auto stored_id = store::get_target_collection_id(album_);
    ASSERT_TRUE(stored_id && *stored_id);

    const auto presigned = requests("api", "POST", "/uploads/url-pre-assinada");
    ASSERT_EQ(presigned.size(), 1u);
    const std::string body = presigned[0]["body"];
    // The storage name is made up by the upload, 32 hex digits plus the extension, so the test can
    // only match its form here and captures it for the object and registration checks.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        body, m,
        std::regex(
            R"re(\{"album":"(\w+)","arquivo":"([0-9a-f]{32}\.jpg)","tipo":"image/jpeg"\})re")))
        << body;
    EXPECT_EQ(m[1].str(), album_);
    const std::string storage_name = m[2];

    const auto puts = requests("storage", "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(header_of(puts[0], "Content-Type"), "image/jpeg");
    EXPECT_EQ(header_of(puts[0], "Content-Length"), "3000000");
    // The address itself carries the signature, so the user's token has no business at the storage
    // server and must stay out of this request.
    EXPECT_FALSE(header_of(puts[0], "Authorization"));
    EXPECT_EQ(puts[0]["body_size"], 3'000'000);
    // The test knows the object's name but not the prefix of its key, hence the look-up by suffix.
    auto object = service_->stored_object(storage_name);
    ASSERT_FALSE(object.first.empty());
    EXPECT_EQ(testing::sha256_of_file(object.first), testing::sha256_of_file(path));

    const auto reg = requests("api", "POST", "/up/salvar-foto");
    ASSERT_EQ(reg.size(), 1u);
    // The form is compared as an array of pairs, so the order of the fields counts as well as
    // their values.
    EXPECT_EQ(reg[0]["form"],
              json::parse(
                  fmt::format(R"([["arquivo","{}"],["originalName","foto.jpg"],["substituir","0"],)"
                              R"(["album","{}"],["sub",""],["collection_id","{}"]])",
                              storage_name, album_, **stored_id)));

    // Neither the token nor a signed address reaches a log event.
    for (const auto& e : logs.events()) {
        // Message and field values are joined so that a leak in either place is found by one
        // search.
        std::string all = e.message;
        for (const auto& f : e.fields) all += " " + log::value_text(f.value);
        EXPECT_EQ(all.find(token_), std::string::npos) << e.message;
        EXPECT_EQ(all.find("X-Amz-Signature"), std::string::npos) << e.message;
    }

    // The stored id is used from now on: no second collection request.
    service_->reset();
    // The reset has emptied the record, so an empty list of collection requests speaks for this
    // second upload alone.
    ASSERT_TRUE(upload(path, "photo"));
    EXPECT_TRUE(requests("api", "POST", "/up/init").empty());
}

// The collection id is optional for an upload: when the service refuses it through every retry,
// the photo is still sent and registered, just without that field.
TEST_F(UploadService, CollectionFailureDoesNotStopTheUpload) {
    // A fault with times 0 does not run out, so the first request and its three retries meet the
    // same 503, which makes the four requests counted below.
    service_->add_faults(json{{"server", "api"},
                              {"path", "/up/init"},
                              {"times", 0},
                              {"status", 503},
                              {"body", "indisponível"}});
    const std::string path = write_pattern_file(file("b.png"), 1000);
    auto result = upload(path, "photo");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(requests("api", "POST", "/up/init").size(), 4u);
    const auto reg = requests("api", "POST", "/up/salvar-foto");
    ASSERT_EQ(reg.size(), 1u);
    // The field has to be absent, not present with an empty value.
    for (const auto& field : reg[0]["form"]) EXPECT_NE(field[0], "collection_id");
    // The query succeeds but finds no id: the failure is not stored as if it were an answer.
    auto stored = store::get_target_collection_id(album_);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
}

// The first photos of a target go up together: one of them asks for the collection, the others
// take its answer, and all register with the one id stored. The first answer is held until the
// others have long been waiting for it.
TEST_F(UploadService, PhotosOfANewTargetSentTogetherAskForItsCollectionOnce) {
    // A failed ASSERT inside this lambda returns from the lambda, not from the test, so the checks
    // after each call run in any case.
    auto together = [&](int n) {
        std::vector<std::future<std::expected<std::int64_t, std::string>>> sent;
        for (int i = 0; i < n; ++i) {
            UploadRequest r;
            r.target_id = album_;
            r.target_type = "album";
            r.file_path = write_pattern_file(file(fmt::format("junto{}.jpg", i)), 1000 + i);
            r.media_type = "photo";
            r.upload_id = fmt::format("up-{}", i);
            // Spawned with a future, so all n uploads are under way before the first one is waited
            // for.
            sent.push_back(boost::asio::co_spawn(runtime_.executor(), upload_file(std::move(r)),
                                                 boost::asio::use_future));
        }
        // The first collection request has reached the service and its answer is on hold; from
        // here on the other uploads have something to wait for.
        ASSERT_TRUE(orvane::testing::eventually([&] { return !requests("api", "POST", "/up/init").empty(); }));
        // This is real time, not the manual clock: it lets the remaining uploads get as far as the
        // collection step before the answer goes out.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        service_->release("colecao");
        for (auto& f : sent) {
            auto result = f.get();
            EXPECT_TRUE(result) << result.error();
        }
    };
    service_->add_faults(json{{"server", "api"}, {"path", "/up/init"}, {"hold", "colecao"}});
    together(8);
    ASSERT_EQ(requests("api", "POST", "/up/init").size(), 1u);
    auto stored = store::get_target_collection_id(album_);
    ASSERT_TRUE(stored && *stored);
    const auto reg = requests("api", "POST", "/up/salvar-foto");
    ASSERT_EQ(reg.size(), 8u);
    // The collection id is the last field of the form, hence back().
    for (const auto& r : reg)
        EXPECT_EQ(r["form"].back(), json::parse(fmt::format(R"(["collection_id","{}"])", **stored)));

    // A failed request fails every upload that waited on it alike: none registers an id.
    ASSERT_TRUE(db::exec(db::get_db_pool()->get()->get(), "UPDATE targets SET collection_id = NULL"));
    // Forgets the requests and faults of the first round. The stored id was set to NULL just
    // before, because a target that has one does not ask again.
    service_->reset();
    // The first fault keeps its 503 back until release, so that the other uploads gather behind
    // it. The second has no hold and does not run out, so the retries are refused without waiting
    // for another release.
    service_->add_faults(json::array(
        {json{{"server", "api"}, {"path", "/up/init"}, {"status", 503}, {"hold", "colecao"}},
         json{{"server", "api"}, {"path", "/up/init"}, {"times", 0}, {"status", 503}}}));
    together(4);
    EXPECT_EQ(requests("api", "POST", "/up/init").size(), 4u) << "one request and its three retries";
    for (const auto& r : requests("api", "POST", "/up/salvar-foto"))
        for (const auto& field : r["form"]) EXPECT_NE(field[0], "collection_id");
}

// Checks both sides of the size limit: exactly 100 MiB still goes by one PUT, and a single byte
// more switches to multipart. Both ways must end in one registration and the larger file's object
// must equal its source byte for byte.
TEST_F(UploadService, VideosUpTo100MiBGoDirectLargerOnesInParts) {
    const std::string direct = file("exato.mp4");
    const std::string parts = file("maior.mp4");
    // The marks sit on part borders: first and last byte of part 1, first byte of part 2, the
    // middle of part 6, the last byte of part 10 and the lone byte of part 11. The last offset
    // equals the direct file's size, so that file goes without it.
    const std::vector<long long> marks = {0,         10 * kMiB - 1,  10 * kMiB,
                                          55 * kMiB, 100 * kMiB - 1, 100 * kMiB};
    testing::make_sparse_file(direct, 100 * kMiB, marks);
    testing::make_sparse_file(parts, 100 * kMiB + 1, marks);

    auto first = upload(direct, "video");
    ASSERT_TRUE(first) << first.error();
    EXPECT_GT(*first, 0);
    EXPECT_EQ(requests("storage", "PUT").size(), 1u);
    EXPECT_TRUE(requests("api", "POST", "create-multipart").empty());
    const auto video_reg = requests("api", "POST", "/uploads/salvar-video");
    ASSERT_EQ(video_reg.size(), 1u);
    const std::string video_body = video_reg[0]["body"];
    // The storage name and the collection id vary from run to run and are matched by form. Doubled
    // braces are fmt's escape, so {{32}} reaches the regex as {32}.
    EXPECT_TRUE(std::regex_match(
        video_body,
        std::regex(fmt::format(
            R"(\{{"album":"{}","arquivo":"[0-9a-f]{{32}}\.mp4","collection_id":"[^"]*","originalName":"exato\.mp4","substituir":false\}})",
            album_))))
        << video_body;

    // Starts the record afresh, so the counts below belong to the multipart upload and not to the
    // direct one before it.
    service_->reset();
    auto second = upload(parts, "video");
    ASSERT_TRUE(second) << second.error();
    EXPECT_GT(*second, *first);
    const auto create = requests("api", "POST", "create-multipart");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0]["body"],
              fmt::format(R"({{"album":"{}","arquivo":"maior.mp4","tipo":"video/mp4"}})", album_));
    EXPECT_EQ(requests("api", "POST", "sign-part").size(), 11u);
    const auto puts = requests("storage", "PUT");
    ASSERT_EQ(puts.size(), 11u);
    // 100 MiB + 1 makes ten parts of 10 MiB and an eleventh of one byte. Since the record is in
    // order, this also shows that the short part is sent last.
    for (std::size_t i = 0; i < puts.size(); ++i)
        EXPECT_EQ(puts[i]["body_size"], i < 10 ? 10 * kMiB : 1) << i;

    const auto complete = requests("api", "POST", "complete-multipart");
    ASSERT_EQ(complete.size(), 1u);
    const auto body = json::parse(complete[0]["body"].get<std::string>());
    ASSERT_EQ(body["parts"].size(), 11u);
    // The expected list is rebuilt as text from the returned ETags and compared with the raw body.
    // A comparison of parsed JSON would not notice a change in the order of the keys.
    std::string expected_parts;
    for (int i = 0; i < 11; ++i) {
        const auto& p = body["parts"][i];
        const std::string etag = p["etag"];
        EXPECT_FALSE(etag.empty());
        // Each ETag appears twice, under "ETag" and "etag", and content-length is the string "0".
        // The dump call adds quotes and escapes those the ETag brings along. Part numbers start at
        // 1, so i = 0 gives 1.
        expected_parts +=
            fmt::format("{}{{\"ETag\":{},\"PartNumber\":{},\"content-length\":\"0\",\"etag\":{}}}",
                        i ? "," : "", json(etag).dump(), i + 1, json(etag).dump());
    }
    EXPECT_EQ(complete[0]["body"],
              fmt::format(R"({{"key":{},"parts":[{}],"uploadId":{}}})", body["key"].dump(),
                          expected_parts, body["uploadId"].dump()));
    EXPECT_EQ(requests("api", "POST", "/uploads/salvar-video").size(), 1u);
    EXPECT_TRUE(requests("api", "POST", "multipart/abort").empty());

    const std::string key = body["key"];
    // Takes the name after the last slash. A key without a slash would give npos + 1, which is 0,
    // and so the whole key.
    auto object = service_->stored_object(key.substr(key.rfind('/') + 1));
    ASSERT_FALSE(object.first.empty());
    EXPECT_EQ(object.second, 100 * kMiB + 1);
    EXPECT_EQ(testing::sha256_of_file(object.first), testing::sha256_of_file(parts));
}

// Runs one table of injected faults through whole uploads. Besides the final error, the number of
// requests per step tells where the upload resumed: a new pass asks for a new address and sends
// the file again, while a retry repeats a single request.
TEST_F(UploadService, StorageAndServiceFaults) {
    // The three counts are addresses requested, PUTs to storage, and registrations of photos and
    // videos taken together.
    struct Case {
        std::string name;
        json faults;
        std::string media;
        std::string error;  // empty: success
        std::size_t presigned, puts, registrations;
    };
    // Storage refuses every PUT as expired. This is reported as PresignedUrlExpired and gets a new
    // pass with a new address, so four passes make four address requests and four PUTs.
    const json expired = {
        {"server", "storage"},
        {"method", "PUT"},
        {"path", "/*"},
        {"times", 0},
        {"status", 403},
        {"body", "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>"}};
    // The neighbours differ on purpose: a 500 from storage ends the upload after one PUT, a 502
    // starts a second pass. A 429 on the address repeats that request without a second PUT, and
    // two 503s on registration make three registrations for one transfer.
    const Case cases[] = {
        {"expired address every pass", expired, "photo",
         "Upload failed after 4 attempts: [Etapa: Upload S3] PresignedUrlExpired", 4, 4, 0},
        {"one storage 500",
         json{{"server", "storage"},
              {"method", "PUT"},
              {"path", "/*"},
              {"times", 1},
              {"status", 500}},
         "photo", "Erro temporário no servidor. Tentando novamente automaticamente.", 1, 1, 0},
        {"one storage 502 gets a new pass",
         json{{"server", "storage"},
              {"method", "PUT"},
              {"path", "/*"},
              {"times", 1},
              {"status", 502}},
         "photo", "", 2, 2, 1},
        {"429 on the address request is retried",
         json{{"server", "api"},
              {"path", "/uploads/url-pre-assinada"},
              {"times", 1},
              {"status", 429},
              {"headers", {{"Retry-After", "3"}}},
              {"body", "devagar"}},
         "photo", "", 2, 1, 1},
        {"5xx on registration is retried",
         json{{"server", "api"},
              {"path", "/up/salvar-foto"},
              {"times", 2},
              {"status", 503},
              {"body", "ocupado"}},
         "photo", "", 1, 1, 3},
        {"video registration 404 for a missing target",
         json{{"server", "api"},
              {"path", "/uploads/salvar-video"},
              {"times", 1},
              {"status", 404},
              {"body", R"({"success":false,"message":"Álbum não encontrado"})"}},
         "video", "TargetNotFound", 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the faults of the case before; the first one has times 0 and would
        // otherwise refuse the PUTs of every later case.
        service_->reset();
        clock_.clear_sleeps();
        service_->add_faults(c.faults);
        // The name ends in .mp4 even for the photo cases: the media type passed to upload, not the
        // extension, decides which registration route is used.
        const std::string path = write_pattern_file(file("f.mp4"), 20'000);
        auto result = upload(path, c.media);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_EQ(requests("api", "POST", "url-pre-assinada").size(), c.presigned);
        EXPECT_EQ(requests("storage", "PUT").size(), c.puts);
        EXPECT_EQ(requests("api", "POST", "/up/salvar-foto").size() +
                      requests("api", "POST", "/uploads/salvar-video").size(),
                  c.registrations);
    }
    // The passes waited about 1, 2 and 4 seconds (the last case's registration waits aside).
    service_->reset();
    // The waits of the last case are still recorded and would add to the count below.
    clock_.clear_sleeps();
    service_->add_faults(expired);
    ASSERT_FALSE(upload(write_pattern_file(file("g.jpg"), 10), "photo"));
    const auto sleeps = clock_.sleeps();
    // Four passes have three waits between them.
    ASSERT_EQ(sleeps.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sleeps[i]).count();
        // The shift doubles the base for each wait and up to half a second may come on top: 1000
        // to 1499 ms, then 2000 to 2499, then 4000 to 4499.
        EXPECT_GE(ms, 1000 << i);
        EXPECT_LT(ms, (1000 << i) + 500);
    }
}

// A video registration answered with the bare record, not the envelope, still gives the id and
// says so at debug level.
TEST_F(UploadService, ABareVideoRegistrationAnswerIsTakenAndLogged) {
    // The fault answers in place of the service, so the id 4242 can come from nowhere but this
    // body, which lacks the usual "data" envelope.
    service_->add_faults(json{{"server", "api"},
                              {"path", "/uploads/salvar-video"},
                              {"times", 1},
                              {"status", 200},
                              {"headers", {{"Content-Type", "application/json"}}},
                              {"body", R"({"id":4242})"}});
    orvane::testing::LogCapture logs;
    auto result = upload(write_pattern_file(file("nua.mp4"), 20'000), "video");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 4242);
    auto ev = logs.with_message("Vídeo registrado com sucesso");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Debug);
    std::vector<std::string> fields;
    for (const auto& f : ev[0].fields) fields.push_back(f.name + "=" + log::value_text(f.value));
    // Number and order of the fields are part of the check. The storage name differs in each run,
    // so for that field the prefix has to do.
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0], "target_id=" + album_);
    EXPECT_EQ(fields[1], "target_type=album");
    EXPECT_TRUE(fields[2].starts_with("hashed_name=")) << fields[2];
    EXPECT_EQ(fields[3], "original_name=nua.mp4");
    EXPECT_EQ(fields[4], "video_id=4242");

    // The envelope form is the usual one: no such line.
    logs.clear();
    // The fault was good for one request, so this registration gets the service's own answer.
    ASSERT_TRUE(upload(write_pattern_file(file("envelope.mp4"), 20'000), "video"));
    EXPECT_TRUE(logs.with_message("Vídeo registrado com sucesso").empty());
}

// The service's own words reach the events: the photo answer's message, the status of a refused
// collection start, and a request id with a tab written in its debug form.
TEST_F(UploadService, AnswersOfTheServiceAreCarriedIntoTheirEvents) {
    // The first fault is a refusal inside a 200: the status field says so and the collection id is
    // empty. It must be treated as a failed collection request, yet the upload itself goes on and
    // succeeds.
    service_->add_faults(json::array(
        {json{{"server", "api"},
              {"path", "/up/init"},
              {"times", 0},
              {"status", 200},
              {"headers", {{"Content-Type", "application/json"}}},
              {"body", R"({"status":"recusado","collection_id":"","message":"sem assinatura"})"}},
         json{{"server", "api"},
              {"path", "/up/salvar-foto"},
              {"times", 1},
              {"status", 200},
              {"headers", {{"Content-Type", "application/json"}}},
              {"body", R"({"status":"success","message":"Foto salva no álbum"})"}}}));
    orvane::testing::LogCapture logs;
    ASSERT_TRUE(upload(write_pattern_file(file("a.jpg"), 100), "photo"));
    auto refused = logs.with_message("[HTTP] - init collection retornou erro (vai avaliar retry)");
    // The refusal is logged per attempt, and how many there are is not the point here, so one
    // event is enough.
    ASSERT_FALSE(refused.empty());
    ASSERT_TRUE(refused[0].field("status"));
    EXPECT_EQ(log::value_text(refused[0].field("status")->value), "recusado");
    EXPECT_EQ(log::value_text(refused[0].field("message")->value), "sem assinatura");
    auto saved = logs.with_message("[HTTP] - foto registrada com sucesso");
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_TRUE(saved[0].field("message"));
    EXPECT_EQ(log::value_text(saved[0].field("message")->value), "Foto salva no álbum");

    service_->reset();
    // After C++ unescaping the header value holds a real tab, two double quotes and one backslash,
    // the characters that the debug form has to escape.
    service_->add_faults(json{{"server", "api"},
                              {"path", "/up/salvar-foto"},
                              {"times", 1},
                              {"status", 422},
                              {"headers", {{"X-Request-ID", "req\t7 \"a\\b\""}}},
                              {"body", "inválido"}});
    logs.clear();
    auto failed = upload(write_pattern_file(file("b.jpg"), 100), "photo");
    ASSERT_FALSE(failed);
    // In this raw literal the backslashes are plain characters: the tab must come out as a
    // backslash and a t, the quotes and the backslash each with a backslash in front.
    const std::string debug_form = R"(Some("req\t7 \"a\\b\""))";
    EXPECT_NE(failed.error().find(" request_id=" + debug_form + " url="), std::string::npos) << failed.error();
    auto warned = logs.with_message("[HTTP] - falha ao registrar foto (vai avaliar retry)");
    // Exactly one warning: a 422 is not tried again, though the message speaks of weighing a
    // retry.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(log::value_text(warned[0].field("request_id")->value), debug_form);
}

// A storage answer that never comes: the bound of the transfer ends it when the program's clock
// passes the size's time-out (120 s for a small file), and the next pass goes through.
TEST_F(UploadService, TheTransferBoundEndsAStalledPutAndThePassIsRepeated) {
    service_->add_faults(json{{"server", "storage"}, {"method", "PUT"}, {"path", "/*"}, {"times", 1}, {"hold", "nunca"}});
    orvane::testing::LogCapture logs;
    const std::string path = write_pattern_file(file("parada.jpg"), 5'000);
    // The upload would block this thread, which is needed to move the clock.
    auto done = std::async(std::launch::async, [&] { return upload(path, "photo"); });
    // The clock may move only after the PUT has arrived; seconds added before the transfer starts
    // would not count towards its limit.
    ASSERT_TRUE(orvane::testing::eventually([&] { return !requests("storage", "PUT").empty(); }));
    // One second short of the limit, so the transfer must still be waiting.
    clock_.advance(std::chrono::seconds(119));
    // Real time for the transfer to notice the new clock value; without this pause the checks
    // below could pass before it had looked.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(logs.with_message("[HTTP] - upload timeout após 119 segundos (limite: 120 segundos, vai avaliar retry)")
                    .empty());
    // A wait of zero just asks for the state: the upload has neither failed nor finished.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // 119 + 2 gives 121 seconds, past the limit of 120. Time moves by these steps, so the message
    // can be expected with exactly 121.
    clock_.advance(std::chrono::seconds(2));
    ASSERT_EQ(done.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    auto result = done.get();
    EXPECT_TRUE(result) << result.error();
    auto ev = logs.with_message("[HTTP] - upload timeout após 121 segundos (limite: 120 segundos, vai avaliar retry)");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Warn);
    std::vector<std::string> fields;
    for (const auto& f : ev[0].fields) fields.push_back(f.name + "=" + log::value_text(f.value));
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], "file_name=parada.jpg");
    EXPECT_TRUE(fields[1].starts_with("file_size_mb=")) << fields[1];
    EXPECT_EQ(fields[2], "timeout_secs=120");
    EXPECT_EQ(fields[3], "elapsed_secs=121");
    // The stalled PUT and the one of the next pass; the file is registered once, after the second.
    EXPECT_EQ(requests("storage", "PUT").size(), 2u);
    EXPECT_EQ(requests("api", "POST", "/up/salvar-foto").size(), 1u);
    // The first PUT's answer is still held at the service and is let go before the process is shut
    // down.
    service_->release("nunca");
}

// "registration sent" is queued as the transfer begins and committed before the registration
// leaves. A transfer that fails after it leaves the mark: the next attempt looks the file up in
// the service's listing first, finds nothing and sends it, registering it once.
TEST_F(UploadService, TheRegistrationMarkPrecedesTheRegistrationAndOutlivesAFailedTransfer) {
    // The test keeps a connection of its own for the whole run. Through it a mark set by the
    // upload becomes visible once committed, which is what the test wants to know.
    auto held_conn = db::get_db_pool()->get();
    ASSERT_TRUE(held_conn);
    sqlite3* conn = held_conn->get();
    // Writes the file and its row in the queue. The mark lives in that row, so the upload needs
    // one under its id; registration_sent is left to the column's default.
    auto queued = [&](const std::string& id, const std::string& name) {
        const std::string path = write_pattern_file(file(name), 50'000);
        EXPECT_TRUE(db::exec(conn, fmt::format("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
                                               "media_type, status) VALUES ('{}', '{}', '{}', '{}', 50000, 'photo', "
                                               "'uploading')",
                                               id, album_, name, path)));
        return path;
    };
    // A missing row or a failed query gives -1, which cannot be taken for a mark that is unset (0)
    // or set (1).
    auto marked = [&](const std::string& id) {
        auto st = db::Statement::prepare(conn, "SELECT registration_sent FROM uploads WHERE id = ?1");
        if (!st) return -1;
        st->bind(1, id);
        return st->step().value_or(false) ? static_cast<int>(st->column_int(0)) : -1;
    };
    // Returns a future at once, so the caller can look at the row while the upload is held. The
    // earlier mark is passed in by the caller and not read from the row here.
    auto send = [&](const std::string& id, const std::string& path, bool sent_before) {
        UploadRequest r;
        r.target_id = album_;
        r.target_type = "album";
        r.file_path = path;
        r.media_type = "photo";
        r.upload_id = id;
        r.registration_sent = sent_before;
        return boost::asio::co_spawn(runtime_.executor(), upload_file(std::move(r)), boost::asio::use_future);
    };

    const std::string first_path = queued("up-1", "marca.jpg");
    service_->add_faults(json{{"server", "api"}, {"path", "/up/salvar-foto"}, {"hold", "registro"}});
    auto held = send("up-1", first_path, false);
    // The registration has arrived and its answer is held, so a mark seen now cannot have been
    // written after the answer.
    ASSERT_TRUE(orvane::testing::eventually([&] { return !requests("api", "POST", "/up/salvar-foto").empty(); }));
    EXPECT_EQ(marked("up-1"), 1) << "committed before the registration arrived";
    service_->release("registro");
    auto first = held.get();
    EXPECT_TRUE(first) << first.error();

    const std::string path = queued("up-2", "falha.jpg");
    service_->reset();
    // A storage 500 ends the upload without another pass, so a single one is enough to make this
    // transfer fail.
    service_->add_faults(json{{"server", "storage"}, {"method", "PUT"}, {"path", "/*"}, {"times", 1}, {"status", 500}});
    auto failed = send("up-2", path, false).get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(marked("up-2"), 1) << "left by the failed transfer";
    EXPECT_TRUE(requests("api", "POST", "/up/salvar-foto").empty());

    service_->reset();
    // Same row and file, now with the mark reported as set. This is what makes the upload ask for
    // the listing before it sends anything.
    auto again = send("up-2", path, true).get();
    EXPECT_TRUE(again) << again.error();
    EXPECT_FALSE(requests("api", "GET").empty()) << "the listing was asked first";
    EXPECT_EQ(requests("storage", "PUT").size(), 1u);
    EXPECT_EQ(requests("api", "POST", "/up/salvar-foto").size(), 1u);
}

// The id is neither the fixture's album nor in the local database. The service turns down the
// address request, and that ends the upload: one request, no retry and nothing sent to storage.
TEST_F(UploadService, MissingTargetEndsWithTargetNotFound) {
    auto result = upload(write_pattern_file(file("x.jpg"), 100), "photo", "987654321");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "TargetNotFound");
    EXPECT_EQ(requests("api", "POST", "url-pre-assinada").size(), 1u);
    EXPECT_TRUE(requests("storage", "PUT").empty());
}

// Names and files that cannot be sent are turned down locally, each with its own message and
// without an address request.
TEST_F(UploadService, LocalFailuresEndBeforeAnyTransfer) {
    struct Case {
        std::string path, error;
    };
    const std::string missing = (orvane::testing::sandbox() / "nao-existe.jpg").string();
    // The first path ends in a slash and so has no file name. The second has one that is not
    // UTF-8, since the bytes FF and FE do not occur in it. The third is a proper name with no file
    // behind it.
    const Case cases[] = {
        {"/tmp/pasta/", "Nome de arquivo inválido"},
        {std::string("/tmp/\xff\xfe.jpg"), "Nome de arquivo inválido"},
        {missing, "Arquivo não encontrado: " + missing},
    };
    for (const auto& c : cases) {
        auto result = upload(c.path, "photo");
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), c.error);
    }
    // There is no reset between the cases, so these two checks cover all three of them.
    EXPECT_TRUE(requests("storage", "PUT").empty());
    EXPECT_TRUE(requests("api", "POST", "url-pre-assinada").empty());
}

// A part counts as sent only with the ETag that storage returns for it. Tells apart a header that
// is missing, noticed at the part itself, and one that is there but empty, noticed after all parts
// have gone.
TEST_F(UploadService, PartAnswersWithoutUsableETag) {
    const std::string path = file("partes.mp4");
    // One byte over the limit for direct uploads, which gives the eleven parts counted below.
    testing::make_sparse_file(path, 100 * kMiB + 1, {0, 50 * kMiB});
    struct Case {
        std::string name;
        json fault;
        std::string error;
        std::size_t signs, puts, aborts;
    };
    // Without the header part 1 is tried four times, then the upload is aborted: 4, 4, 1. An empty
    // header passes as an answer, so all 11 parts are signed and sent, and the error comes before
    // the completing request, without an abort.
    const Case cases[] = {
        {"no ETag header",
         json{{"server", "storage"},
              {"method", "PUT"},
              {"path", "/*"},
              {"times", 0},
              {"status", 200}},
         "Failed after 3 retries (upload_part_1): ETag missing", 4, 4, 1},
        {"empty ETag",
         json{{"server", "storage"},
              {"method", "PUT"},
              {"path", "/*"},
              {"times", 0},
              {"status", 200},
              {"headers", {{"ETag", ""}}}},
         "ETag vazio para parte 1", 11, 11, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_->reset();
        service_->add_faults(c.fault);
        auto result = upload(path, "video");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(requests("api", "POST", "sign-part").size(), c.signs);
        EXPECT_EQ(requests("storage", "PUT").size(), c.puts);
        EXPECT_EQ(requests("api", "POST", "multipart/abort").size(), c.aborts);
        // Neither case may get as far as joining the parts or registering the video.
        EXPECT_TRUE(requests("api", "POST", "complete-multipart").empty());
        EXPECT_TRUE(requests("api", "POST", "salvar-video").empty());
    }
}

TEST_F(UploadService, RetriedPartsAreReadAgainFromTheirOffset) {
    // Once part 1 is stored, the next storage PUTs meet the fault: part 2 goes again and every
    // attempt must carry the same bytes of the file. A part stored whose answer was lost is sent
    // again over the stored one; the object is still the file's bytes exactly.
    struct Case {
        std::string name;
        json fault;
        // The file has eleven parts, so each repeated attempt adds one: two refusals make 13, one
        // lost answer makes 12.
        std::size_t exchanges;  // sign-part requests and storage PUTs, each
    };
    const Case cases[] = {
        {"refused twice",
         json{{"server", "storage"}, {"method", "PUT"}, {"path", "/*"}, {"times", 2},
              {"status", 503}},
         13},
        {"stored, answer lost",
         json{{"server", "storage"}, {"method", "PUT"}, {"path", "/*"}, {"times", 1},
              {"close", true}},
         12},
    };
    // Ten full parts and a last one of 12,345 bytes.
    const std::string path = write_pattern_file(file("retentada.mp4"), 100 * kMiB + 12'345);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_->reset();
        clock_.clear_sleeps();
        bool armed = false;
        // The progress callback is the test's way into a running upload: its first report arms the
        // fault, and the PUTs before it go through undisturbed.
        UploadProgressReporter reporter("up-1", [&](std::string, std::uint32_t) {
            // Progress is reported many times; without the flag each report would add the fault
            // anew and the counts would no longer hold.
            if (armed) return;
            armed = true;
            service_->add_faults(c.fault);
        });
        // Calls the multipart step by itself, without collection or registration. It returns the
        // object's key, and the storage name is given by the test.
        auto key = run(upload_multipart(http::SignIn::now(), reporter, album_, "album", path, "video/mp4",
                                        "0123456789abcdef0123456789abcdef.mp4", "retentada.mp4"));
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(requests("api", "POST", "sign-part").size(), c.exchanges);
        EXPECT_EQ(requests("storage", "PUT").size(), c.exchanges);
        EXPECT_TRUE(requests("api", "POST", "multipart/abort").empty());
        auto object = service_->stored_object(key->substr(key->rfind('/') + 1));
        ASSERT_FALSE(object.first.empty());
        EXPECT_EQ(object.second, 100 * kMiB + 12'345);
        EXPECT_EQ(testing::sha256_of_file(object.first), testing::sha256_of_file(path));
    }
}

// The multipart upload must notice that the file it reads is no longer the one it started with,
// shorter or longer, and clean up at the service by aborting instead of completing.
TEST_F(UploadService, FileChangedDuringMultipartFailsAndAborts) {
    const std::string path = file("muda.mp4");
    struct Case {
        std::string name;
        bool grow;
        std::string error_prefix;
    };
    // Cut to 15 MiB, the file gives 10 MiB for part 1 and 5 MiB for part 2, together the
    // 15,728,640 bytes named in the error. For the longer file just the start of the message is
    // compared.
    const Case cases[] = {
        {"truncated", false,
         "Arquivo alterado durante o upload multipart: 15728640 bytes lidos de"},
        {"appended", true, "Arquivo alterado durante o upload multipart:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_->reset();
        // Made anew for each case, because the case before has changed its length.
        testing::make_sparse_file(path, 100 * kMiB + 1, {0});
        bool changed = false;
        UploadProgressReporter reporter("up-1", [&](std::string, std::uint32_t) {
            if (changed) return;
            changed = true;
            if (c.grow) {
                // Four more bytes at the end: the parts planned at the start would still read in
                // full, so the change shows in the length alone.
                std::ofstream(path, std::ios::app) << "mais";
            } else {
                ASSERT_EQ(::truncate(path.c_str(), 15 * kMiB), 0);
            }
        });
        auto result = run(upload_multipart(http::SignIn::now(), reporter, album_, "album", path, "video/mp4",
                                           "0123456789abcdef0123456789abcdef.mp4", "muda.mp4"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << result.error();
        // The error must not count as final: the changed file is still there and a later attempt
        // may succeed.
        EXPECT_FALSE(is_non_retryable_error(result.error()));
        EXPECT_EQ(requests("api", "POST", "multipart/abort").size(), 1u);
        EXPECT_TRUE(requests("api", "POST", "complete-multipart").empty());
    }
}

// The same rule for the single PUT. The address and the transfer are called directly, so the test
// can pass its own progress callback and change the file at the first report, after the upload has
// begun.
TEST_F(UploadService, FileChangedDuringDirectPutFails) {
    const std::string path = file("muda.jpg");
    for (bool grow : {false, true}) {
        SCOPED_TRACE(grow ? "appended" : "truncated");
        // Restores content and length, since each round leaves the file altered.
        write_pattern_file(path, 2'000'000);
        // Each round asks for its own address; the storage name is fixed because nothing is
        // registered under it.
        auto address = run(get_presigned_url(http::SignIn::now(), album_, "album", "aaaa.jpg", "image/jpeg"));
        ASSERT_TRUE(address) << address.error();
        bool changed = false;
        ProgressCallback progress = [&](std::uint32_t) {
            if (changed) return;
            changed = true;
            if (grow)
                std::ofstream(path, std::ios::app) << "mais";
            else
                (void)::truncate(path.c_str(), 10'000);
        };
        auto result = run(upload_direct(*address, path, "image/jpeg", progress));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind("Arquivo alterado durante o upload:", 0), 0u)
            << result.error();
        EXPECT_FALSE(is_non_retryable_error(result.error()));
    }
}

// The sign-in changes while the file is on its way to the object store (sign-out, or another
// user signed in): the upload stops there and registers nothing under the new sign-in.
TEST_F(UploadService, SignInChangedDuringTheTransferRegistersNothing) {
    const std::string path = write_pattern_file(file("troca.jpg"), 500'000);
    for (bool other_user : {false, true}) {
        SCOPED_TRACE(other_user ? "another user signed in" : "signed out");
        // Each round leaves the user signed out or replaced, so the token is stored again and the
        // session opened again. This comes before the upload, which takes its sign-in when it
        // starts.
        http::clear_token_cache();
        ASSERT_TRUE(http::store_token(token_));
        http::open_session();
        service_->reset();
        // The stored file's answer waits until the sign-in has changed.
        service_->add_faults(json{{"server", "storage"}, {"method", "PUT"}, {"path", "/*"}, {"times", 0},
                                  {"hold", "troca"}});
        // The upload blocks the test's thread, so the change needs its own. It waits for the PUT
        // to arrive, changes the sign-in and only then releases the answer, which places the
        // change inside the transfer.
        std::thread switcher([&] {
            EXPECT_TRUE(orvane::testing::eventually([&] { return !requests("storage", "PUT").empty(); }));
            if (other_user)
                (void)http::store_token("token-de-outro-usuario-0123456789");
            else
                (void)http::delete_token();
            service_->release("troca");
        });
        auto result = upload(path, "photo");
        // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable would end the program.
        switcher.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kSessionChanged);
        EXPECT_TRUE(requests("api", "POST", "/up/salvar-foto").empty());
    }
}

// A user switch reaches the upload before the next user's database is open: the token may already
// be the next user's while the upload was read from the former user's database. Nothing is sent,
// not even the look-up of an earlier registration.
TEST_F(UploadService, UploadBetweenSignOutAndTheNextDatabaseSendsNothing) {
    const std::string path = write_pattern_file(file("janela.jpg"), 200'000);
    struct Case {
        std::string name;
        bool signed_out;          // delete_token, then the next user's token, no database yet
        std::uint64_t generation; // the database the upload was read from
    };
    // The number of the database that is open now. An upload with this value belongs to it, and
    // open + 1 is simply a value that does not match.
    const std::uint64_t open = db::current_db_generation();
    const Case cases[] = {
        {"signed out, next token stored, database not open yet", true, open},
        {"the upload's database is no longer the open one", false, open + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the closed session that the first case leaves behind, so the second fails for its
        // generation and for nothing else.
        http::open_session();
        // A token is stored again but open_session is not called: having a token is not enough to
        // send.
        if (c.signed_out) {
            ASSERT_TRUE(http::delete_token());
            ASSERT_TRUE(http::store_token(token_));
        }
        service_->reset();
        UploadRequest r;
        r.target_id = album_;
        r.target_type = "album";
        r.file_path = path;
        r.media_type = "photo";
        r.upload_id = "up-1";
        // With the mark set, an upload that was let through would begin by asking for the listing.
        // This gives the check for GET requests something to catch.
        r.registration_sent = true;
        r.db_generation = c.generation;
        auto result = run(upload_file(std::move(r)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kSessionChanged);
        EXPECT_TRUE(requests("api", "GET").empty());
        EXPECT_TRUE(requests("api", "POST").empty());
        EXPECT_TRUE(requests("storage", "PUT").empty());
    }
    http::open_session();  // the next user's database opened: uploads go on
    EXPECT_TRUE(upload(path, "photo")) << "after the bootstrap";
}

// Every request of one upload, in every attempt, carries the token taken when the upload began.
// A sign-in change while a request is on its way: the retry's next attempt is not sent (it
// would go out under the next user's token), and a refusal of the former token is that change,
// not a failure of the file. Without a change, the refusal stands as it came.
TEST_F(UploadService, EveryRequestOfAnUploadCarriesTheTokenItBeganWith) {
    const std::string path = write_pattern_file(file("familia.jpg"), 150'000);
    struct Case {
        std::string name;
        std::string path;  // the held answer
        int status;
        bool switch_user;
        std::string error_prefix;
        // For the first case the 1 is the point: a 503 on this request is normally repeated, and
        // here the repetition must not go out.
        std::size_t presigns;
    };
    const Case cases[] = {
        {"presign answered 503, the next user signed in during the back-off", "/uploads/url-pre-assinada", 503, true,
         std::string(kSessionChanged), 1},
        {"registration refused 401 after the sign-out revoked the token", "/up/salvar-foto", 401, true,
         std::string(kSessionChanged), 1},
        {"registration refused 401 with the sign-in unchanged", "/up/salvar-foto", 401, false, "HTTP 401 Unauthorized", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from the fixture's token in an open session, whatever token the round
        // before ended with.
        ASSERT_TRUE(http::delete_token());
        ASSERT_TRUE(http::store_token(token_));
        http::open_session();
        service_->reset();
        service_->add_faults(json{{"server", "api"}, {"method", "POST"}, {"path", c.path}, {"times", 1},
                                  {"status", c.status}, {"hold", "switch"}});
        // Runs in the background because the sign-in has to change while its answer is held.
        auto pending = std::async(std::launch::async, [&] { return upload(path, "photo"); });
        const bool held = orvane::testing::eventually([&] { return !requests("api", "POST", c.path).empty(); });
        ASSERT_TRUE(held) << "the request never reached the service";
        std::string other;
        if (c.switch_user) {
            // Sign-out, then another sign-in, whose database opens: the session is open again.
            ASSERT_TRUE(http::delete_token());
            // Signing in again gives the test a second token, which plays the next user's.
            other = service_->sign_in();
            ASSERT_FALSE(other.empty());
            ASSERT_TRUE(http::store_token(other));
            // With the session open again a closed session cannot be what stops the upload; it has
            // to compare the sign-in it began with to the present one.
            http::open_session();
        }
        service_->release("switch");
        auto result = pending.get();
        ASSERT_FALSE(result);
        // rfind from position 0 tests for a prefix, as the text of a real 401 goes on with details
        // of the request.
        EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << result.error();
        EXPECT_EQ(requests("api", "POST", "/uploads/url-pre-assinada").size(), c.presigns);
        for (const auto& r : service_->requests()) {
            // The test's own sign-in aside.
            if (r["server"] == "api" && r["path"].get<std::string>().find("login") == std::string::npos) {
                // A request without the header is compared as an empty string and so fails the
                // check too.
                EXPECT_EQ(header_of(r, "Authorization").value_or(""), "Bearer " + token_) << r["path"];
            }
        }
    }
    ASSERT_TRUE(http::delete_token());
    ASSERT_TRUE(http::store_token(token_));
    http::open_session();
}

// The page's sign-out revokes the token at the service a moment before it tells the program: a
// refusal that arrives in between is the sign-out too, once the program has heard of it.
TEST_F(UploadService, ARefusalJustBeforeTheSignOutReachesTheProgramIsTheSignOut) {
    const std::string path = write_pattern_file(file("antes.jpg"), 120'000);
    // Waits return at once; the first short one is when the sign-out reaches the program.
    class SignOutDuringWait final : public rt::Clock {
      public:
        // The sign-out is handed in as a function, so the clock knows nothing about tokens.
        explicit SignOutDuringWait(std::function<void()> sign_out) : sign_out_(std::move(sign_out)) {}
        // Both readings of the time are the real ones; only the waiting is replaced.
        std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
        std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
        boost::asio::awaitable<void> sleep_for(Duration d) override {
            // Waits of a second or more, such as the back-off between passes, pass without effect.
            // The exchange empties the member before the call, so the sign-out happens once
            // however many short waits follow.
            if (d < std::chrono::seconds(1) && sign_out_) std::exchange(sign_out_, {})();
            co_return;
        }
        void sleep_blocking(Duration) override {}

      private:
        std::function<void()> sign_out_;
    };
    // The second token is fetched beforehand, so the callback has no HTTP request to make in the
    // middle of the upload.
    const std::string other = service_->sign_in();
    ASSERT_FALSE(other.empty());
    // Called from within the upload's own wait, after the refusal has arrived. The sign-out, the
    // next token and the open session are then in place when the upload looks again.
    SignOutDuringWait clock([&] {
        EXPECT_TRUE(http::delete_token());
        EXPECT_TRUE(http::store_token(other));
        http::open_session();
    });
    // Replaces the fixture's manual clock for this test. It is declared after the clock it refers
    // to, so it is destroyed first.
    rt::ScopedClock scoped(clock);
    // The 401 comes from the fault. At that moment the program still holds the token the upload
    // began with, so the refusal alone does not reveal the sign-out.
    service_->add_faults(json{{"server", "api"}, {"method", "POST"}, {"path", "/up/salvar-foto"}, {"times", 1},
                              {"status", 401}});
    auto result = upload(path, "photo");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kSessionChanged);
    // The refused registration is not sent a second time, neither with the former token nor with
    // the new one.
    EXPECT_EQ(requests("api", "POST", "/up/salvar-foto").size(), 1u);
    ASSERT_TRUE(http::delete_token());
    ASSERT_TRUE(http::store_token(token_));
    http::open_session();
}

}  // namespace
}  // namespace orvane::transport
