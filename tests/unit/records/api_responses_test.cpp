/*
 * Checks how the server's JSON answers are turned into typed values or user-visible failure texts.
 * Tables of literal bodies go through the read functions, and the value or error text that comes
 * back is compared word for word, so wording, field names and line and column positions are all
 * part of what is held fixed. The album tests also turn parsed records back into JSON through a
 * summary. The cases share no state and can run in any order.
 */
#include "shared/records/api_responses.hpp"

#include <gtest/gtest.h>

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {
namespace {

// Folds a result into one comparable string and discards the value, so it suits cases where only
// success or the exact error matters. Tests that care about the value dereference the result
// themselves.
template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
    return r ? "ok" : r.error();
}

// An id is accepted in an envelope, in a bare record, or in an array whose elements stand in field
// order. A body that does not fit the envelope is tried as a bare record, and the error then comes
// from that last attempt. So {"success": false} without data is reported as a missing `id` at
// column 18, its closing brace, while the same flag with data present is an API refusal.
TEST(ApiAnswers, VideoRegistrationForms) {
    struct Case {
        const char* body;
        std::string expected;  // "id=N" or the failure text
    };
    const Case cases[] = {
        {R"({"success": true, "data": {"id": 42}})", "id=42"},
        {R"({"id": 42})", "id=42"},
        {R"({"id": 7})", "id=7"},
        {R"([true, [42]])", "id=42"},
        {R"({"success": false, "data": {"id": 42}})", "API retornou success=false ao salvar vídeo"},
        {R"({"success": false})",
         R"(JSON parse error: missing field `id` at line 1 column 18. Resposta: {"success": false})"},
        {R"({"success": "true", "data": {"id": 42}})",
         "JSON parse error: missing field `id` at line 1 column 39. Resposta: "
         R"({"success": "true", "data": {"id": 42}})"},
        {R"({"id": 1} {"id": 2})",
         R"(JSON parse error: trailing characters at line 1 column 11. Resposta: {"id": 1} {"id": 2})"},
        {"<html>", "JSON parse error: expected value at line 1 column 1. Resposta: <html>"},
        {R"({"id": "42"})",
         R"(JSON parse error: invalid type: string "42", expected i64 at line 1 column 11. Resposta: {"id": "42"})"},
    };
    for (const auto& c : cases) {
        auto r = read_register_video_answer(c.body);
        // Success gets the "id=" prefix so that an id cannot be mistaken for an error text.
        EXPECT_EQ(r ? "id=" + std::to_string(*r) : r.error(), c.expected) << c.body;
    }
}

TEST(ApiAnswers, MultipartAndPartSigning) {
    auto ok = read_multipart_init_answer(R"({"success":true,"data":{"uploadId":"u1","key":"k"}})");
    // Stops the test here on failure, because dereferencing a result that holds an error is
    // undefined.
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (MultipartInitData{"u1", "k"}));
    EXPECT_EQ(outcome(read_multipart_init_answer(R"({"uploadId":"u2","key":"k2"})")), "ok");
    // The envelope misses "key", the bare record misses "uploadId": the last form tried is named.
    const char* half = R"({"success": true, "data": {"uploadId": "u1"}})";
    EXPECT_EQ(
        outcome(read_multipart_init_answer(half)),
        std::string("JSON parse error: missing field `uploadId` at line 1 column 45. Resposta: ") +
            half);
    // An envelope that parses completely but says false is a refusal; it does not fall through to
    // the bare form.
    EXPECT_EQ(outcome(read_multipart_init_answer(
                  R"({"success":false,"data":{"uploadId":"u","key":"k"}})")),
              "API retornou success=false");
    auto url = read_sign_part_answer(R"({"success":true,"data":{"url":"https://s/p?x=1"}})");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "https://s/p?x=1");
    EXPECT_EQ(outcome(read_sign_part_answer(R"({"success":false,"data":{"url":"u"}})")),
              "API retornou success=false");
}

// Here there is no bare fallback: an address without `success` is an error even though the address
// itself is present.
TEST(ApiAnswers, PresignedAddressHasOneForm) {
    struct Case {
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"success":true,"url":"https://s/o"})", "https://s/o"},
        {R"({"success":false,"url":"https://s/o"})", "API retornou success=false"},
        {R"({"url":"https://s/o"})",
         R"(JSON parse error: missing field `success` at line 1 column 21. Resposta: {"url":"https://s/o"})"},
    };
    for (const auto& c : cases) {
        auto r = read_presigned_url_answer(c.body);
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.body;
    }
}

// Error texts quote the body, and a signed address carries its credentials in the query, so
// everything after the `?` is replaced up to the closing quote. JSON-escaped slashes are
// recognised and kept as written. An address with no query, or with nothing after its `?`, stays
// unchanged.
TEST(ApiAnswers, ParseErrorsHideAddressQueries) {
    struct Case {
        const char* body;
        const char* redacted;
    };
    const Case cases[] = {
        {R"({"url":"https://s3.local/b/o.jpg?X-Amz-Credential=AK%2F1&X-Amz-Signature=abc"})",
         R"({"url":"https://s3.local/b/o.jpg?[redacted]"})"},
        {R"({"data":{"url":"http:\/\/h\/p?sig=1"},"other":"https://h/x"})",
         R"({"data":{"url":"http:\/\/h\/p?[redacted]"},"other":"https://h/x"})"},
        {R"({"a":"https://h/p?"} http https:/x)", R"({"a":"https://h/p?"} http https:/x)"},
        {"<a href='https://h/?t=1'>", "<a href='https://h/?[redacted]'>"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_address_queries(c.body), c.redacted) << c.body;
    auto r = read_presigned_url_answer(cases[0].body);
    ASSERT_FALSE(r);
    // The column counts in the body as received, not in the quoted one: the original is 78
    // characters long, the redacted text only 45.
    EXPECT_EQ(
        r.error(),
        std::string("JSON parse error: missing field `success` at line 1 column 78. Resposta: ") +
            cases[0].redacted);
    // A value of the wrong type can be quoted in the reader's own message, as the string "42" is
    // for a video id, so hiding queries in the quoted body alone would not be enough.
    auto in_reader_text =
        read_presigned_url_answer(R"({"success":"https://h/p?sig=s3cr3t","url":"u"})");
    ASSERT_FALSE(in_reader_text);
    EXPECT_EQ(in_reader_text.error().find("s3cr3t"), std::string::npos) << in_reader_text.error();
}

TEST(ApiAnswers, CollectionStart) {
    struct Case {
        const char* body;
        std::string expected;
    };
    // Status is matched by exact case: "ok" and "success" yield the id, while "OK" is a failure
    // even with an id present. A failure shows the server's message if there is one and a general
    // text otherwise. `collection_id` is required even on failure, so without it the server's
    // message appears only inside the quoted body.
    const Case cases[] = {
        {R"({"status":"ok","collection_id":"c1"})", "c1"},
        {R"({"status":"success","collection_id":"c2","message":null})", "c2"},
        {R"({"status":"OK","collection_id":"c1","message":"sem assinatura"})", "sem assinatura"},
        {R"({"status":"erro","collection_id":"c1"})", "Erro ao iniciar upload"},
        {R"({"status":"erro","message":"sem assinatura"})",
         R"(JSON parse error: missing field `collection_id` at line 1 column 44. Resposta: {"status":"erro","message":"sem assinatura"})"},
        {R"(["ok","c3"])", "c3"},
    };
    for (const auto& c : cases) {
        auto r = read_init_answer(c.body);
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.body;
    }
}

TEST(ApiAnswers, PhotoRegistration) {
    struct Case {
        const char* body;
        const char* expected;
    };
    // Extra content such as `benchmark` does not disturb the reading, but `message` must be there.
    // A well-formed answer with another status fails and names that status.
    const Case cases[] = {
        {R"({"status":"success","message":"x","benchmark":{"ms":[1,2]}})", "ok"},
        {R"({"status":"success","message":"x"})", "ok"},
        {R"({"status":"queued","message":"x"})", "API retornou status=queued"},
        {R"({"status":"success"})",
         R"(JSON parse error: missing field `message` at line 1 column 20. Resposta: {"status":"success"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(read_register_photo_answer(c.body)), c.expected) << c.body;
}

TEST(ApiAnswers, AlbumCreationAndCloning) {
    auto created = read_create_album_answer(R"({"data":{"id":"15","title":null,"slug":"festa"}})");
    ASSERT_TRUE(created) << created.error();
    EXPECT_FALSE(created->title);
    // The summary has its own fixed key order and writes an absent `categoria` as null, the same
    // as an explicit null.
    EXPECT_EQ(to_json_text(summary_of(*created)),
              R"({"id":"15","title":null,"slug":"festa","categoria":null})");
    // A numeric id is not converted to text. Column 16 is the last digit of 15, where the reader
    // finished the offending value.
    EXPECT_EQ(outcome(read_create_album_answer(R"({"data":{"id":15,"slug":"s"}})")),
              "Erro ao parsear resposta JSON: invalid type: integer `15`, expected a string at "
              "line 1 column 16");
    EXPECT_EQ(outcome(read_create_album_answer(R"({"data":null})")),
              "Erro ao parsear resposta JSON: invalid type: null, expected struct AlbumApiResponse "
              "at line 1 "
              "column 12");

    struct Case {
        const char* body;
        CloneKind kind;
        const char* expected;
    };
    // The record may sit under `album` or `data`, and both names fill the same field, so a body
    // with both is a duplicate, reported at column 37 where the second key ends. The kind changes
    // the wording when no record is found. `type` is accepted in the input but left out of the
    // summary.
    const Case cases[] = {
        {R"({"album":{"id":"1","slug":"s","title":"T","categoria":"c","type":"evento"}})",
         CloneKind::Album, R"({"id":"1","title":"T","slug":"s","categoria":"c"})"},
        {R"({"data":{"id":"1","slug":"s"}})", CloneKind::Event,
         R"({"id":"1","title":null,"slug":"s","categoria":null})"},
        {R"({"album":null})", CloneKind::Album, "Resposta sem dados do álbum"},
        {R"({})", CloneKind::Event, "Resposta sem dados do evento"},
        {R"({"album":{"id":"1","slug":"s"},"data":{"id":"2","slug":"t"}})", CloneKind::Album,
         "Erro ao parsear resposta JSON: duplicate field `album` at line 1 column 37"},
    };
    for (const auto& c : cases) {
        auto r = read_clone_answer(c.body, c.kind);
        EXPECT_EQ(r ? to_json_text(summary_of(*r)) : r.error(), c.expected) << c.body;
    }
}

TEST(ApiAnswers, AlbumArrayFormReportsTheFirstFieldWithoutDefault) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // With three elements the fourth field takes its default and the fifth is the first that
    // cannot, hence "length 4" for an array of three. With two, the third field already has no
    // default, hence "length 2". An explicit null satisfies the fifth.
    const Case cases[] = {
        {R"(["1","t","s","c"])",
         "invalid length 4, expected struct AlbumApiResponse with 5 elements"},
        {R"(["1","t","s"])", "invalid length 4, expected struct AlbumApiResponse with 5 elements"},
        {R"(["1","t"])", "invalid length 2, expected struct AlbumApiResponse with 5 elements"},
        {R"(["1","t","s","c",null])", "ok"},
    };
    for (const auto& c : cases) {
        auto r = read_text<AlbumApiResponse>(c.text);
        // Cuts the position off so that only the length message is compared; a text without " at
        // line" is kept whole, since substr accepts npos as its count.
        std::string got = r ? "ok" : r.error().substr(0, r.error().find(" at line"));
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(ApiAnswers, StartupReport) {
    const char* body =
        R"({"success":true,"message":"ok","version_info":{"min_version":"2.5.0","recommended_version":"2.6.0",)"
        R"("latest_version":"2.6.2","update_required":false,"update_available":true,"force_update":false,)"
        R"("feature_flags":{"beta":true}}})";
    auto r = read_startup_answer(body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->version_info.latest_version, "2.6.2");
    // A missing `store_url` reads as empty, whereas a null `version_info` below fails the whole
    // answer.
    EXPECT_FALSE(r->version_info.store_url);
    EXPECT_EQ(
        outcome(read_startup_answer(R"({"success":true,"message":"ok","version_info":null})")),
        "Erro ao parsear response: invalid type: null, expected struct VersionInfo at line 1 "
        "column 50");
}

}  // namespace
}  // namespace orvane::records
