// Files handed over for upload on the command line: "--upload" as the first argument, every
// later argument a path, exactly as given.
#pragma once

#include <string>
#include <vector>

namespace orvane::system {

// argv with the program's path first. Logs the count when "--upload" is present.
std::vector<std::string> parse_upload_argv(const std::vector<std::string>& argv);

// The process's own command line, set once by main.
void set_process_argv(std::vector<std::string> argv);
std::vector<std::string> process_argv();

}  // namespace orvane::system
