// Opens addresses and paths with the user's handlers, and shows a file in the file manager.
// Programs run from an argument vector, never through a shell; nothing here waits for them.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace orvane::platform::opener {

// The opener program ("xdg-open"); tests point it at a recorder.
void set_program(std::string program);

[[nodiscard]] std::expected<void, std::string> open_url(const std::string& url);
[[nodiscard]] std::expected<void, std::string> open_path(const std::string& path);
// The file manager with the item selected (FileManager1 over D-Bus); else opens its folder.
[[nodiscard]] std::expected<void, std::string> reveal(const std::string& path);

// "file:///..." with the path's bytes percent-encoded where a URI needs it.
std::string file_uri(const std::string& absolute_path);

}  // namespace orvane::platform::opener
