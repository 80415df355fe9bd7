/*
 * Serves the embedded front-end build from memory. The constructor indexes the files by key,
 * find() looks a key up, get_file() decompresses the match, and resolve() walks from a request
 * path to the first candidate that decodes. The table and its index only point into the build's
 * data, so that data must outlive the table.
 */
#include "context/embedded_files.hpp"

#include <brotli/decode.h>

#include <unordered_map>

namespace orvane::context {

struct EmbeddedFileTable::Index {
    std::unordered_map<std::string_view, const EmbeddedFile*> by_key;
};

EmbeddedFileTable::EmbeddedFileTable(EmbeddedBuild build) : build_(build) {
    auto index = std::make_shared<Index>();
    index->by_key.reserve(build_.files.size());
    // With a duplicate key the first file wins, as emplace() leaves an existing entry alone.
    for (const auto& f : build_.files) index->by_key.emplace(f.key, &f);
    index_ = std::move(index);
}

const EmbeddedFile* EmbeddedFileTable::find(std::string_view key) const {
    auto it = index_->by_key.find(key);
    return it == index_->by_key.end() ? nullptr : it->second;
}

std::optional<std::string> EmbeddedFileTable::get_file(std::string_view key) const {
    const auto* f = find(key);
    if (!f) return std::nullopt;
    std::string out(f->size, '\0');
    // In and out value: the room in the buffer before the call, the bytes written after it. A
    // stream that ends early is caught by comparing it with the stored size.
    std::size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(f->compressed.size(), reinterpret_cast<const std::uint8_t*>(f->compressed.data()),
                                          &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != f->size) return std::nullopt;
    return out;
}

std::vector<std::string> EmbeddedFileTable::script_hashes_for(std::string_view key) const {
    std::vector<std::string> out(build_.script_hashes.begin(), build_.script_hashes.end());
    if (const auto* f = find(key))
        for (auto h : f->inline_script_hashes) out.emplace_back(h);
    return out;
}

std::optional<EmbeddedFileTable::Served> EmbeddedFileTable::resolve(std::string_view path) const {
    std::string base(path);
    if (base.empty() || base == "/") base = "/index.html";
    if (base.front() != '/') base.insert(base.begin(), '/');
    // "/albums" tries "/albums", "/albums.html", "/albums/index.html" and then "/index.html", so
    // an unknown path still gets the start page.
    const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
    for (const auto& key : candidates)
        if (auto body = get_file(key)) return Served{key, std::move(*body)};
    return std::nullopt;
}

std::size_t EmbeddedFileTable::compressed_bytes() const {
    std::size_t n = 0;
    for (const auto& f : build_.files) n += f.compressed.size();
    return n;
}

std::size_t EmbeddedFileTable::uncompressed_bytes() const {
    std::size_t n = 0;
    for (const auto& f : build_.files) n += f.size;
    return n;
}

const EmbeddedFileTable& embedded_files() {
    static const EmbeddedFileTable table(embedded_build());
    return table;
}

}  // namespace orvane::context
