// Desktop notifications (toasts) with a title, a body and the program's icon, through libnotify.
// Without a notification daemon showing fails with a text; it is never fatal.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace orvane::platform {

struct NotifyFailure {
    std::string text;
    // No notification service (or no session bus) answers: nothing can be shown this run.
    bool no_service = false;
};

class Notifier {
  public:
    virtual ~Notifier() = default;
    [[nodiscard]] virtual std::expected<void, NotifyFailure> show(const std::string& title,
                                                                  const std::string& body) = 0;
};

// What a notification shows as its icon: the icon theme's picture of this name when not empty
// (an installed program), else these pixels (the program's logo, RGBA row by row).
struct NotifyIcon {
    std::string name;
    int width = 0, height = 0;
    std::span<const std::uint8_t> rgba;
};

// The libnotify notifier for this application name. Safe to call from any thread.
std::shared_ptr<Notifier> create_libnotify_notifier(const std::string& app_name, const NotifyIcon& icon = {});

}  // namespace orvane::platform
