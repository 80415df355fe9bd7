#include <libnotify/notify.h>

#include <mutex>

#include "platform/notify/notify.hpp"

namespace orvane::platform {
namespace {

class LibnotifyNotifier final : public Notifier {
  public:
    explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

    std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        if (!notify_is_initted() && !notify_init(app_name_.c_str()))
            return std::unexpected("não foi possível iniciar libnotify");
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        if (!n) return std::unexpected("não foi possível criar a notificação");
        GError* error = nullptr;
        const bool shown = notify_notification_show(n, &error);
        g_object_unref(n);
        if (shown) return {};
        std::string text = error && error->message ? error->message : "notify_notification_show falhou";
        if (error) g_error_free(error);
        return std::unexpected(std::move(text));
    }

  private:
    std::mutex mutex_;  // libnotify's connection is not meant for concurrent use
    std::string app_name_;
};

}  // namespace

std::shared_ptr<Notifier> create_libnotify_notifier(const std::string& app_name) {
    return std::make_shared<LibnotifyNotifier>(app_name);
}

}  // namespace orvane::platform
