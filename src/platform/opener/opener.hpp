// Opens addresses and paths with the user's handlers, and shows a file in the file manager.
// Programs run from an argument vector, never through a shell. The opener's exit status is its
// verdict: a handler that refuses is a failure ("IO error"); an opener still running after a
// few seconds has taken the address.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace orvane::platform::opener {

// The opener program ("xdg-open"); tests point it at a recorder.
void set_program(std::string program);

// A refused text that names an existing local path is offered once more, made absolute.
[[nodiscard]] std::expected<void, std::string> open_url(const std::string& url);
[[nodiscard]] std::expected<void, std::string> open_path(const std::string& path);
// The file manager with the item selected (FileManager1 over D-Bus); else opens its folder and
// reports that opener's verdict.
[[nodiscard]] std::expected<void, std::string> reveal(const std::string& path);

// "file:///..." with the path's bytes percent-encoded where a URI needs it.
std::string file_uri(const std::string& absolute_path);

}  // namespace orvane::platform::opener
