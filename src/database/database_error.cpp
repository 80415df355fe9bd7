/*
 * Turns a database error into the Portuguese text shown for it: a prefix picked by its kind, then
 * the message unchanged.
 */
#include "database/database_error.hpp"

#include <fmt/format.h>

namespace orvane::db {

std::string DatabaseError::to_string() const {
    switch (kind) {
        case Kind::FileSystem:
            return fmt::format("Erro no sistema de arquivos: {}", message);
        case Kind::PoolClose:
            return fmt::format("Erro ao fechar pool de conexões: {}", message);
        case Kind::DatabaseInit:
            return fmt::format("Erro ao inicializar banco de dados: {}", message);
        case Kind::TableCreation:
            return fmt::format("Erro ao criar tabelas: {}", message);
        case Kind::InvalidPath:
            return fmt::format("Caminho do banco de dados inválido: {}", message);
    }
    // Reached only when kind holds a value outside the five enumerators, such as a cast integer;
    // the message then goes out without a prefix.
    return message;
}

}  // namespace orvane::db
