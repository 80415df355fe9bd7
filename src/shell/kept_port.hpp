// The loopback port and launch secret of the last headless start. A browser keeps local storage
// per origin, and the port is part of the origin: the same port at every start keeps what the page
// stored. The same secret keeps the page's cookie valid, so a tab open before a restart, reloaded,
// reaches the program again without a new address.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::shell {

// The port kept in `file`; nullopt when nothing is kept yet. A file that cannot be read, or that
// holds anything but one port number (1 to 65535, a line end allowed), is an error saying so.
[[nodiscard]] std::expected<std::optional<std::uint16_t>, std::string> read_kept_port(
    const std::filesystem::path& file);

// Keeps `port` in `file` (private, replaced whole), creating its folder (0700) when missing.
[[nodiscard]] std::expected<void, std::string> keep_port(const std::filesystem::path& file,
                                                         std::uint16_t port);

// A new launch secret: 32 random bytes as 64 lowercase hex digits; empty when the system has no
// random source.
[[nodiscard]] std::string make_launch_secret();

// The secret kept in `file`; nullopt when nothing is kept yet. A file that cannot be read, that
// others than its owner may read or write, or that holds anything but one secret (64 lowercase hex
// digits, a line end allowed) is an error saying so.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_kept_secret(
    const std::filesystem::path& file);

// Keeps `secret` in `file` (private, replaced whole), creating its folder (0700) when missing.
[[nodiscard]] std::expected<void, std::string> keep_secret(const std::filesystem::path& file,
                                                           std::string_view secret);

}  // namespace orvane::shell
