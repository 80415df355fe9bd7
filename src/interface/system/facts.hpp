// System facts, locale and flag commands, and what the start-up report takes of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "interface/core/command.hpp"

namespace orvane::records {
class JsonWriter;
}

namespace orvane::ipc::system {

struct SystemInfo {
    std::string os;
    std::string os_version;
    std::string arch;
    std::string hostname;
};
void write_json(records::JsonWriter& w, const SystemInfo& r);

SystemInfo collect_system_info();

// The language code of the first preferred language ("pt" for anything but the five codes).
std::string locale_code_from(const std::vector<std::string>& languages);
// The code a requested locale stands for: itself when it is exactly one of the five, else "pt".
std::string app_locale_code(std::string_view requested);

Answer get_system_info(Request& req);
Answer get_system_locale(Request& req);
Answer set_app_locale(Request& req);
Answer get_disk_full_state(Request& req);
Answer test_sentry(Request& req);

}  // namespace orvane::ipc::system
