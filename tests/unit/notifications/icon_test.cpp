// The program's icon on its toasts, as the notification daemon receives it: the installed icon by
// its name, else the embedded logo's pixels; and how the program knows it was installed.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "context/logo.hpp"
#include "platform/notify/notify.hpp"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// Holds the fields of the image-data hint in their wire order: width, height, bytes per row,
// alpha, bits per sample, channels and the pixel bytes.
struct ImageData {
    int width = 0, height = 0, rowstride = 0;
    bool has_alpha = false;
    int bits = 0, channels = 0;
    std::vector<std::uint8_t> pixels;
};
struct NotifyCall {
    std::string app_icon;
    std::string summary;
    // Empty when the call carried no image-data hint, which is how a toast shown by icon name is
    // told from one with pixels.
    std::optional<ImageData> image;
};

// The daemon's most recent Notify call (dbusmock keeps every call with its arguments).
std::optional<NotifyCall> last_notify() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << (error ? error->message : "no session bus");
        return std::nullopt;
    }
    // The expected reply type is an array of (timestamp, method name, arguments); a reply of
    // another shape comes back as null with an error instead of being misread below.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", "GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << (error ? error->message : "GetCalls failed");
        return std::nullopt;
    }
    std::optional<NotifyCall> last;
    GVariant* calls = g_variant_get_child_value(reply, 0);
    for (gsize i = 0, n = g_variant_n_children(calls); i < n; ++i) {
        GVariant* call = g_variant_get_child_value(calls, i);
        const gchar* method = nullptr;
        GVariant* args = nullptr;
        // The & makes method point into call's own memory, while @ gives args a reference of its
        // own. So call must stay alive until method has been read, and args needs its own unref.
        g_variant_get(call, "(t&s@av)", nullptr, &method, &args);
        if (std::string_view(method) == "Notify") {
            // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
            auto arg = [&](gsize k) {
                // Each argument is wrapped in a variant inside the array. The box is released
                // here, and the inner value is returned with a reference the caller must drop.
                GVariant* boxed = g_variant_get_child_value(args, k);
                GVariant* v = g_variant_get_variant(boxed);
                g_variant_unref(boxed);
                return v;
            };
            NotifyCall c;
            GVariant* icon = arg(2);
            GVariant* summary = arg(3);
            GVariant* hints = arg(6);
            c.app_icon = g_variant_get_string(icon, nullptr);
            c.summary = g_variant_get_string(summary, nullptr);
            // Yields null when the hint is missing or has another type, and the image then stays
            // empty.
            if (GVariant* img =
                    g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
                ImageData d;
                // GLib writes a full gboolean, which is int-sized, so reading straight into the
                // bool field would overrun it.
                gboolean alpha = FALSE;
                GVariant* bytes = nullptr;
                g_variant_get(img, "(iiibii@ay)", &d.width, &d.height, &d.rowstride, &alpha,
                              &d.bits, &d.channels, &bytes);
                d.has_alpha = alpha;
                gsize size = 0;
                const auto* data =
                    static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
                // The data belongs to bytes, so it is copied before that is released.
                d.pixels.assign(data, data + size);
                g_variant_unref(bytes);
                g_variant_unref(img);
                c.image = std::move(d);
            }
            for (GVariant* v : {icon, summary, hints}) g_variant_unref(v);
            // Each Notify overwrites the one before, leaving the latest after the loop.
            last = std::move(c);
        }
        g_variant_unref(args);
        g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(reply);
    return last;
}

TEST(NotifyIcon, ToastCarriesTheInstalledIconByNameElseTheLogosPixels) {
    const auto logo = context::logo_image(64);
    ASSERT_EQ(logo.width, 64);
    struct Case {
        std::string name;
        std::string title;
        bool pixels;
    };
    const Case cases[] = {
        {"", "sem ícone instalado", true},
        {"orvane-uploader", "com ícone instalado", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Both cases pass the same pixels and differ only in the name, so an empty name alone must
        // bring the pixels into the call.
        auto notifier = create_libnotify_notifier("orvane-uploader",
                                                  {c.name, logo.width, logo.height, logo.rgba});
        ASSERT_TRUE(notifier->show(c.title, "corpo").has_value());
        const auto call = last_notify();
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->summary, c.title);
        EXPECT_EQ(call->app_icon, c.name);
        ASSERT_EQ(call->image.has_value(), c.pixels);
        if (!c.pixels) continue;
        const auto& d = *call->image;
        // Rows are packed without padding: 64 pixels of 4 bytes make a row of 256 bytes.
        EXPECT_EQ(std::vector<int>({d.width, d.height, d.rowstride, d.bits, d.channels}),
                  std::vector<int>({64, 64, 64 * 4, 8, 4}));
        EXPECT_TRUE(d.has_alpha);
        // The form with both end iterators also compares the lengths, so a truncated image fails.
        EXPECT_TRUE(
            std::equal(d.pixels.begin(), d.pixels.end(), logo.rgba.begin(), logo.rgba.end()))
            << "the image is not the embedded logo";
    }
}

TEST(NotifyIcon, EmbeddedLogoIsThePagesLogoAtEverySize) {
    std::vector<int> sizes;
    for (const auto& image : context::logo_images()) {
        sizes.push_back(image.width);
        ASSERT_EQ(image.height, image.width);
        ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(image.width * image.width * 4));
        auto px = [&](int x, int y) {
            // Rows run from the top, four bytes to a pixel. In the 16-pixel image, (0, 8) starts
            // at byte (8 * 16 + 0) * 4 = 512.
            const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
            return std::vector<int>{p[0], p[1], p[2], p[3]};
        };
        const int s = image.width;
        SCOPED_TRACE(s);
        // logo-orvane.png: the accent-coloured ring on a white tile with round corners.
        EXPECT_EQ(px(0, 0)[3], 0) << "the tile's corners are clear";
        EXPECT_EQ(px(0, s / 2), (std::vector<int>{255, 255, 255, 255}))
            << "the tile is white to its edge";
        EXPECT_EQ(px(s / 2, s / 2), (std::vector<int>{255, 255, 255, 255}))
            << "white inside the ring";
        // Halfway through the ring's width, left of the centre: the accent colour.
        const auto ring = px(s * 155 / 1024, s / 2);
        EXPECT_NEAR(ring[0], 0x2D, 12);
        EXPECT_NEAR(ring[1], 0xC6, 12);
        EXPECT_NEAR(ring[2], 0xF0, 12);
        EXPECT_GT(ring[3], 200);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
    // A size that is not embedded gets the next larger image, and one beyond the largest gets the
    // largest.
    EXPECT_EQ(context::logo_image(20).width, 22);
    EXPECT_EQ(context::logo_image(1000).width, 64);
}

// Points the icon lookup at an empty private tree through environment variables. These belong to
// the whole process, so the old values must be put back for the tests that follow.
class InstalledIconName : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's tree.
        root_ = fs::temp_directory_path() / ("orvane-icon-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        for (const char* key : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "HOME"}) {
            const char* v = std::getenv(key);
            // An unset variable is kept as nullopt, apart from an empty one, so that TearDown can
            // unset it again rather than set it to an empty string.
            saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS",
                 ((root_ / "sys1").string() + ":" + (root_ / "sys2").string()).c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [key, v] : saved_)
            if (v)
                ::setenv(key.c_str(), v->c_str(), 1);
            else
                ::unsetenv(key.c_str());
        fs::remove_all(root_);
    }
    // The content is no real image; the lookup is expected to go by folder and file name alone.
    void put(const fs::path& file) {
        fs::create_directories((root_ / file).parent_path());
        std::ofstream(root_ / file) << "x";
    }
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InstalledIconName, FoundInTheUsersOrTheSystemsIconTheme) {
    EXPECT_EQ(context::installed_icon_name(), "") << "nothing installed";
    // Two near misses: the right theme with another program's name, then the right name in another
    // theme.
    put("data/icons/hicolor/48x48/apps/other-program.png");
    put("sys1/icons/Adwaita/48x48/apps/orvane-uploader.png");
    EXPECT_EQ(context::installed_icon_name(), "") << "another program's icon, or another theme";
    // Placed in the second folder of XDG_DATA_DIRS and as an SVG, so the search must go past the
    // first folder and accept more than PNG.
    put("sys2/icons/hicolor/scalable/apps/orvane-uploader.svg");
    EXPECT_EQ(context::installed_icon_name(), "orvane-uploader") << "the system's theme";
    // Removes the system copy, so the next match can come only from the user's folder.
    fs::remove_all(root_ / "sys2");
    put("data/icons/hicolor/256x256/apps/orvane-uploader.png");
    EXPECT_EQ(context::installed_icon_name(), "orvane-uploader") << "the user's theme";
    ::unsetenv("XDG_DATA_HOME");
    // The icon under data still exists, but nothing points there any more; the search now uses the
    // fallback below HOME, which is empty until the next line.
    EXPECT_EQ(context::installed_icon_name(), "") << "XDG_DATA_HOME unset: ~/.local/share";
    put("home/.local/share/icons/hicolor/32x32/apps/orvane-uploader.png");
    EXPECT_EQ(context::installed_icon_name(), "orvane-uploader");
}

}  // namespace
}  // namespace orvane::platform
