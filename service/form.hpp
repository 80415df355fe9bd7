// multipart/form-data bodies: the text fields in the order sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::service {

struct FormField {
    std::string name;
    std::string value;
    std::optional<std::string> filename;
};

// Empty optional when the body is not a well-formed multipart body for that content type.
std::optional<std::vector<FormField>> parse_multipart_form(std::string_view content_type,
                                                           std::string_view body);

// application/x-www-form-urlencoded
std::vector<FormField> parse_urlencoded_form(std::string_view body);

}  // namespace orvane::service
