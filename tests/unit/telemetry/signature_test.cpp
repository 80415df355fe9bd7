/*
 * Checks how an error report is reduced to a stable key, so that reports differing only in ids,
 * names, sizes or counts fall together. The masking of variable details is tested first, rule by
 * rule and then combined. After that come the readable short text with its type prefix, panic
 * shortcut and length limit, and last the SHA-256 key built over the masked message. The tests are
 * tables of plain input and expected output with no shared state, so they can run in any order.
 */
#include "telemetry/signature.hpp"

#include <gtest/gtest.h>

namespace orvane::telemetry {
namespace {

// Each row aims at one masking rule, and the rows whose output equals their input pin down where a
// rule must not fire. A new rule needs both kinds of row.
TEST(NormalizeReportText, EachRuleMasksItsDetail) {
    struct Case {
        const char* rule;
        std::string input;
        std::string output;
    };
    // A file name may hold spaces, so its mask runs up to the next key, a bar or the end of the
    // text; a line feed is none of these and leaves the text unchanged. Ten digits are the least
    // that count as a long number: 1234567890 becomes NUM while 123456789 stays. Sizes have to be
    // masked before long numbers, or "12345678901 MB" would end as "NUM MB". A letter such as é
    // directly before a key or number blocks the match, so word boundaries must know Unicode.
    const Case cases[] = {
        {"uuid", "id 123E4567-E89B-12D3-a456-426614174000 x", "id UUID x"},
        {"target_id", "falhou target_id=abc-1 fim", "falhou target_id=<id> fim"},
        {"target_id after a Unicode letter", "étarget_id=1", "étarget_id=1"},
        {"file_name at the end", "file_name=minha foto.jpg", "file_name=<file>"},
        {"file_name before a key", "x file_name=a b.jpg folder_id=3",
         "x file_name=<file> folder_id=3"},
        {"file_name before a bar", "file_name=a b.jpg | x", "file_name=<file> | x"},
        {"file_name before a line feed", "file_name=a.jpg\nmais", "file_name=a.jpg\nmais"},
        {"file_name needs a character", "file_name=", "file_name="},
        {"folder_id", "folder_id=Some(42)", "folder_id=Some(<id>)"},
        {"request_id", "request_id=Some(abc-1)", "request_id=Some(<id>)"},
        {"upload_id", "upload_id=ab_12-cd x", "upload_id=<id> x"},
        {"url", "url=https://s3.example.com/a?X-Amz=1 fim", "url=<url> fim"},
        {"key", "key=users/1/a.jpg fim", "key=<key> fim"},
        {"parts", "parts=12", "parts=<n>"},
        {"upload_part", "upload_part_3 ok", "upload_part_<n> ok"},
        {"parte", "parte 3 de 12", "parte <n> de 12"},
        {"xml declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>",
         "<xml-decl><Error>"},
        {"RequestId", "<RequestId>ABC123</RequestId>", "<RequestId><id></RequestId>"},
        {"HostId", "<HostId>xyz=</HostId>", "<HostId><id></HostId>"},
        {"size", "(15.5 MB) e 1,5GB e 3 B", "(<size>) e <size> e <size>"},
        {"size in Unicode digits", "\u0661\u0662 MB", "<size>"},
        {"segundos", "após 30 segundos ou 1 segundo", "após <n> segundos ou <n> segundos"},
        {"após Ns", "Timeout após 30s", "Timeout após <n>s"},
        {"elapsed_secs", "elapsed_secs=12.5", "elapsed_secs=<n>"},
        {"long number", "id 1234567890 e 123456789", "id NUM e 123456789"},
        {"long number in Unicode digits",
         "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660", "NUM"},
        {"long number after a Unicode letter", "é1234567890", "é1234567890"},
        {"query string", "GET /a?x=1&y=2 fim", "GET /a?Q fim"},
        {"pasta", "Pasta 'Fotos 2024' não encontrada", "Pasta '<folder>' não encontrada"},
        {"grupo de pasta", "grupo de pasta 'A B'", "grupo de pasta '<folder>'"},
        {"json", "corpo {\"a\":{\"b\":1}}", "corpo <json>"},
        {"size before long number", "12345678901 MB", "<size>"},
    };
    // The rule's name is printed on failure because several rows share the same mask and the
    // output alone would not tell them apart.
    for (const auto& c : cases) EXPECT_EQ(normalize_report_text(c.input), c.output) << c.rule;
}

// Here several rules meet in one text, so a rule that swallows too much shows up: the url mask
// must end at the space for the key after it to be masked. The last row holds a byte that is not
// valid UTF-8; it has to pass through unchanged and must not stop the number behind it from
// becoming NUM.
TEST(NormalizeReportText, CombinedReportTexts) {
    struct Case {
        std::string input, output;
    };
    const Case cases[] = {
        {"Upload falhou: file_name=IMG_1.jpg target_id=123",
         "Upload falhou: file_name=<file> target_id=<id>"},
        {"Timeout após 30s ao enviar parte 3 de 12 (15.5 MB)",
         "Timeout após <n>s ao enviar parte <n> de 12 (<size>)"},
        {"Erro HTTP 403 url=https://bucket.s3.example.com/a/b.jpg?X-Amz-Signature=abc "
         "key=users/1/b.jpg",
         "Erro HTTP 403 url=<url> key=<key>"},
        {"Pasta 'Fotos 2024' não encontrada; request_id=Some(abc-1) {\"a\":{\"b\":1}}",
         "Pasta '<folder>' não encontrada; request_id=Some(<id>) <json>"},
        {"bytes \xff inválidos 1234567890", "bytes \xff inválidos NUM"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_report_text(c.input), c.output) << c.input;
}

// The type is put in front unless the text already starts with it, ignoring case. LogEvent in any
// case, an empty type and an absent type add nothing, but "Logevento" is prefixed, so the
// comparison covers the whole word. A "panic:" in any case, even in mid-text, replaces everything
// with one fixed word.
TEST(ReportSignatureText, PrefixPanicAndLength) {
    struct Case {
        std::string full;
        std::optional<std::string_view> type;
        std::string text;
    };
    // The text has 159 + 2 + 39 = 200 characters. A cut at 160 leaves 159 letters and one space,
    // and that space must go before the ellipsis is added.
    const std::string long_text = std::string(159, 'a') + "  " + std::string(39, 'b');
    const Case cases[] = {
        {"Worker: falhou ao ler", "Worker", "Worker: falhou ao ler"},
        {"worker: falhou ao ler", "Worker", "worker: falhou ao ler"},
        {"falhou ao ler", "Worker", "Worker: falhou ao ler"},
        {"falhou", "LogEvent", "falhou"},
        {"falhou", "LOGEVENT", "falhou"},
        {"falhou", "Logevento", "Logevento: falhou"},
        {"falhou", "", "falhou"},
        {"falhou", std::nullopt, "falhou"},
        {"thread main PANIC: at x", "Worker", "backend_panic"},
        {"Panic: boom at a.cpp:1:2", std::nullopt, "backend_panic"},
        {long_text, std::nullopt, std::string(159, 'a') + "\u2026"},
        {std::string(160, 'z'), std::nullopt, std::string(160, 'z')},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(report_signature_text(cases[i].full, cases[i].type), cases[i].text)
            << cases[i].full;
    // Length counts characters, not bytes.
    std::string accents;
    // Each é takes two bytes, so the input is 170 characters in 340 bytes. A limit counted in
    // bytes would keep only 80 of them.
    for (int i = 0; i < 170; ++i) accents += "é";
    std::string expected;
    for (int i = 0; i < 160; ++i) expected += "é";
    EXPECT_EQ(report_signature_text(accents, std::nullopt), expected + "\u2026");
}

TEST(ReportSignature, Sha256OverTypeSourceAndNormalisedMessage) {
    // This is the well-known SHA-256 test value for "abc"; it fixes the digest and its lower-case
    // hex form before the signatures below rely on them.
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The three parts are joined with bars, and the message is masked before hashing. Changing the
    // separator, the order or a mask changes the signatures of texts it touches.
    EXPECT_EQ(report_signature("Worker", "app::x", "falhou file_name=a.jpg"),
              sha256_hex("Worker|app::x|falhou file_name=<file>"));
    EXPECT_EQ(report_signature("Worker", "app::x", "falhou file_name=a.jpg"),
              report_signature("Worker", "app::x", "falhou file_name=b.jpg"));
    // The two messages differ in both the UUID and the size, so they agree only if both are
    // masked.
    EXPECT_EQ(report_signature("W", "s", "upload 123e4567-e89b-12d3-a456-426614174000 de 3 MB"),
              report_signature("W", "s", "upload 00000000-0000-0000-0000-000000000000 de 9 MB"));
    // The source takes part in the hash, so the same message from two places stays two groups.
    EXPECT_NE(report_signature("W", "app::a", "falhou"), report_signature("W", "app::b", "falhou"));
}

}  // namespace
}  // namespace orvane::telemetry
