// The file-system plug-in: every path is made absolute and canonical, then checked against the
// scopes of the command's grants before anything is touched.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "shared/os_error.hpp"
#include "shell/plugins.hpp"

namespace orvane::shell {
namespace fs = std::filesystem;

// A missing key, a null and a value of another type all give nothing; an empty text is returned as
// it is, so callers that need content must test for it.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<fs::path> canonical_path(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string text(path);
    if (text.starts_with("file://")) text.erase(0, 7);
    fs::path p(text);
    if (!p.is_absolute()) return std::nullopt;
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    return c;
}

namespace {

ipc::Answer os_failure(const std::error_code& ec) {
    return ipc::Answer::failure(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// An "options" object, when present, is the only place searched: {"options": {}, "recursive":
// true} gives false. A missing or non-boolean value also counts as false.
bool flag(const nlohmann::json& args, const char* key) {
    const nlohmann::json* opts = &args;
    if (auto it = args.find("options"); it != args.end() && it->is_object()) opts = &*it;
    auto it = opts->find(key);
    return it != opts->end() && it->is_boolean() && it->get<bool>();
}

// Milliseconds since the Unix epoch, with the finer part cut off; 0 stands for a time that could
// not be read.
std::int64_t mtime_ms(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    // libstdc++'s file clock is the system clock shifted by a fixed offset.
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Exactly one member is set. Callers must return the refusal, if there is one, before they
// dereference the path.
struct Checked {
    std::optional<fs::path> path;
    std::optional<ipc::Answer> refusal;
};

// Commands get their paths through here, so that the path they act on is the very one that was
// checked. Messages quote the text as the caller sent it, not its canonical form.
Checked scoped_path(const nlohmann::json& args, std::string_view key, const context::Scopes& scopes,
                    const context::ScopeFolders& folders) {
    auto raw = text_arg(args, key);
    if (!raw) return {std::nullopt, ipc::Answer::failure(fmt::format("missing or invalid `{}`", key))};
    auto path = canonical_path(*raw);
    if (!path) return {std::nullopt, ipc::Answer::failure(fmt::format("path must be absolute: {}", *raw))};
    if (!context::path_in_scope(scopes, *path, folders))
        return {std::nullopt, ipc::Answer::failure(fmt::format("forbidden path: {}", *raw))};
    return {path, std::nullopt};
}

std::expected<std::string, std::error_code> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
    std::ostringstream s;
    // For an empty file this sets the fail bit of s, because nothing was inserted. That is no read
    // error: str() still gives the empty text, so the state of s must not be taken as a failure.
    s << in.rdbuf();
    return s.str();
}

// Bytes as a JSON list of numbers, or a text.
std::optional<std::string> data_arg(const nlohmann::json& args) {
    auto it = args.find("data");
    if (it == args.end()) it = args.find("contents");
    if (it == args.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (!it->is_array()) return std::nullopt;
    std::string out;
    out.reserve(it->size());
    for (const auto& b : *it) {
        // One bad element rejects the whole list: -1, 256 and 1.5 all give nothing, while [72,
        // 105] gives "Hi". The range test must precede the cast, which would wrap 256 to 0.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
        out.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    return out;
}

}  // namespace

// Commands with two paths come first, since they carry no "path" argument. From there on a valid
// "path" within the scopes is required before the name is compared, so even an unknown command
// without one gets the path's error.
ipc::Answer fs_command(std::string_view command, const nlohmann::json& args, const context::Scopes& scopes,
                       const context::Scopes& write_scopes, const context::ScopeFolders& folders) {
    std::error_code ec;
    if (command == "copy_file") {
        auto from = scoped_path(args, "fromPath", scopes, folders);
        if (from.refusal) return *from.refusal;
        // A copy writes: its destination needs the write scope, like every writing command.
        auto to = scoped_path(args, "toPath", write_scopes, folders);
        if (to.refusal) return *to.refusal;
        fs::copy_file(*from.path, *to.path, fs::copy_options::overwrite_existing, ec);
        return ec ? os_failure(ec) : ipc::Answer::null();
    }
    if (command == "rename") {
        auto from = scoped_path(args, "oldPath", scopes, folders);
        if (from.refusal) return *from.refusal;
        auto to = scoped_path(args, "newPath", scopes, folders);
        if (to.refusal) return *to.refusal;
        fs::rename(*from.path, *to.path, ec);
        return ec ? os_failure(ec) : ipc::Answer::null();
    }

    auto target = scoped_path(args, "path", scopes, folders);
    if (target.refusal) return *target.refusal;
    const fs::path& p = *target.path;

    if (command == "exists") return ipc::Answer::boolean(fs::exists(p, ec));
    if (command == "stat") {
        auto st = fs::symlink_status(p, ec);
        if (ec) return os_failure(ec);
        nlohmann::ordered_json j;
        j["isFile"] = fs::is_regular_file(st);
        j["isDirectory"] = fs::is_directory(st);
        j["isSymlink"] = fs::is_symlink(st);
        // A size is asked for only where it is well defined; folders and other kinds report 0.
        j["size"] = fs::is_regular_file(st) ? static_cast<std::uint64_t>(fs::file_size(p, ec)) : 0;
        j["mtime"] = mtime_ms(p);
        return ipc::Answer::value(j);
    }
    if (command == "read_dir") {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // An error in increment also turns the iterator into the end, so the loop alone cannot
        // tell failure from completion. The test of ec after it does, and the partial list is then
        // dropped.
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            nlohmann::ordered_json e;
            e["name"] = it->path().filename().string();
            e["isDirectory"] = it->is_directory();
            e["isFile"] = it->is_regular_file();
            e["isSymlink"] = it->is_symlink();
            list.push_back(std::move(e));
        }
        return ec ? os_failure(ec) : ipc::Answer::value(list);
    }
    if (command == "read_file" || command == "read_text_file") {
        auto bytes = read_bytes(p);
        if (!bytes) return os_failure(bytes.error());
        if (command == "read_text_file") return ipc::Answer::text(*bytes);
        nlohmann::json list = nlohmann::json::array();
        // The unsigned type matters: byte 0xFF is listed as 255, a value data_arg accepts back,
        // where a signed char would give -1.
        for (unsigned char c : *bytes) list.push_back(c);
        return ipc::Answer::value(list);
    }
    if (command == "mkdir") {
        // A folder that already exists is no error in either form. Only the recursive one creates
        // missing parents; the other fails without them.
        if (flag(args, "recursive"))
            fs::create_directories(p, ec);
        else
            fs::create_directory(p, ec);
        return ec ? os_failure(ec) : ipc::Answer::null();
    }
    if (command == "remove") {
        if (flag(args, "recursive"))
            fs::remove_all(p, ec);
        else if (!fs::remove(p, ec) && !ec)
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return ec ? os_failure(ec) : ipc::Answer::null();
    }
    if (command == "write_file") {
        auto data = data_arg(args);
        if (!data) return ipc::Answer::failure("missing or invalid `data`");
        // The suffix is appended to the full name, "a.json" to "a.json.tmp", which keeps the
        // temporary file in the target's folder, so the rename does not normally cross file
        // systems. The inner block closes the stream before that rename. An existing file of the
        // temporary name is overwritten.
        auto tmp = p;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << *data;
            if (!out) return ipc::Answer::failure(fmt::format("failed to write {}", p.string()));
        }
        fs::rename(tmp, p, ec);
        return ec ? os_failure(ec) : ipc::Answer::null();
    }
    return ipc::Answer::failure(fmt::format("plugin:fs|{} is not available", command));
}

}  // namespace orvane::shell
