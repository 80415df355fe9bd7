// The error of the database management operations (reset) and of the storage commands that
// show it: one of five kinds, each carrying one message.
#pragma once

#include <string>
#include <string_view>

namespace orvane::db {

struct DatabaseError {
    enum class Kind { FileSystem, PoolClose, DatabaseInit, TableCreation, InvalidPath };

    Kind kind;
    std::string message;

    static DatabaseError file_system(std::string m) { return {Kind::FileSystem, std::move(m)}; }
    static DatabaseError pool_close(std::string m) { return {Kind::PoolClose, std::move(m)}; }
    static DatabaseError database_init(std::string m) { return {Kind::DatabaseInit, std::move(m)}; }
    static DatabaseError table_creation(std::string m) {
        return {Kind::TableCreation, std::move(m)};
    }
    static DatabaseError invalid_path(std::string m) { return {Kind::InvalidPath, std::move(m)}; }

    // "Erro no sistema de arquivos: ..." and so on.
    std::string to_string() const;
    bool operator==(const DatabaseError&) const = default;
};

}  // namespace orvane::db
