/*
 * Shows message dialogs and file choosers without blocking: each call builds its dialog, shows it
 * and returns, and the answer comes later through the "response" signal. The caller's callback
 * travels through GTK's untyped user data in a small heap object. The signal handler takes the
 * callback out, frees that object, disposes of the dialog and only then calls back. Opening and
 * saving share one routine and differ in the chooser action they pass to it.
 */
#include <gtk/gtk.h>

#include "platform/dialogs/dialogs.hpp"

namespace orvane::platform::dialogs {
namespace {

// Owned by the response handler, which deletes it on the first response. The handler must
// therefore also end the dialog, since a second response would reach freed memory.
template <class Fn>
struct Pending {
    Fn done;
};

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            // "pdf" becomes "*.pdf", while "*" stays as it is and matches every file.
            auto pattern = ext == "*" ? std::string("*") : "*." + ext;
            gtk_file_filter_add_pattern(filter, pattern.c_str());
            // Extensions match whatever their letter case.
            std::string upper = pattern;
            // "*.pdf" also yields "*.PDF". A pattern without letters, such as "*.001", comes out
            // unchanged and is not added twice. The ASCII conversion leaves the bytes of UTF-8
            // characters alone.
            for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
            if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
        }
        // The chooser takes over the new filter's floating reference, so nothing is released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

class GtkDialogs final : public Dialogs {
  public:
    explicit GtkDialogs(void* parent) : parent_(static_cast<GtkWindow*>(parent)) {}

    void message(const MessageOptions& opts, bool with_cancel, std::function<void(bool)> done) override {
        // An unknown or empty kind stays at info.
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (opts.kind == "warning") type = GTK_MESSAGE_WARNING;
        if (opts.kind == "error") type = GTK_MESSAGE_ERROR;
        // Only info turns into a question: a confirmation of kind "warning" keeps its warning
        // icon.
        if (with_cancel && type == GTK_MESSAGE_INFO) type = GTK_MESSAGE_QUESTION;
        // The text goes through "%s", so percent signs in it are shown literally. No stock buttons
        // are requested because the labelled ones are added below.
        GtkWidget* dialog = gtk_message_dialog_new(parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                                   GTK_BUTTONS_NONE, "%s", opts.message.c_str());
        if (!opts.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), opts.title.c_str());
        if (with_cancel)
            gtk_dialog_add_button(GTK_DIALOG(dialog), opts.cancel_label.empty() ? "Cancelar" : opts.cancel_label.c_str(),
                                  GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), opts.ok_label.empty() ? "OK" : opts.ok_label.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        auto* pending = new Pending<std::function<void(bool)>>{std::move(done)};
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             auto* p = static_cast<Pending<std::function<void(bool)>>*>(data);
                             // Moved out first, since the object holding it is deleted on the next
                             // line. The callback runs last, when the dialog is already gone, and
                             // may open another.
                             auto fn = std::move(p->done);
                             delete p;
                             gtk_widget_destroy(GTK_WIDGET(d));
                             // Cancel, Escape and closing the window all arrive as other response
                             // codes and count as false.
                             fn(response == GTK_RESPONSE_OK);
                         }),
                         pending);
        gtk_widget_show(dialog);
    }

    void open(const FileOptions& opts, PathsFn done) override {
        choose(opts.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, opts,
               std::move(done));
    }

    void save(const FileOptions& opts, PathsFn done) override {
        choose(GTK_FILE_CHOOSER_ACTION_SAVE, opts, std::move(done));
    }

  private:
    void choose(GtkFileChooserAction action, const FileOptions& opts, PathsFn done) {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(opts.title.empty() ? nullptr : opts.title.c_str(),
                                                                    parent_, action, nullptr, nullptr);
        auto* fc = GTK_FILE_CHOOSER(chooser);
        // Saving yields a single path, so multiple is ignored for it.
        gtk_file_chooser_set_select_multiple(fc, opts.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!opts.default_path.empty()) {
            // An existing folder is simply where the chooser starts, whatever the action. Other
            // paths are treated according to the action.
            if (g_file_test(opts.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(fc, opts.default_path.c_str());
            } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
                // For "/tmp/report.pdf" the chooser starts in "/tmp" and proposes "report.pdf". If
                // the folder does not exist, only the name is proposed.
                gchar* dir = g_path_get_dirname(opts.default_path.c_str());
                gchar* base = g_path_get_basename(opts.default_path.c_str());
                if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
                gtk_file_chooser_set_current_name(fc, base);
                g_free(dir);
                g_free(base);
            } else {
                gtk_file_chooser_set_filename(fc, opts.default_path.c_str());
            }
        }
        add_filters(fc, opts.filters);
        auto* pending = new Pending<PathsFn>{std::move(done)};
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             auto* p = static_cast<Pending<PathsFn>*>(data);
                             auto fn = std::move(p->done);
                             delete p;
                             std::vector<std::string> paths;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // The list and its strings belong to this handler: each string is
                                 // copied, then freed, and the list cells go last.
                                 GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 for (GSList* it = list; it; it = it->next) {
                                     paths.emplace_back(static_cast<char*>(it->data));
                                     g_free(it->data);
                                 }
                                 g_slist_free(list);
                             }
                             // Drops the reference obtained at creation. A native chooser is not
                             // owned by GTK, so this is its only release, and the paths must be
                             // read before it.
                             g_object_unref(d);
                             fn(std::move(paths));
                         }),
                         pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    // Borrowed, not referenced: a non-null window must still exist whenever a dialog is opened.
    GtkWindow* parent_;
};

}  // namespace

std::unique_ptr<Dialogs> create_gtk(void* parent) { return std::make_unique<GtkDialogs>(parent); }

}  // namespace orvane::platform::dialogs
