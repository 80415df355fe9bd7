#include "shared/ids.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>

#include "shared/async/clock.hpp"

namespace orvane {

std::string new_uuid_v4() {
    thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    std::array<std::uint8_t, 16> b{};
    for (size_t i = 0; i < b.size(); i += 8) {
        std::uint64_t v = gen();
        for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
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
    const auto dot = file_name.rfind('.');
    if (dot != std::string_view::npos) out += file_name.substr(dot);
    return out;
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(t));
}

std::string utc_now_text() { return format_utc_timestamp(rt::app_clock().system_now()); }

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", std::chrono::floor<std::chrono::seconds>(t), ms);
}

}  // namespace orvane
