#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>

#include "platform/notify/notify.hpp"

namespace orvane::platform {
namespace {

class LibnotifyNotifier final : public Notifier {
  public:
    explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

    std::expected<void, NotifyFailure> show(const std::string& title,
                                            const std::string& body) override {
        std::lock_guard lock(mutex_);
        if (!notify_is_initted() && !notify_init(app_name_.c_str()))
            return std::unexpected(NotifyFailure{"não foi possível iniciar libnotify", true});
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        if (!n) return std::unexpected(NotifyFailure{"não foi possível criar a notificação"});
        GError* error = nullptr;
        const bool shown = notify_notification_show(n, &error);
        g_object_unref(n);
        if (shown) return {};
        NotifyFailure failure{error && error->message ? error->message
                                                      : "notify_notification_show falhou"};
        // No daemon owns or can start org.freedesktop.Notifications, or no session bus at all.
        failure.no_service =
            error &&
            ((error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                                error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                                error->code == G_DBUS_ERROR_SPAWN_FAILED ||
                                                error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED)) ||
             error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR);
        if (error) g_error_free(error);
        return std::unexpected(std::move(failure));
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
