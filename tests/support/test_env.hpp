// Per-test sandbox: every test runs with its own HOME, XDG folders and temp dir.
#pragma once

#include <filesystem>
#include <string>

namespace orvane::testing {

// The sandbox folder of the running test (created before the test starts).
const std::filesystem::path& sandbox();

// A fresh folder under the sandbox.
std::filesystem::path make_dir(const std::string& name);

// Writes a file under the sandbox (parents created) and returns its path.
std::filesystem::path write_file(const std::filesystem::path& relative, const std::string& content);

}  // namespace orvane::testing
