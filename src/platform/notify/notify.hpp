// Desktop notifications (toasts) with a title and a body, through libnotify. Without a
// notification daemon showing fails with a text; it is never fatal.
#pragma once

#include <expected>
#include <memory>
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

// The libnotify notifier for this application name. Safe to call from any thread.
std::shared_ptr<Notifier> create_libnotify_notifier(const std::string& app_name);

}  // namespace orvane::platform
