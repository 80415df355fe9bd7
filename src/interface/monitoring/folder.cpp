// Linking a local folder to a target through the folder picker, and checking the automatic
// folder that the front end proposes.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "database/repositories/targets/monitoring_queries.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "interface/monitoring/folder_picker.hpp"
#include "interface/monitoring/handlers.hpp"
#include "interface/monitoring/util.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::monitoring {
namespace {

// The same category text as in config.cpp, so the lines of both files appear together in a
// filtered log.
constexpr std::string_view kFolderLog = "app::interface::monitoring::config";

std::mutex g_picker_mutex;
FolderPicker g_picker;

// Hands out a copy made under the lock. The picker then runs with the mutex free, so a chooser
// that stays open does not block set_folder_picker, and a picker may itself install another
// without deadlock.
FolderPicker current_picker() {
    std::lock_guard lock(g_picker_mutex);
    return g_picker;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // No hex digit has a negative value, so -1 lets the caller test a character and reject it.
    return -1;
}

// A local path, or the path of a "file://" address; nothing for any other address.
std::optional<std::string> local_path_of(const std::string& chosen) {
    const auto scheme_end = chosen.find("://");
    // A plain path is returned untouched, so a '%', '?' or '#' in a folder name keeps its meaning;
    // decoding applies to addresses only.
    if (scheme_end == std::string::npos) return chosen;
    if (chosen.compare(0, scheme_end, "file") != 0) return std::nullopt;
    std::string rest = chosen.substr(scheme_end + 3);
    // Nine characters are removed, not ten, so the slash stays: "localhost/home/a" becomes
    // "/home/a". Any other host leaves a text that does not begin with a slash and is refused on
    // the next line.
    if (rest.starts_with("localhost/")) rest.erase(0, 9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // For "/a%20b" the digits 2 and 0 give 2 * 16 + 0 = 32, a space, and the index skips both.
        // An incomplete or non-hex escape, such as a final "%2", is copied literally. A decoded
        // "%3F" goes straight to the output, so it does not end the path as a bare '?' does.
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 &&
            hex_value(rest[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else if (rest[i] == '?' || rest[i] == '#') {
            break;
        } else {
            out += rest[i];
        }
    }
    return out;
}

// The flags are filled in the order exists, is_directory, readable, writable, and the first check
// that fails leaves the later ones false. A folder that is not writable can still be valid.
struct FolderChecks {
    bool valid = false;
    std::optional<std::string> error;
    bool exists = false;
    bool is_directory = false;
    bool readable = false;
    bool writable = false;
};

FolderChecks check_folder(const std::string& path) {
    FolderChecks c;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        c.error = "Pasta não encontrada: " + path;
        return c;
    }
    c.exists = true;
    // stat follows symbolic links, so a link to a directory counts as a directory.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        c.error = "Caminho não é um diretório";
        return c;
    }
    c.is_directory = true;
    // Readability is tested by opening the directory, not by looking at permission bits.
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        c.error = "Sem permissão de leitura: " + os_error_text(errno);
        return c;
    }
    ::closedir(dir);
    c.readable = true;
    // The read-only attribute here: no write permission bit at all.
    c.writable = ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
    c.valid = true;
    return c;
}

}  // namespace

void set_folder_picker(FolderPicker picker) {
    std::lock_guard lock(g_picker_mutex);
    g_picker = std::move(picker);
}

bool run_folder_picker(std::string title, FolderPickerDone done) {
    auto picker = current_picker();
    // Returning here destroys the callback unused, which is how a waiting request learns that no
    // picker ran.
    if (!picker) return false;
    picker(std::move(title), std::move(done));
    return true;
}

rt::Task<Answer> select_monitoring_folder(Request& req) {
    Args args(req);
    std::string target_id, target_type, target_name;
    bool include_subdirs = false;
    if (!args.read("targetId", target_id) || !args.read("targetType", target_type) ||
        !args.read("targetName", target_name) || !args.read("includeSubdirs", include_subdirs))
        co_return args.failure();

    auto [tx, rx] = rt::OneShot<std::optional<std::string>>::make();
    {
        // std::function needs a copyable callable, so the sender is shared by pointer. The inner
        // block matters: it releases this local reference before the wait. Were it still held, a
        // picker that dropped its callback would leave the sender alive and the request waiting.
        auto sender = std::make_shared<rt::OneShot<std::optional<std::string>>::Sender>(std::move(tx));
        run_folder_picker(kFolderPickerTitle,
                          [sender](std::optional<std::string> chosen) { sender->send(std::move(chosen)); });
    }
    auto outcome = co_await rx.wait();
    // An empty outer result means the sender went away without sending; an empty inner one means
    // the user cancelled, which is answered as null.
    if (!outcome)
        co_return Answer::error(
            AppError::internal("Erro ao aguardar seleção de pasta: channel closed"));
    if (!*outcome) co_return Answer::null();

    auto local = local_path_of(**outcome);
    if (!local)
        co_return Answer::error(
            AppError::validation("Caminho de pasta inválido: URL is not a valid path"));
    // The stat below uses the path exactly as chosen; the record, the log and the answer use this
    // text.
    const std::string path = valid_utf8(*local);

    auto stat_job = [&]() -> int {
        struct stat st{};
        // errno belongs to the thread that made the call, so the job returns it as its result
        // instead of leaving it to be read after the coroutine resumes.
        return ::stat(local->c_str(), &st) == 0 ? 0 : errno;
    };
    if (int err = co_await rt::run_blocking(stat_job); err != 0)
        co_return Answer::error(
            AppError::permission("Erro ao validar pasta selecionada: " + os_error_text(err)));

    // The target is ensured before the folder is saved for it. A failure here ends the request
    // with no folder stored.
    auto target_job = [&] {
        return store::ensure_target_exists(target_id, target_type, target_name, std::nullopt);
    };
    if (auto r = co_await rt::run_blocking(target_job); !r)
        co_return Answer::error(AppError::database(r.error()));

    auto save_job = [&] { return store::upsert_selected_folder(target_id, path, include_subdirs); };
    if (auto r = co_await rt::run_blocking(save_job); !r)
        co_return Answer::error(AppError::database(r.error()));

    log::info(kFolderLog, "[interface] Pasta de monitoring selecionada com bookmark persistido",
              {{"target_id", target_id}, {"folder_path", path}});
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member("path", path);
    w.member("requires_reauthorization", false);
    w.end_object();
    co_return Answer::value(std::move(out));
}

rt::Task<Answer> validate_auto_folder(Request& req) {
    Args args(req);
    std::string folder_path;
    if (!args.read("folderPath", folder_path)) co_return args.failure();
    auto job = [&] { return check_folder(folder_path); };
    const FolderChecks c = co_await rt::run_blocking(job);
    // A folder that fails a check is still a normal answer, with valid false and the reason in
    // error. Readable can be logged as a literal true because valid is set only after the
    // directory was opened.
    if (c.valid)
        log::info(kFolderLog, "Pasta automática validada",
                  {{"folder_path", folder_path}, {"readable", true}, {"writable", c.writable}});
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member("valid", c.valid);
    w.member("error", c.error);
    w.key("flags");
    w.begin_object();
    w.member("exists", c.exists);
    w.member("is_directory", c.is_directory);
    w.member("readable", c.readable);
    w.member("writable", c.writable);
    w.end_object();
    w.end_object();
    co_return Answer::value(std::move(out));
}

}  // namespace orvane::ipc::monitoring
