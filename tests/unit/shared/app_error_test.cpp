/*
 * Checks two renderings of an application error: a display line made of a fixed Portuguese prefix
 * and the message, and a JSON object whose single key is the kind and whose value is the escaped
 * message. One table of kinds drives the main test, with an empty message and with one holding
 * quotes, a backslash and accents.
 */
#include <gtest/gtest.h>

#include "shared/app_error.hpp"

namespace orvane {
namespace {

struct KindCase {
    AppErrorKind kind;
    const char* name;
    const char* prefix;
};

// A kind that is not listed here goes untested, so a new one needs a row. The prefix includes its
// trailing space, which stays even when the message is empty.
constexpr KindCase kKinds[] = {
    {AppErrorKind::Database, "Database", "Erro de banco: "},
    {AppErrorKind::Io, "Io", "Erro de I/O: "},
    {AppErrorKind::Serialization, "Serialization", "Erro de serialização: "},
    {AppErrorKind::Validation, "Validation", "Erro de validação: "},
    {AppErrorKind::NotFound, "NotFound", "Não encontrado: "},
    {AppErrorKind::Lock, "Lock", "Erro de lock: "},
    {AppErrorKind::Initialization, "Initialization", "Erro de inicialização: "},
    {AppErrorKind::Network, "Network", "Erro de rede: "},
    {AppErrorKind::Permission, "Permission", "Permissão negada: "},
    {AppErrorKind::Internal, "Internal", "Erro interno: "},
};

TEST(AppError, DisplayAndJsonForEveryKind) {
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.name);
        AppError empty{k.kind, ""};
        EXPECT_EQ(format_app_error(empty), k.prefix);
        EXPECT_EQ(app_error_json(empty), std::string("{\"") + k.name + "\":\"\"}");

        AppError tricky{k.kind, "a \"b\" \\ conexão"};
        EXPECT_EQ(format_app_error(tricky), std::string(k.prefix) + "a \"b\" \\ conexão");
        EXPECT_EQ(app_error_json(tricky), std::string("{\"") + k.name + "\":\"a \\\"b\\\" \\\\ conexão\"}");
    }
}

TEST(AppError, ControlCharactersAreEscaped) {
    // Newline and tab have short escapes; 0x01 has none and takes the four-digit form.
    EXPECT_EQ(app_error_json(AppError::io("l1\nl2\t\x01")), "{\"Io\":\"l1\\nl2\\t\\u0001\"}");
}

}  // namespace
}  // namespace orvane
