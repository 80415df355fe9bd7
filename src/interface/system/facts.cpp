/*
 * Answers questions about the machine and applies the program's language rules. Every language is
 * narrowed to one of five codes with "pt" as the fallback: a system language is first cut and
 * lower-cased, while a requested one must match exactly. Setting a language changes the tray texts
 * first and writes the code to disk only when that reports success.
 */
#include "interface/system/facts.hpp"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "interface/system/hooks.hpp"
#include "modules/tray/locale.hpp"
#include "platform/sysinfo/sysinfo.hpp"
#include "shared/app_flags.hpp"
#include "shared/paths.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::system {
namespace {

// The match is exact and case-sensitive, so "PT" and "pt-BR" are unknown; a caller that wants them
// accepted must normalise first.
bool is_known_code(std::string_view code) {
    return code == "pt" || code == "en" || code == "es" || code == "fr" || code == "it";
}

// Both bytes or nothing: written whole, failures ignored (the language in memory already moved).
void write_locale_file(const std::string& code) {
    // The folder the setup step recorded; before it (tests, early calls) the same config folder.
    std::filesystem::path dir;
    if (auto stored = tray::stored_app_data_dir()) {
        dir = *stored;
    } else if (auto config = get_app_config_dir()) {
        dir = *config;
    } else {
        return;
    }
    (void)create_private_dirs(dir);
    const auto path = (dir / "locale.txt").string();
    // O_TRUNC drops the previous code, O_NOFOLLOW makes the open fail when locale.txt itself is a
    // symbolic link, and 0600 applies only when the file is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)!::write(fd, code.data(), code.size());
    ::close(fd);
}

}  // namespace

void write_json(records::JsonWriter& w, const SystemInfo& r) {
    w.begin_object();
    w.member("os", r.os);
    w.member("os_version", r.os_version);
    w.member("arch", r.arch);
    w.member("hostname", r.hostname);
    w.end_object();
}

SystemInfo collect_system_info() {
    auto f = platform::system_facts();
    return SystemInfo{f.os, f.os_version, f.arch, f.hostname};
}

std::string locale_code_from(const std::vector<std::string>& languages) {
    if (languages.empty()) return "pt";
    const std::string& first = languages.front();
    // "pt-BR", "en_GB.UTF-8", "fr@euro": the language is what comes before the first mark.
    std::string code = first.substr(0, first.find_first_of("-_.@"));
    // Only ASCII letters are lowered, whatever the C locale is: "EN_us" is cut to "EN" and becomes
    // "en".
    for (auto& c : code)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only the first language counts: with "de-DE" before "en-US" the code is "de", which is
    // unknown, so the result is "pt".
    return is_known_code(code) ? code : "pt";
}

std::string app_locale_code(std::string_view requested) {
    return is_known_code(requested) ? std::string(requested) : std::string("pt");
}

Answer get_system_info(Request&) {
    return Answer::value(records::to_json_text(collect_system_info()));
}

Answer get_system_locale(Request&) {
    return Answer::text(locale_code_from(platform::preferred_languages()));
}

Answer set_app_locale(Request& req) {
    Args args(req);
    std::string locale;
    if (!args.read("locale", locale)) return args.failure();
    const std::string code = app_locale_code(locale);
    if (replace_tray_language(code)) write_locale_file(code);
    return Answer::null();
}

Answer get_disk_full_state(Request&) {
    // Reports the shared flag as it is at this moment; the disk is not examined here.
    return Answer::boolean(disk_full_flag().load());
}

Answer test_sentry(Request&) {
    return Answer::null();
}

}  // namespace orvane::ipc::system
