// application/x-www-form-urlencoded building blocks.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// WHATWG form encoding: blank → "+", [A-Za-z0-9*-._] kept, every other byte %XX.
std::string form_urlencode(std::string_view text);

// Appends "token=<encoded>" to a query being built, with "&" first when it holds a pair.
void append_token_query(std::string& query, std::string_view token);

}  // namespace orvane
