// A full disk for real, in a moment: a file system of its own (a tmpfs, mounted only when the
// suite runs as root) under the data folder, filled to its last byte and freed again.
#pragma once

#include <filesystem>
#include <string>

namespace orvane::testing {

class SmallVolume {
  public:
    SmallVolume() = default;
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
    ~SmallVolume() { unmount(); }

    // Empty once mounted at `dir` (made when missing); otherwise why not, to skip with.
    std::string mount(const std::filesystem::path& dir, int size_mb = 16);
    // Lazily: the program may still hold files there.
    void unmount();
    bool mounted() const { return !dir_.empty(); }
    const std::filesystem::path& dir() const { return dir_; }

    std::filesystem::path filler() const { return dir_ / "filler.bin"; }
    // Until the volume has no room left, to its last byte.
    void fill() const;
    void free() const;

  private:
    std::filesystem::path dir_;
};

// Writes `file` until its file system has no room left, to its last byte.
void fill_to_last_byte(const std::filesystem::path& file);

}  // namespace orvane::testing
