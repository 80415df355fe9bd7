/*
 * Shows desktop notifications through libnotify, one at a time per notifier. The constructor
 * settles the icon once: a theme name if given, otherwise a private copy of the logo's pixels.
 * Each show then initialises the library if needed, builds a notification, attaches the pixels
 * when there are any and sends it. Failures come back as text, with a flag that separates an
 * unreachable service from other errors.
 */
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>

#include "platform/notify/notify.hpp"

namespace orvane::platform {
namespace {

class LibnotifyNotifier final : public Notifier {
  public:
    LibnotifyNotifier(std::string app_name, const NotifyIcon& icon)
        : app_name_(std::move(app_name)), icon_name_(icon.name) {
        // Four bytes per pixel: a 64 by 64 logo needs 16384. A shorter buffer or a zero dimension
        // leaves image_ null, and notifications then go out without a picture.
        const auto size = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
        if (icon_name_.empty() && icon.width > 0 && icon.height > 0 && icon.rgba.size() >= size) {
            // Copies the pixels, so the caller's span need not outlive the constructor.
            image_ = g_bytes_new(icon.rgba.data(), size);
            image_width_ = icon.width;
            image_height_ = icon.height;
        }
    }
    ~LibnotifyNotifier() override {
        if (image_) g_bytes_unref(image_);
    }
    LibnotifyNotifier(const LibnotifyNotifier&) = delete;
    LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

    std::expected<void, NotifyFailure> show(const std::string& title,
                                            const std::string& body) override {
        std::lock_guard lock(mutex_);
        // Initialisation is process-wide and happens on first use; after a failure the next show
        // tries again.
        if (!notify_is_initted() && !notify_init(app_name_.c_str()))
            return std::unexpected(NotifyFailure{"não foi possível iniciar libnotify", true});
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(),
                                                         icon_name_.empty() ? nullptr : icon_name_.c_str());
        if (!n) return std::unexpected(NotifyFailure{"não foi possível criar a notificação"});
        // Not installed: the logo travels with the notification (width, height, row stride,
        // alpha, bits per sample, channels, pixels).
        if (image_)
            notify_notification_set_hint(
                n, "image-data",
                g_variant_new("(iiibii@ay)", image_width_, image_height_, image_width_ * 4, TRUE, 8, 4,
                              g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, image_, TRUE)));
        GError* error = nullptr;
        // Waits for the daemon's reply to the request, not for the user to react.
        const bool shown = notify_notification_show(n, &error);
        // Frees only the local object; the notification already handed over stays on screen.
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
        // Freed last, because both the text and the service flag are taken from it.
        if (error) g_error_free(error);
        return std::unexpected(std::move(failure));
    }

  private:
    std::mutex mutex_;  // libnotify's connection is not meant for concurrent use
    std::string app_name_;
    std::string icon_name_;
    // Null when an icon name is set or the pixels were unusable. The hint's variant takes its own
    // reference, so one copy serves every notification.
    GBytes* image_ = nullptr;
    int image_width_ = 0;
    int image_height_ = 0;
};

}  // namespace

std::shared_ptr<Notifier> create_libnotify_notifier(const std::string& app_name, const NotifyIcon& icon) {
    return std::make_shared<LibnotifyNotifier>(app_name, icon);
}

}  // namespace orvane::platform
