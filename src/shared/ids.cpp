/*
 * Builds random identifiers from Mersenne Twister generators, one per thread and function, so
 * calls need no lock.
 */
#include "shared/ids.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>

namespace orvane {

std::string new_uuid_v4() {
    thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    std::array<std::uint8_t, 16> b{};
    for (size_t i = 0; i < b.size(); i += 8) {
        // Two 64-bit draws fill the 16 bytes, lowest byte first.
        std::uint64_t v = gen();
        for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    // Version and variant bits overwrite random ones: 0xAB in byte 6 becomes 0x4B, and 0xFF in
    // byte 8 becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

std::string new_storage_name(std::string_view file_name) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::string out;
    out.reserve(40);
    for (int i = 0; i < 2; ++i) out += fmt::format("{:016x}", gen());
    // Only the last extension is kept, dot included: "a.tar.gz" adds ".gz".
    const auto dot = file_name.rfind('.');
    if (dot != std::string_view::npos) out += file_name.substr(dot);
    return out;
}

}  // namespace orvane
