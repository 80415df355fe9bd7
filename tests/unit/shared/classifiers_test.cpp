/*
 * Pins how error texts are sorted into causes and into retry decisions, using tables of text and
 * expected answer. The inputs are plain strings: Linux error texts built by `os_error_text`, HTTP
 * status phrases, S3 codes and Portuguese or English messages. The early tests cover the building
 * blocks, such as lowercasing and finding a code as a whole number; the later ones cover the
 * yes/no predicates, the upload error kind and the user message. Several texts match more than one
 * cause, so the tables also fix which one wins.
 */
#include <gtest/gtest.h>

#include "shared/classifiers.hpp"
#include "shared/os_error.hpp"

namespace orvane {
namespace {

TEST(Classifiers, LowerTextIsFullUnicode) {
    EXPECT_EQ(lower_text("PÁGINA NÃO EXISTE"), "página não existe");
    EXPECT_EQ(lower_text("AccessDenied"), "accessdenied");
    // `İ` lowers to `i` plus a combining dot, so two bytes become three; offsets found in lowered
    // text may not fit the original.
    EXPECT_EQ(lower_text("ÇÉ İ"), "çé i̇");
}

TEST(Classifiers, OsErrorFormatterUsesLinuxTexts) {
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(5), "Input/output error (os error 5)");
}

TEST(Classifiers, ContainsOsError) {
    struct Case {
        const char* text;
        int code;
        bool expected;
    };
    // The number must end where the code ends, so `os error 21` is no match for 2. A failed hit
    // must not stop the search: with code 1, `os error 13 e os error 1` matches at the second
    // place.
    const Case cases[] = {
        {"falhou (os error 2)", 2, true},      {"falhou os error 2", 2, true},
        {"falhou (os error 21)", 2, false},    {"falhou (os error 267)", 2, false},
        {"x (os error 13)", 1, false},         {"os error 13 e os error 1", 1, true},
        {"os error 11 os error 1)", 1, true},  {"", 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(contains_os_error(c.text, c.code), c.expected) << c.text;
}

TEST(Classifiers, ContainsHttpStatus) {
    struct Case {
        const char* text;
        int code;
        bool expected;
    };
    // A bare number is not enough; it counts with a word such as `http`, `status` or `code` close
    // before it or a reason phrase after it. In `http status was fine long ago 404` the 16 bytes
    // before the number begin at the last letter of `was`, so `status` is out of reach. In the
    // accented cases two-byte letters and one space put the number at an odd offset, and 16 bytes
    // back falls inside a letter.
    const Case cases[] = {
        {"http 404", 404, true},
        {"status 404", 404, true},
        {"status: 404", 404, true},
        {"code=404", 404, true},
        {"404 not found", 404, true},
        {"erro 404 not found", 404, true},
        {"erro 404", 404, false},
        {"14045", 404, false},
        {"http 4040", 404, false},
        {"http 1404", 404, false},
        {"4040 then http 404", 404, true},
        {"http status was fine long ago 404", 404, false},
        {"404   forbidden", 404, true},
        {"http 403 forbidden", 403, true},
        // The 16-byte window starts inside "ã"; it must not split the character.
        {"çççççççççã 404 x", 404, false},
        {"ããããããããã 404 bad request", 404, true},
    };
    for (const auto& c : cases) EXPECT_EQ(contains_http_status(c.text, c.code), c.expected) << c.text;
}

struct LocalCase {
    std::string text;
    bool not_permitted, permission_denied, access_denied, file_not_found;
};

TEST(Classifiers, LocalTestsUseLinuxCodes) {
    // The two denial predicates differ: error 13 satisfies both, `Access is denied.` only the
    // access one, and error 1 neither, as it has a predicate of its own. `os error 130` matches
    // none, though it begins with 13.
    const LocalCase cases[] = {
        {os_error_text(13), false, true, true, false},
        {os_error_text(1), true, false, false, false},
        {os_error_text(5), false, false, false, false},  // EIO is not access denied here
        {os_error_text(2), false, false, false, true},
        {os_error_text(20), false, false, false, true},  // ENOTDIR: the path is not there
        {"erro (os error 3)", false, false, false, false},  // ESRCH on Linux
        {"Access is denied.", false, false, true, false},
        {"Operation not permitted", true, false, false, false},
        {"ARQUIVO NÃO ENCONTRADO", false, false, false, true},
        {"arquivo nao encontrado", false, false, false, true},
        {"The system cannot find the path specified", false, false, false, true},
        {"os error 130", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_operation_not_permitted_error(c.text), c.not_permitted);
        EXPECT_EQ(is_permission_denied_error(c.text), c.permission_denied);
        EXPECT_EQ(is_access_denied_error(c.text), c.access_denied);
        EXPECT_EQ(is_file_not_found_error(c.text), c.file_not_found);
    }
}

TEST(Classifiers, DiskFullAndBusy) {
    struct Case {
        const char* text;
        bool disk_full, busy;
    };
    // Both disk-full texts also count as busy, so code that treats the two differently has to ask
    // about the full disk first.
    const Case cases[] = {
        {"database or disk is full", true, true},
        {"DISK FULL", true, true},
        {"database is locked", false, true},
        {"Erro: timed out waiting for connection", false, true},
        {"Timeout waiting for connection", false, true},
        {"connection pool exhausted", false, true},
        {"pool timed out", false, true},
        {"database locked", false, true},
        {"no such table: uploads", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_disk_full_error(c.text), c.disk_full) << c.text;
        EXPECT_EQ(is_db_busy_error(c.text), c.busy) << c.text;
    }
}

TEST(Classifiers, NotFoundResponses) {
    struct Case {
        const char* text;
        bool not_found_response, target_not_found;
    };
    // In this table each target-not-found text is also a not-found response, but not the reverse:
    // a JSON message alone does not say that the target is gone, while the same message after
    // `HTTP 404:` does. `does not exist` counts in plain text but not as a JSON `message`, and
    // `HTTP 404` without a fitting phrase is not enough.
    const Case cases[] = {
        {R"({"message":"Álbum não encontrado"})", true, false},
        {R"({"message":"does not exist"})", false, false},
        {"Folder does not exist", true, false},
        {R"({"message":42,"x":"exist"})", true, false},
        {R"(["not found"])", true, false},
        {"HTTP 404: {\"message\":\"Álbum não encontrado\"}", true, true},
        {"HTTP 404: server exploded", false, false},
        {"TargetNotFound: album 7", true, true},
        {"PÁGINA NÃO EXISTE", true, true},
        {"pagina não existe", true, true},
        {"pagina nao existe", true, true},
        {"erro 404 sem contexto: not found", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_not_found_response(c.text), c.not_found_response) << c.text;
        EXPECT_EQ(is_target_not_found_error(c.text), c.target_not_found) << c.text;
    }
}

TEST(Classifiers, ExpectedErrors) {
    struct Case {
        std::string text;
        bool expected;
    };
    // Expected covers causes such as network faults, permissions, disk space and removed files; a
    // status 500 and an unknown text stay outside.
    const Case cases[] = {
        {"HTTP 404", true},
        {"falha de DNS", true},
        {os_error_text(13), true},
        {os_error_text(1), true},
        {"Tentando novamente automaticamente", true},
        {"database or disk is full", true},
        {"o arquivo foi deletado", true},
        {"error decoding response body", true},
        {"erro de CONEXÃO", true},
        // A cut by a sign-out or another user is no failure of the file.
        {"Sessão do usuário mudou durante o upload; envio interrompido", true},
        {"Sessão do usuário encerrada; requisição não enviada", true},
        {"HTTP 500: boom", false},
        {"erro qualquer", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_expected_error(c.text), c.expected) << c.text;
}

TEST(Classifiers, NonRetryable) {
    struct Case {
        std::string text;
        bool final;
    };
    // A temporary cause outweighs a final status: `HTTP 400` with a request timeout and `HTTP 422`
    // with `error uploading image` are not final, though `HTTP 422` alone is. In the same way
    // `Request has expired` takes the finality from `AccessDenied`.
    const Case cases[] = {
        {"AccessDenied: Request has expired", false},
        {"TargetNotFound", true},
        {"<Code>AccessDenied</Code>", true},
        {os_error_text(13), true},
        {os_error_text(2), true},
        {"HTTP 403 Forbidden", true},
        {"HTTP 400 RequestTimeout", false},
        {"HTTP 400 Request Timeout", false},
        {"HTTP 422 error uploading image", false},
        {"HTTP 401", true},
        {"HTTP 422", true},
        {"HTTP 500", false},
        {"Input/output error (os error 5)", false},
        // A FIFO or link swapped in for a queued file, even under a folder named like a network fault.
        {"Erro ao abrir arquivo para streaming direto pro S3: /fotos/connection timeout/a.jpg não é um arquivo "
         "regular",
         true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_non_retryable_error(c.text), c.final) << c.text;
}

TEST(Classifiers, UploadErrorKinds) {
    struct Case {
        std::string text;
        UploadErrorKind kind;
    };
    using K = UploadErrorKind;
    // Overlapping texts show which cause has priority: `S3 RequestTimeout` is S3Upload although
    // `RequestTimeout` alone is Network. `s3` is found inside other letters too, as in `xs3x`.
    // Error 5 has no kind of its own and ends as Unknown.
    const Case cases[] = {
        {os_error_text(1), K::OperationNotPermitted},
        {os_error_text(13), K::PermissionDenied},
        {"Access is denied.", K::PermissionDenied},
        {os_error_text(2), K::LocalFileMissing},
        {"TargetNotFound: 12", K::TargetNotFound},
        {"<Code>AccessDenied</Code>", K::AccessDenied},
        {"S3 RequestTimeout", K::S3Upload},
        {"RequestTimeout", K::Network},
        {"presigned PUT: connection reset", K::Network},
        {"xs3x", K::S3Upload},
        {"Upload failed after 3 attempts", K::S3Upload},
        {"erro de conexão", K::Network},
        {"Input/output error (os error 5)", K::Unknown},
        {"algo estranho", K::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_upload_error(c.text), c.kind) << c.text;
    EXPECT_EQ(upload_error_code(K::OperationNotPermitted), "operation_not_permitted");
    EXPECT_EQ(upload_error_code(K::LocalFileMissing), "local_file_missing");
    EXPECT_EQ(upload_error_code(K::Unknown), "unknown");
}

TEST(Classifiers, PermissionUserMessage) {
    EXPECT_EQ(permission_error_user_message(os_error_text(1)),
              "O sistema operacional bloqueou o acesso do Orvane a este arquivo. Revise as permissões do arquivo "
              "ou da pasta monitorada e tente novamente.");
    EXPECT_EQ(permission_error_user_message(os_error_text(13)),
              "Permissão de leitura negada para este arquivo. Revise as permissões do arquivo ou selecione a "
              "pasta novamente.");
    // Other errors have no such message, so a caller must handle the empty optional.
    EXPECT_EQ(permission_error_user_message("HTTP 500"), std::nullopt);
}

TEST(Classifiers, RetryableUpload) {
    struct Case {
        std::string text;
        bool retry;
    };
    // This is a separate question from `is_non_retryable_error`, which calls `HTTP 403 Forbidden`
    // final, while `HTTP 403` may be retried here. A local or target cause wins over a network
    // word in the same text, so error 13 followed by `timeout` is not retried.
    const Case cases[] = {
        {os_error_text(13) + " timeout", false},
        {"TargetNotFound timeout", false},
        {"PresignedUrlExpired", true},
        {"AccessDenied: Request has expired", true},
        {"HTTP 403", true},
        {"operation timed out", true},
        {"error sending request: Couldn't connect to server", true},
        {"HTTP 429 Too Many Requests", true},
        {"HTTP 502", true},
        {"Erro no servidor", true},
        {"HTTP 404", false},
        {"HTTP 401", false},
        {"Erro ao abrir arquivo para multipart upload: /fotos/connection timeout/a.mp4 não é um arquivo regular",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_retryable_upload_error(c.text), c.retry) << c.text;
}

}  // namespace
}  // namespace orvane
