// What the system commands need of the shell and the tray, behind hooks that start-up fills:
// opening an address or path with its default handler, revealing a file in the file manager,
// and replacing the language of the tray and notification texts.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace orvane::ipc::system {

struct OpenerHooks {
    // Hands an address or a path to its default handler; the failure is a description.
    std::function<std::expected<void, std::string>(const std::string& target)> open;
    // Shows the file selected in the file manager.
    std::function<std::expected<void, std::string>(const std::string& path)> reveal;
};

// Empty members fall back to the platform opener (xdg-open, the file manager's D-Bus call).
void set_opener_hooks(OpenerHooks hooks);

// Headless there is no desktop to open anything on (and the page's browser may be on another
// machine): the page opens addresses in its own browser, and what would open here is refused.
void set_desktop_opener(bool available);
bool desktop_opener_available();
// The refusal of `open_file_location` headless, a key of the page's dictionaries.
inline constexpr const char* kNoFileManagerText =
    "O programa está rodando sem janela: a pasta do arquivo não pode ser aberta pelo navegador.";
std::expected<void, std::string> open_with_default_handler(const std::string& target);
std::expected<void, std::string> reveal_in_file_manager(const std::string& path);

// Replaces the tray language with `code` (one of the five codes); true when it changed, in which
// case the tray rebuilds its menu. Unset: the tray's own language and change counter.
using TrayLanguageHook = std::function<bool(const std::string& code)>;
void set_tray_language_hook(TrayLanguageHook hook);
bool replace_tray_language(const std::string& code);

}  // namespace orvane::ipc::system
