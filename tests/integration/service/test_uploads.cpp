/*
 * Follows files from the request for a signed address, through the PUT into storage, to the
 * registration that makes them show up in a listing. Photos go up whole, while videos are started,
 * sent as signed parts, completed and then registered. The order is part of the contract:
 * registration needs stored bytes, and completion needs the ETags that the part uploads returned.
 * Refusals are tested alongside, covering expired or altered addresses, foreign targets, wrong
 * part lists and aborted uploads, and several tests look into service->store() directly to see
 * what was really kept.
 */
#include "fixture.hpp"
#include "shared/async/clock.hpp"

namespace orvane::service::testing {
namespace {

using UploadTest = ServiceTest;

// Storing and registering are separate steps. The object is kept under its storage name, and the
// listing shows the originalName given at registration.
TEST_F(UploadTest, WholeFileGoesToStorageAndIsListedOnceRegistered) {
    auto album = album_of(alice_id);
    auto file = make_file("photo.jpg", 300 * 1024);
    auto address = presigned("album", album, "0f1e2d3c4b5a69788796a5b4c3d2e1f0.jpg", alice);
    ASSERT_NE(address.find("X-Amz-Signature="), std::string::npos);

    auto put = put_file(address, file, "image/jpeg");
    ASSERT_EQ(put.status, 200) << put.body;
    // The server answered the request head with 100 Continue before the body was sent. The refusal
    // test below expects the opposite.
    EXPECT_TRUE(put.saw_continue);
    // The quotes are part of the ETag value, and complete-multipart later expects them to be sent
    // back unchanged.
    EXPECT_EQ(put.header("ETag").front(), '"');

    auto reg = post_form("/up/salvar-foto",
                         {{"arquivo", "0f1e2d3c4b5a69788796a5b4c3d2e1f0.jpg"},
                          {"originalName", "IMG_0001.jpg"},
                          {"substituir", "0"},
                          {"album", album},
                          {"sub", ""}},
                         alice);
    ASSERT_EQ(reg.status, 200) << reg.body;
    EXPECT_EQ(reg.json()["status"], "success");
    EXPECT_TRUE(reg.json()["message"].is_string());

    auto page = get("/albuns/" + album + "/fotos/listar?page=1&perPage=200", alice);
    ASSERT_EQ(page.status, 200);
    auto j = page.json();
    ASSERT_EQ(j["data"].size(), 1u);
    EXPECT_EQ(j["data"][0]["nome"], "IMG_0001.jpg");
    // An empty sub places the photo in the root, which reads back as a null folder id.
    EXPECT_TRUE(j["data"][0]["id_pasta"].is_null());
    EXPECT_EQ(j["meta"]["total"], 1);
    EXPECT_EQ(j["meta"]["last_page"], 1);
    EXPECT_FALSE(j.contains("success"));  // the bare page form

    // The listed address serves the stored bytes.
    Call download;
    download.url = j["data"][0]["arquivo_url"].get<std::string>();
    auto body = send(download);
    ASSERT_EQ(body.status, 200);
    EXPECT_EQ(body.body, read_file(file));
}

// One address is signed here and then reused, first expired and then with single parts altered. No
// valid PUT is ever made, so the store must still have no object at the end.
TEST_F(UploadTest, ExpiredOrAlteredAddressesAreRefusedWithS3Xml) {
    auto album = album_of(alice_id);
    auto file = make_file("p.jpg", 200000);
    auto address = presigned("album", album, "aaaa.jpg", alice);
    {
        // The clock is declared before the scope that uses it, so it is destroyed after it. The
        // enclosing block ends both before the altered addresses are tried, which need an address
        // that has not expired.
        rt::ManualClock clock;
        rt::ScopedClock scoped(clock);
        // The address carries X-Amz-Expires=3600, so 3601 seconds is one second past its life.
        clock.advance(std::chrono::seconds(3601));
        auto r = put_file(address, file);
        EXPECT_EQ(r.status, 403);
        EXPECT_NE(r.body.find("<Code>AccessDenied</Code>"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("Request has expired"), std::string::npos);
        // Refused from the head: the client is not invited to send the body.
        EXPECT_FALSE(r.saw_continue);
    }
    // Each row replaces one piece of the address. The file name and the lifetime are covered by
    // the signature, so neither can be changed afterwards. The last row puts an X before the
    // access key id, and the unknown key is reported instead of the signature mismatch that the
    // change would also cause.
    struct Case {
        std::string from, to, code;
    } cases[] = {
        {"aaaa.jpg", "aaab.jpg", "SignatureDoesNotMatch"},
        {"X-Amz-Expires=3600", "X-Amz-Expires=7200", "SignatureDoesNotMatch"},
        {"X-Amz-Signature=", "X-Amz-Signature=0", "SignatureDoesNotMatch"},
        {"X-Amz-Credential=", "X-Amz-Credential=X", "InvalidAccessKeyId"},
    };
    for (auto& c : cases) {
        auto changed = address;
        // If the piece is not found, find gives npos and replace throws, so a renamed query
        // parameter fails the test instead of sending the address unchanged.
        changed.replace(changed.find(c.from), c.from.size(), c.to);
        auto r = put_file(changed, file);
        EXPECT_EQ(r.status, 403) << c.to;
        EXPECT_NE(r.body.find("<Code>" + c.code + "</Code>"), std::string::npos) << r.body;
    }
    // Without any signature the store refuses too.
    auto bare = address.substr(0, address.find('?'));
    EXPECT_EQ(put_file(bare, file).status, 403);
    // Nothing of the refused bodies was stored.
    EXPECT_FALSE(service->store().head(service->bucket(), "uploads/" + album + "/aaaa.jpg"));
}

// A target that alice has no relation to answers 404, as if it did not exist. An event she has
// joined without being confirmed is admitted to exist but closed, so uploads there get 403.
TEST_F(UploadTest, AnotherUsersTargetIsNotFoundAndUnconfirmedParticipantsAreDenied) {
    auto album = album_of(bob_id);
    auto r = post_json("/uploads/url-pre-assinada",
                       json{{"album", album}, {"arquivo", "x.jpg"}, {"tipo", "image/jpeg"}}, alice);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.json()["message"].get<std::string>().find("não encontrado"), std::string::npos);
    // The same id named as the other kind of target does not exist either.
    auto own = album_of(alice_id);
    EXPECT_EQ(post_json("/uploads/url-pre-assinada",
                        json{{"evento", own}, {"arquivo", "x.jpg"}, {"tipo", "image/jpeg"}}, alice)
                  .status,
              404);

    auto event = event_of(bob_id);
    service->api().add_member(event, alice_id, false, 0);
    // With status 0 the folder route still answers 200, but with the membership state in place of
    // the children, so the caller can tell a pending participant from an empty event.
    auto tree = get("/events/" + event + "/fotos/pastas", alice);
    ASSERT_EQ(tree.status, 200);
    auto data = tree.json()["data"];
    EXPECT_FALSE(data.contains("children"));
    EXPECT_EQ(data["is_subscribed"], false);
    EXPECT_EQ(data["subscription_status"], 0);
    EXPECT_EQ(
        post_json("/uploads/url-pre-assinada",
                  json{{"evento", event}, {"arquivo", "x.jpg"}, {"tipo", "image/jpeg"}}, alice)
            .status,
        403);

    // Adding the same member again with status 3 takes the place of status 0, and the upload
    // request that was just denied now succeeds.
    service->api().add_member(event, alice_id, false, 3);
    EXPECT_EQ(
        post_json("/uploads/url-pre-assinada",
                  json{{"evento", event}, {"arquivo", "x.jpg"}, {"tipo", "image/jpeg"}}, alice)
            .status,
        200);
}

TEST_F(UploadTest, BadUploadRequestsGetClearErrors) {
    auto album = album_of(alice_id);
    // The rows cover names with path separators, an empty and a missing name, no target, and an
    // album and an event named together. The nested braces become a JSON object because every
    // inner list is a pair that starts with a string.
    struct Case {
        json body;
        long status;
    } cases[] = {
        {{{"album", album}, {"arquivo", "../../etc/passwd"}, {"tipo", "image/jpeg"}}, 422},
        {{{"album", album}, {"arquivo", "a/b.jpg"}, {"tipo", "image/jpeg"}}, 422},
        {{{"album", album}, {"arquivo", ""}, {"tipo", "image/jpeg"}}, 422},
        {{{"album", album}, {"tipo", "image/jpeg"}}, 422},
        {{{"arquivo", "a.jpg"}, {"tipo", "image/jpeg"}}, 422},
        {{{"album", album}, {"evento", album}, {"arquivo", "a.jpg"}}, 422},
    };
    for (auto& c : cases)
        EXPECT_EQ(post_json("/uploads/url-pre-assinada", c.body, alice).status, c.status)
            << c.body.dump();

    // Registering a file that never reached storage is refused, and nothing is listed.
    auto reg = post_form("/up/salvar-foto",
                         {{"arquivo", "missing.jpg"},
                          {"originalName", "a.jpg"},
                          {"substituir", "0"},
                          {"album", album},
                          {"sub", ""}},
                         alice);
    EXPECT_EQ(reg.status, 422);
    auto folder = post_form("/up/salvar-foto",
                            {{"arquivo", "missing.jpg"},
                             {"originalName", "a.jpg"},
                             {"substituir", "0"},
                             {"album", album},
                             {"sub", "999"}},
                            alice);
    EXPECT_EQ(folder.status, 422);
    EXPECT_EQ(
        get("/albuns/" + album + "/fotos/listar?page=1&perPage=10", alice).json()["meta"]["total"],
        0);
}

// Three different stored files are registered under one original name, and the last asks for
// replacement. The total of 1 means that no earlier media of that name survives it.
TEST_F(UploadTest, ReplacingByNameKeepsOneMediaOfThatName) {
    auto album = album_of(alice_id);
    auto file = make_file("r.jpg", 2000);
    for (auto [storage, replace] :
         {std::pair{"s1.jpg", "0"}, std::pair{"s2.jpg", "0"}, std::pair{"s3.jpg", "1"}}) {
        ASSERT_EQ(put_file(presigned("album", album, storage, alice), file).status, 200);
        auto reg = post_form("/up/salvar-foto",
                             {{"arquivo", storage},
                              {"originalName", "same.jpg"},
                              {"substituir", replace},
                              {"album", album},
                              {"sub", ""}},
                             alice);
        ASSERT_EQ(reg.status, 200) << reg.body;
    }
    EXPECT_EQ(get("/albuns/" + album + "/fotos/listar", alice).json()["meta"]["total"], 1);
}

TEST_F(UploadTest, RegisteringAStorageNameAgainAnswersTheFirstMedia) {
    auto album = album_of(alice_id);
    auto other = album_of(alice_id);
    auto file = make_file("again.jpg", 2000);
    // The storage name and the original name are fixed, so the calls differ only in the target and
    // the replace flag.
    auto register_in = [&](const std::string& target, const std::string& replace) {
        return post_form("/up/salvar-foto",
                         {{"arquivo", "abab.jpg"},
                          {"originalName", "IMG_7.jpg"},
                          {"substituir", replace},
                          {"album", target},
                          {"sub", ""}},
                         alice);
    };
    // The bytes are put once for this album. The repeated registrations below send no file again,
    // like a client that lost the first answer.
    ASSERT_EQ(put_file(presigned("album", album, "abab.jpg", alice), file).status, 200);
    auto first = register_in(album, "0");
    ASSERT_EQ(first.status, 200) << first.body;
    // Sent again, with or without replacing: the first media's id, nothing added or replaced.
    for (const char* replace : {"0", "1"}) {
        // With "1" the request must not replace the media by itself: a known storage name is
        // answered before replacement has any effect, so the id stays the same.
        auto again = register_in(album, replace);
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.json()["id"], first.json()["id"]);
    }
    auto listed = get("/albuns/" + album + "/fotos/listar", alice).json();
    EXPECT_EQ(listed["meta"]["total"], 1);
    EXPECT_EQ(listed["data"][0]["id"], first.json()["id"]);

    // The same name in another target is another media.
    ASSERT_EQ(put_file(presigned("album", other, "abab.jpg", alice), file).status, 200);
    // Storage keys contain the target id, which is why the file had to be put again for the second
    // album before it could be registered there.
    auto elsewhere = register_in(other, "0");
    ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
    EXPECT_NE(elsewhere.json()["id"], first.json()["id"]);
}

// Asking twice for the same album gives the same collection id, so a client may repeat the call. A
// stranger's album gets 404, and a request without a target 422.
TEST_F(UploadTest, CollectionIdIsStablePerTarget) {
    auto album = album_of(alice_id);
    auto first = post_form("/up/init", {{"album", album}}, alice);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["status"], "success");
    auto id = first.json()["collection_id"].get<std::string>();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(post_form("/up/init", {{"album", album}}, alice).json()["collection_id"], id);
    EXPECT_EQ(post_form("/up/init", {{"album", album_of(bob_id)}}, alice).status, 404);
    EXPECT_EQ(post_form("/up/init", {}, alice).status, 422);
}

// Wraps the multipart calls in the order they must run: start, then put_part for each part, then
// complete. The JSON returned by start holds the key and uploadId that the other two send back, so
// it has to be kept for the whole upload.
class MultipartTest : public ServiceTest {
  protected:
    // 5 << 20 is 5,242,880 bytes, or 5 MiB, the smallest size S3 allows for a part that is not the
    // last.
    static constexpr std::size_t kPart = 5u << 20;

    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    // After a failure the test therefore goes on with whatever data the reply had.
    json start(const std::string& album, const std::string& name) {
        auto r = post_json("/uploads/create-multipart",
                           json{{"album", album}, {"arquivo", name}, {"tipo", "video/mp4"}}, alice);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.json()["success"].get<bool>());
        return r.json()["data"];
    }

    // Signs and puts one part; returns the ETag header.
    std::string put_part(const json& init, int number, const std::string& file) {
        // Every part needs its own signed address, tied to the key, the part number and the upload
        // id. The PUT then goes straight to that address.
        auto sign = post_json(
            "/uploads/sign-part",
            json{{"key", init["key"]}, {"partNumber", number}, {"uploadId", init["uploadId"]}},
            alice);
        EXPECT_EQ(sign.status, 200) << sign.body;
        auto put = put_file(sign.json()["data"]["url"].get<std::string>(), file);
        EXPECT_EQ(put.status, 200) << put.body;
        return put.header("ETag");
    }

    // Sends the parts in the order given, without sorting or checking, and returns the reply
    // unjudged. The failure tests depend on this to submit lists that are out of order, repeated
    // or wrong.
    Reply complete(const json& init, const std::vector<std::pair<int, std::string>>& parts) {
        json list = json::array();
        for (auto& [n, etag] : parts)
            list.push_back(
                {{"ETag", etag}, {"PartNumber", n}, {"content-length", "0"}, {"etag", etag}});
        return post_json(
            "/uploads/complete-multipart",
            json{{"key", init["key"]}, {"parts", list}, {"uploadId", init["uploadId"]}}, alice);
    }
};

// Two full parts and a short last one give 2 * 5,242,880 + 12,345 = 10,498,105 bytes, the size
// expected both in the store and in the listing.
TEST_F(MultipartTest, PartsAssembleIntoTheVideoThatRegistrationTakes) {
    auto album = album_of(alice_id);
    auto p1 = make_file("part1", kPart), p2 = make_file("part2", kPart),
         p3 = make_file("part3", 12345);
    auto init = start(album, "GOPR0001.MP4");
    auto key = init["key"].get<std::string>();
    // The key contains the album id and keeps the file's extension with its case, so .MP4 does not
    // become .mp4.
    EXPECT_NE(key.find(album), std::string::npos);
    EXPECT_EQ(key.substr(key.size() - 4), ".MP4");

    auto e1 = put_part(init, 1, p1), e2 = put_part(init, 2, p2), e3 = put_part(init, 3, p3);
    for (auto& e : {e1, e2, e3}) {
        // 34 is the 32 hex digits of an MD5 plus the two quotes.
        ASSERT_GE(e.size(), 34u);
        EXPECT_EQ(e.front(), '"');
        EXPECT_EQ(e.back(), '"');
    }
    // A re-sent part replaces the earlier one under the same number.
    EXPECT_EQ(put_part(init, 2, p2), e2);

    auto done = complete(init, {{1, e1}, {2, e2}, {3, e3}});
    ASSERT_EQ(done.status, 200) << done.body;
    auto stored = service->store().head(service->bucket(), key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, 2 * kPart + 12345);
    // As in S3, the ETag of an assembled object ends in the number of its parts, so three parts
    // give -3 before the closing quote. The re-sent part 2 is not counted twice.
    EXPECT_NE(stored->etag.find("-3\""), std::string::npos);

    // The arquivo sent here is not the storage key. The finished upload is found by its album and
    // the original name that was passed to start, so those two must match.
    auto reg = post_json("/uploads/salvar-video",
                         json{{"album", album},
                              {"arquivo", "ffffffffffffffffffffffffffffffff.MP4"},
                              {"originalName", "GOPR0001.MP4"},
                              {"substituir", false}},
                         alice);
    ASSERT_EQ(reg.status, 200) << reg.body;
    EXPECT_TRUE(reg.json()["success"].get<bool>());
    EXPECT_GT(reg.json()["data"]["id"].get<std::int64_t>(), 0);

    // The same registration again (its answer was lost): the same video, not another claim.
    auto again = post_json("/uploads/salvar-video",
                           json{{"album", album},
                                {"arquivo", "ffffffffffffffffffffffffffffffff.MP4"},
                                {"originalName", "GOPR0001.MP4"},
                                {"substituir", true}},
                           alice);
    // The repeat is recognised by its arquivo even though substituir is now true. The request at
    // the end has the same original name but a new arquivo, so it needs another finished upload
    // and gets 422.
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["data"]["id"], reg.json()["data"]["id"]);

    auto videos = get("/albuns/" + album + "/videos/listar?page=1&perPage=10", alice).json();
    ASSERT_EQ(videos["data"].size(), 1u);
    EXPECT_EQ(videos["data"][0]["tamanho"], 2 * kPart + 12345);
    Call download;
    download.url = videos["data"][0]["arquivo_url"].get<std::string>();
    // Comparing with the three files joined in order also shows that the parts were put together
    // by number.
    EXPECT_EQ(send(download).body, read_file(p1) + read_file(p2) + read_file(p3));

    // The finished upload is taken once; a second registration of the name finds nothing.
    EXPECT_EQ(post_json("/uploads/salvar-video",
                        json{{"album", album},
                             {"arquivo", "eeee.MP4"},
                             {"originalName", "GOPR0001.MP4"},
                             {"substituir", false}},
                        alice)
                  .status,
              422);
}

// A failed completion must leave the upload as it was, so that a client can correct its list and
// try again. The same upload is completed successfully further down to show it.
TEST_F(MultipartTest, CompletionWithAWrongPartListFailsAndKeepsTheUploadOpen) {
    auto album = album_of(alice_id);
    auto p1 = make_file("a1", kPart), p2 = make_file("a2", 1000), small = make_file("a3", 1000);
    auto init = start(album, "big.mp4");
    auto e1 = put_part(init, 1, p1), e2 = put_part(init, 2, p2);
    // Has the form of a real ETag but matches no part that was sent.
    std::string other = "\"00000000000000000000000000000000\"";
    // In turn: a wrong ETag, part 3 that was never sent, descending numbers, and a repeated
    // number. The last two share a code because part numbers must strictly increase.
    struct Case {
        std::vector<std::pair<int, std::string>> parts;
        std::string code;
    } cases[] = {
        {{{1, e1}, {2, other}}, "InvalidPart"},
        {{{1, e1}, {3, e2}}, "InvalidPart"},
        {{{2, e2}, {1, e1}}, "InvalidPartOrder"},
        {{{1, e1}, {1, e1}}, "InvalidPartOrder"},
    };
    for (auto& c : cases) {
        auto r = complete(init, c.parts);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json()["code"], c.code);
        EXPECT_FALSE(r.json()["success"].get<bool>());
    }
    // After four refusals no object may exist under the key, not even a partial one.
    EXPECT_FALSE(service->store().head(service->bucket(), init["key"].get<std::string>()));

    // Parts below the minimum size may only come last.
    auto init2 = start(album, "two.mp4");
    // Part 1 has 1,000 bytes and is followed by another part, so it falls under the 5 MiB minimum.
    // In the first upload the 1,000-byte part comes last and is accepted.
    auto s1 = put_part(init2, 1, small), s2 = put_part(init2, 2, p2);
    auto tiny = complete(init2, {{1, s1}, {2, s2}});
    EXPECT_EQ(tiny.json()["code"], "EntityTooSmall");

    EXPECT_EQ(complete(init, {{1, e1}, {2, e2}}).status, 200);
    // Once finished it cannot be finished, signed or aborted again.
    EXPECT_EQ(complete(init, {{1, e1}, {2, e2}}).status, 409);
    EXPECT_EQ(
        post_json("/uploads/sign-part",
                  json{{"key", init["key"]}, {"partNumber", 3}, {"uploadId", init["uploadId"]}},
                  alice)
            .status,
        409);
}

TEST_F(MultipartTest, AbortDropsThePartsAndOnlyTheOwnerMayTouchAnUpload) {
    auto album = album_of(alice_id);
    auto p1 = make_file("b1", 1000);
    auto init = start(album, "gone.mp4");
    put_part(init, 1, p1);

    // Bob gets 404 and not 403, so the reply does not reveal that the upload exists.
    auto foreign = post_json(
        "/uploads/sign-part",
        json{{"key", init["key"]}, {"partNumber", 1}, {"uploadId", init["uploadId"]}}, bob);
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(post_json("/uploads/multipart/abort",
                        json{{"key", init["key"]}, {"upload_id", init["uploadId"]}}, bob)
                  .status,
              404);
    // Part numbers run from 1 to 10000, so 0 and 10001 are refused, and the string "1" is not
    // taken for a number. The last row pairs a valid uploadId with another key and gets 404,
    // because the two must belong together.
    struct Case {
        json body;
        long status;
    } bad_signs[] = {
        {{{"key", init["key"]}, {"partNumber", 0}, {"uploadId", init["uploadId"]}}, 422},
        {{{"key", init["key"]}, {"partNumber", 10001}, {"uploadId", init["uploadId"]}}, 422},
        {{{"key", init["key"]}, {"partNumber", "1"}, {"uploadId", init["uploadId"]}}, 422},
        {{{"key", "uploads/other"}, {"partNumber", 1}, {"uploadId", init["uploadId"]}}, 404},
    };
    for (auto& c : bad_signs)
        EXPECT_EQ(post_json("/uploads/sign-part", c.body, alice).status, c.status) << c.body.dump();

    // Signed while the upload is still open, so the later refusal comes from the abort and not
    // from a bad address.
    auto sign = post_json(
        "/uploads/sign-part",
        json{{"key", init["key"]}, {"partNumber", 2}, {"uploadId", init["uploadId"]}}, alice);
    auto late_url = sign.json()["data"]["url"].get<std::string>();

    // This route reads the id as upload_id, while signing and completing use uploadId.
    auto abort = post_json("/uploads/multipart/abort",
                           json{{"key", init["key"]}, {"upload_id", init["uploadId"]}}, alice);
    ASSERT_EQ(abort.status, 200) << abort.body;
    EXPECT_TRUE(abort.json()["success"].get<bool>());
    // A part sent to an address signed before the abort finds no upload.
    auto late = put_file(late_url, p1);
    EXPECT_EQ(late.status, 404);
    EXPECT_NE(late.body.find("<Code>NoSuchUpload</Code>"), std::string::npos);
    // An aborted upload answers 409, like a finished one. The made-up ETag does not lead to a 400,
    // so the state of the upload is judged before the part list.
    EXPECT_EQ(complete(init, {{1, "\"x\""}}).status, 409);
}

}  // namespace
}  // namespace orvane::service::testing
