// The front end's build, Brotli-compressed at build time, with the hashes of its scripts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::context {

struct EmbeddedFile {
    std::string_view key;         // "/index.html", "/assets/index-XXXX.js"
    std::string_view compressed;  // Brotli
    std::size_t size = 0;         // uncompressed
    std::span<const std::string_view> inline_script_hashes;  // HTML files only
};

// What the build produced: files sorted by key, the script hashes in case-insensitive name order.
struct EmbeddedBuild {
    std::span<const EmbeddedFile> files;
    std::span<const std::string_view> script_hashes;
    std::string_view api_url;  // VITE_API_URL the front end was built with, may be empty
};

class EmbeddedFileTable {
  public:
    explicit EmbeddedFileTable(EmbeddedBuild build);

    // Constant-time, case-sensitive.
    const EmbeddedFile* find(std::string_view key) const;
    // Decompressed content; nothing when absent or not decodable.
    std::optional<std::string> get_file(std::string_view key) const;
    // Global script hashes, then that HTML file's inline-script hashes.
    std::vector<std::string> script_hashes_for(std::string_view key) const;

    // A request path ("", "/", "/albums", "/assets/x.js") → the key finally served and its bytes,
    // with the fallbacks: path, path + ".html", path + "/index.html", "/index.html".
    struct Served {
        std::string key;
        std::string body;
    };
    std::optional<Served> resolve(std::string_view path) const;

    std::span<const EmbeddedFile> files() const { return build_.files; }
    std::span<const std::string_view> script_hashes() const { return build_.script_hashes; }
    std::string_view build_api_url() const { return build_.api_url; }
    std::size_t compressed_bytes() const;
    std::size_t uncompressed_bytes() const;

  private:
    EmbeddedBuild build_;
    struct Index;
    std::shared_ptr<const Index> index_;
};

// The table of this build (generated).
const EmbeddedFileTable& embedded_files();
EmbeddedBuild embedded_build();

}  // namespace orvane::context
