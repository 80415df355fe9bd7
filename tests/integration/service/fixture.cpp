/*
 * Produces the files that tests upload and reads files back whole. The bytes depend on the size
 * alone, so equal sizes give identical contents under different names.
 */
#include "fixture.hpp"

#include <fstream>
#include <sstream>

namespace orvane::service::testing {

std::string make_file(const std::string& name, std::size_t size) {
    auto path = (orvane::testing::sandbox() / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(64 * 1024, '\0');
    std::size_t written = 0;
    std::uint32_t x = static_cast<std::uint32_t>(size) * 2654435761u + 1;
    while (written < size) {
        for (auto& ch : block) {
            x = x * 1664525u + 1013904223u;
            ch = static_cast<char>(x >> 24);
        }
        // The last block is trimmed: for 4000 bytes, 65536 are generated and 4000 written.
        auto n = std::min(block.size(), size - written);
        out.write(block.data(), static_cast<std::streamsize>(n));
        written += n;
    }
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orvane::service::testing
