/*
 * Runs the service binary as a child process, learns its address and demo credentials from
 * name=value lines on its standard output, and drives it with blocking HTTP requests. The
 * constructor fills the printed map that sign_in reads, and the token from sign_in is what
 * create_album needs. The calls under /__control rely on a process started with test control. Two
 * queries go past HTTP and read the service's SQLite file in the data directory, while the file
 * helpers let a test compare what it sent with what was stored.
 */
#include "service_process.hpp"

#include "support/build_path.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace orvane::transport::testing {

namespace {
// libcurl may hand over a body in several pieces, so each is appended. Returning less than size *
// n would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* userp) {
    static_cast<std::string*>(userp)->append(data, size * n);
    return size * n;
}
}  // namespace

Answer call(const std::string& method, const std::string& url, const std::string& body,
            const std::vector<std::string>& headers) {
    Answer a;
    CURL* e = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A POST without a body still sets the fields, so that a zero-length body is sent;
    // CURLOPT_CUSTOMREQUEST alone changes the method word, not how libcurl handles the body.
    if (!body.empty() || method == "POST") {
        // libcurl keeps this pointer without copying, so body must live until the perform call
        // returns. The explicit size lets it hold NUL bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
    // A failed exchange leaves status at 0, which no HTTP answer has.
    if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(e);
    return a;
}

ServiceProcess::ServiceProcess(const std::string& dir, bool test_control) : data_dir(dir) {
    const std::string exe = orvane::testing::build_path(ORVANE_SERVICE_EXE);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        // Port 0 leaves the choice of port to the system, which is why the address has to be read
        // back from the output.
        std::vector<std::string> args = {exe, "--port", "0", "--data", dir, "--demo"};
        if (test_control) args.emplace_back("--test-control");
        std::vector<char*> argv;
        // The pointers refer into args, so args must not change between here and execv.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now, so a child that exits early ends the stream and the
    // loop below instead of blocking it.
    pid = child;
    FILE* out = ::fdopen(fds[0], "r");
    char line[4096];
    bool ready = false;
    while (std::fgets(line, sizeof line, out)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l == "ready") {
            ready = true;
            break;
        }
        // The split is at the first '=', so a value may contain more of them; lines without one
        // are dropped.
        if (auto eq = l.find('='); eq != std::string::npos)
            printed[l.substr(0, eq)] = l.substr(eq + 1);
    }
    std::fclose(out);
    // Without the ready line api_url stays empty even if pairs were printed; pid is set all the
    // same, so the destructor still reaps the child.
    if (ready) api_url = printed["api_url"];
}

ServiceProcess::~ServiceProcess() {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

std::string ServiceProcess::sign_in() const {
    nlohmann::json body = {{"email", printed.at("demo_email")},
                           {"password", printed.at("demo_password")}};
    auto a = call("POST", api_url + "/login", body.dump(), {"Content-Type: application/json"});
    auto j = a.json();
    // A body that is not JSON parses to a discarded value, for which contains is false, so it also
    // gives an empty token.
    if (a.status != 200 || !j.contains("data")) return {};
    return j["data"]["token"].get<std::string>();
}

std::string ServiceProcess::create_album(const std::string& token) const {
    auto a = call("POST", api_url + "/albuns", "{}",
                  {"Content-Type: application/json", "Authorization: Bearer " + token});
    auto j = a.json();
    if (a.status != 201) return {};
    const auto& id = j["data"]["id"];
    // The id may be a string or a number: "42" and 42 both come back as 42 without quotes.
    return id.is_string() ? id.get<std::string>() : id.dump();
}

void ServiceProcess::reset() const {
    call("POST", api_url + "/__control/reset", "{}", {"Content-Type: application/json"});
}

void ServiceProcess::add_faults(const nlohmann::json& faults) const {
    call("POST", api_url + "/__control/faults", faults.dump(), {"Content-Type: application/json"});
}

void ServiceProcess::release(const std::string& hold) const {
    call("POST", api_url + "/__control/release", nlohmann::json{{"hold", hold}}.dump(),
         {"Content-Type: application/json"});
}

nlohmann::json ServiceProcess::requests() const {
    return call("GET", api_url + "/__control/requests").json();
}

std::pair<std::string, long long> ServiceProcess::stored_object(const std::string& suffix) const {
    sqlite3* db = nullptr;
    std::pair<std::string, long long> out;
    if (sqlite3_open_v2((data_dir + "/service.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        return out;
    // The service may be writing to the same file, so a locked database is waited for up to 5
    // seconds.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    // A negative start counts from the end: for the suffix "ab.jpg" the last 6 characters of each
    // key are compared, literally, without the wildcards of LIKE.
    sqlite3_prepare_v2(db, "SELECT file, size FROM s3_objects WHERE substr(key, -length(?1)) = ?1",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, suffix.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
        out = {reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               sqlite3_column_int64(st, 1)};
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

std::string sha256_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    // The last, short read fails but still delivers bytes, which gcount reports: a file of 1.5 MiB
    // is hashed as 1,048,576 and then 524,288 bytes.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

void make_sparse_file(const std::string& path, long long size,
                      const std::vector<long long>& marks) {
    // Truncating first drops earlier content, so a reused path gets fresh holes that read as zeros
    // and take no data blocks.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    (void)::ftruncate(fd, size);
    unsigned char v = 1;
    for (long long at : marks) {
        // Writing at or past the end would enlarge the file, so such marks are skipped.
        if (at >= size) continue;
        (void)::pwrite(fd, &v, 1, at);
        // Successive marks get the values 1, 2, 3 and so on, so swapped pieces of the file change
        // its hash.
        ++v;
    }
    ::close(fd);
}

std::map<std::string, int> ServiceProcess::media_per_name(const std::string& target_id) const {
    std::map<std::string, int> out;
    sqlite3* db = nullptr;
    const std::string path = data_dir + "/service.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT nome, COUNT(*) FROM media WHERE target_id = ?1 AND deleted_at IS NULL "
                           "GROUP BY nome",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, target_id.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
            out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int(st, 1);
        sqlite3_finalize(st);
    }
    // SQLite usually gives a handle even when opening fails, so it is closed on both paths;
    // closing null does nothing.
    sqlite3_close(db);
    return out;
}

}  // namespace orvane::transport::testing
