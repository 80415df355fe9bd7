// The error value that commands hand to the front end: one of ten kinds with one message.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

enum class AppErrorKind {
    Database,
    Io,
    Serialization,
    Validation,
    NotFound,
    Lock,
    Initialization,
    Network,
    Permission,
    Internal,
};

struct AppError {
    AppErrorKind kind;
    std::string message;

    static AppError database(std::string m) { return {AppErrorKind::Database, std::move(m)}; }
    static AppError io(std::string m) { return {AppErrorKind::Io, std::move(m)}; }
    static AppError serialization(std::string m) { return {AppErrorKind::Serialization, std::move(m)}; }
    static AppError validation(std::string m) { return {AppErrorKind::Validation, std::move(m)}; }
    static AppError not_found(std::string m) { return {AppErrorKind::NotFound, std::move(m)}; }
    static AppError lock(std::string m) { return {AppErrorKind::Lock, std::move(m)}; }
    static AppError initialization(std::string m) { return {AppErrorKind::Initialization, std::move(m)}; }
    static AppError network(std::string m) { return {AppErrorKind::Network, std::move(m)}; }
    static AppError permission(std::string m) { return {AppErrorKind::Permission, std::move(m)}; }
    static AppError internal(std::string m) { return {AppErrorKind::Internal, std::move(m)}; }

    bool operator==(const AppError&) const = default;
};

// The kind's JSON member name ("Database", "Io", "NotFound", ...).
std::string_view kind_name(AppErrorKind kind);

// "Erro de banco: {message}" and the other display texts.
std::string format_app_error(const AppError& error);

// The front-end form: {"<Kind>":"<message>"}, compact, UTF-8 kept.
std::string app_error_json(const AppError& error);

}  // namespace orvane
