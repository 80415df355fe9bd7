// The front end's direct access to local files: facts of a file, a folder's files, a range of
// bytes, and revealing a file in the file manager.
#pragma once

#include <cstdint>

#include "interface/core/command.hpp"

namespace orvane::ipc::system {

// The most one read hands back, and the most a call allocates, whatever `length` asks for.
inline constexpr std::uint64_t kMaxChunkBytes = 2 * 1024 * 1024;

Answer read_file_metadata(Request& req);
Answer list_files_in_folder(Request& req);
rt::Task<Answer> read_file_chunk(Request& req);
rt::Task<Answer> open_file_location(Request& req);

}  // namespace orvane::ipc::system
