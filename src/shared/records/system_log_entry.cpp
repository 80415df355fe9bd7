/*
 * Reads the two parts of a log entry and flattens them into one set of columns, where a part that
 * is absent leaves its columns empty.
 */
#include "shared/records/system_log_entry.hpp"

#include "shared/records/reader.hpp"

namespace orvane::records {

void describe(Fields& f, ContextInfo& r) {
    f.name("ContextInfo");
    f.field("service", r.service);
    f.field("function", r.function);
    f.field("file", r.file);
    f.field("line", r.line);
}

void describe(Fields& f, ErrorInfo& r) {
    f.name("ErrorInfo");
    f.field("name", r.name);
    f.field("message", r.message);
    f.field("stack", r.stack);
}

SystemLogPartColumns columns_of(const std::optional<ContextInfo>& context,
                                const std::optional<ErrorInfo>& error) {
    SystemLogPartColumns c;
    if (context) {
        c.context_service = context->service;
        c.context_function = context->function;
        c.context_file = context->file;
        c.context_line = context->line;
    }
    if (error) {
        c.error_name = error->name;
        c.error_message = error->message;
        c.error_stack = error->stack;
    }
    return c;
}

}  // namespace orvane::records
