// The loopback port of the last headless start. A browser keeps local storage per origin, and the
// port is part of the origin: the same port at every start keeps what the page stored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::shell {

// The port kept in `file`; nullopt when nothing is kept yet. A file that cannot be read, or that
// holds anything but one port number (1 to 65535, a line end allowed), is an error saying so.
[[nodiscard]] std::expected<std::optional<std::uint16_t>, std::string> read_kept_port(
    const std::filesystem::path& file);

// Keeps `port` in `file` (private, replaced whole), creating its folder (0700) when missing.
[[nodiscard]] std::expected<void, std::string> keep_port(const std::filesystem::path& file,
                                                         std::uint16_t port);

}  // namespace orvane::shell
