// The machine's identifier: /etc/machine-id, then /var/lib/dbus/machine-id.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::platform {

// The first readable file's content, unchanged (the caller trims); an os error text otherwise.
[[nodiscard]] std::expected<std::string, std::string> read_machine_id();

// Replaces the files consulted (tests); an empty list restores the system's.
void set_machine_id_sources(std::vector<std::filesystem::path> sources);

}  // namespace orvane::platform
