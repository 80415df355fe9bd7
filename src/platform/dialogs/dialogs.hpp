// Native dialogs the page asks for: yes/no and confirmation, messages, file and folder choosers.
// The GTK implementation runs on the GTK main thread; answers arrive through the callback there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform::dialogs {

struct MessageOptions {
    std::string message;
    std::string title;
    std::string kind;  // "info", "warning", "error"
    std::string ok_label;
    std::string cancel_label;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileOptions {
    bool directory = false;
    bool multiple = false;
    std::vector<FileFilter> filters;
    std::string title;
    std::string default_path;
};

// Chosen paths; empty when the user cancelled.
using PathsFn = std::function<void(std::vector<std::string>)>;

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // with_cancel: "ask"/"confirm" (two buttons) rather than "message" (one).
    virtual void message(const MessageOptions& opts, bool with_cancel, std::function<void(bool)> done) = 0;
    virtual void open(const FileOptions& opts, PathsFn done) = 0;
    virtual void save(const FileOptions& opts, PathsFn done) = 0;
};

// GTK dialogs; `parent` is the GtkWindow* they belong to (may be null).
std::unique_ptr<Dialogs> create_gtk(void* parent);

}  // namespace orvane::platform::dialogs
