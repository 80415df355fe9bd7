/*
 * Turns an error value into text by using its kind as an index into one table, which holds both
 * the JSON member name and the display prefix. The display text is the prefix followed by the
 * unchanged message.
 */
#include "shared/app_error.hpp"

#include <array>

#include "shared/json_text.hpp"

namespace orvane {
namespace {

struct KindText {
    std::string_view name;
    std::string_view prefix;
};

// Rows follow the order of AppErrorKind's enumerators, because text_of indexes by the enumerator's
// value with no check: NotFound is 4 and picks the fifth row. A new kind needs its row at the same
// position.
constexpr std::array<KindText, 10> kKinds{{
    {"Database", "Erro de banco: "},
    {"Io", "Erro de I/O: "},
    {"Serialization", "Erro de serialização: "},
    {"Validation", "Erro de validação: "},
    {"NotFound", "Não encontrado: "},
    {"Lock", "Erro de lock: "},
    {"Initialization", "Erro de inicialização: "},
    {"Network", "Erro de rede: "},
    {"Permission", "Permissão negada: "},
    {"Internal", "Erro interno: "},
}};

const KindText& text_of(AppErrorKind kind) { return kKinds[static_cast<size_t>(kind)]; }

}  // namespace

std::string_view kind_name(AppErrorKind kind) { return text_of(kind).name; }

std::string format_app_error(const AppError& error) {
    std::string out(text_of(error.kind).prefix);
    out += error.message;
    return out;
}

std::string app_error_json(const AppError& error) {
    std::string out = "{";
    append_json_string(out, kind_name(error.kind));
    out += ':';
    append_json_string(out, error.message);
    out += '}';
    return out;
}

}  // namespace orvane
