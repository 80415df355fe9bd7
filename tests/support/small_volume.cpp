/*
 * Gives a test a small tmpfs that it can fill to the last byte and relieve again by deleting the
 * filler file.
 */
#include "support/small_volume.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace orvane::testing {

std::string SmallVolume::mount(const std::filesystem::path& dir, int size_mb) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (::geteuid() != 0) return "a small tmpfs for the data folder needs root";
    const std::string options = "size=" + std::to_string(size_mb) + "m,mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("a small tmpfs for the data folder was refused: ") + std::strerror(errno);
    // Set only once mounted, so unmount() does nothing after a refusal.
    dir_ = dir;
    return {};
}

void SmallVolume::unmount() {
    if (dir_.empty()) return;
    ::umount2(dir_.c_str(), MNT_DETACH);
    dir_.clear();
}

void SmallVolume::fill() const { fill_to_last_byte(filler()); }

void SmallVolume::free() const {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
}

// Flushing after each write brings a full disk into the loop condition instead of leaving bytes
// buffered. The failed chunk puts the stream in an error state, and without clear() the byte loop
// would stop at once.
void fill_to_last_byte(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1 << 16, '\0');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
    // The last partial chunk, byte by byte.
    out.clear();
    while (out.put('\0') && out.flush()) {
    }
}

}  // namespace orvane::testing
