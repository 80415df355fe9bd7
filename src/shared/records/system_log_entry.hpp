// The two nested parts of a front-end system-log entry and the seven `system_logs` columns they
// fill. An absent part writes explicit NULLs, so the column defaults never apply to these rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::records {

class Fields;

struct ContextInfo {
    std::string service;
    std::string function;
    std::string file;
    std::int32_t line = 0;
    bool operator==(const ContextInfo&) const = default;
};

struct ErrorInfo {
    std::string name;
    std::string message;
    std::optional<std::string> stack;
    bool operator==(const ErrorInfo&) const = default;
};

void describe(Fields& f, ContextInfo& r);
void describe(Fields& f, ErrorInfo& r);

// context_service, context_function, context_file, context_line, error_name, error_message,
// error_stack: each NULL when its part (or the stack) is absent.
struct SystemLogPartColumns {
    std::optional<std::string> context_service;
    std::optional<std::string> context_function;
    std::optional<std::string> context_file;
    std::optional<std::int64_t> context_line;
    std::optional<std::string> error_name;
    std::optional<std::string> error_message;
    std::optional<std::string> error_stack;
    bool operator==(const SystemLogPartColumns&) const = default;
};

SystemLogPartColumns columns_of(const std::optional<ContextInfo>& context,
                                const std::optional<ErrorInfo>& error);

}  // namespace orvane::records
