/*
 * Runs a storage HTTP server and an API HTTP server in one process, over one database, one data
 * folder and one io_context served by a thread pool. A start settles the secrets kept in the data
 * folder, brings storage up first because the API is configured with its bound address, optionally
 * seeds a demo account, and launches the threads last. Expected failures come back as text in
 * std::expected, and whatever was built by then is torn down by the destructor. Stopping closes
 * both servers, ends the io_context and joins the threads.
 */
#include "service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "api.hpp"
#include "bucket.hpp"
#include "control.hpp"
#include "crypto.hpp"
#include "db.hpp"
#include "server.hpp"
#include "store.hpp"

namespace orvane::service {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so each one is declared after what it refers to: the
// servers go before the API, bucket and store they call, those before the database, and the
// io_context outlives both servers. Keep that order when adding a field.
struct Service::Impl {
    ServiceConfig config;
    boost::asio::io_context io;
    // Held from the end of start() until stop(); without it io.run() would return as soon as no
    // handler was pending.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::unique_ptr<Db> db;
    std::unique_ptr<TestControl> control;
    std::unique_ptr<ObjectStore> store;
    std::unique_ptr<Bucket> bucket;
    std::unique_ptr<WebApi> api;
    std::unique_ptr<HttpServer> api_server, storage_server;
    std::vector<std::thread> threads;
    // Zero until listen() has returned the bound port, so the URL methods give a usable address
    // only after that.
    std::uint16_t api_port = 0, storage_port = 0;
    S3Credentials creds;
    std::optional<DemoAccount> demo;
    bool stopped = false;
};

namespace {

// A file of the data folder that must not be read by others nor be found half-written: made
// private under a temporary name, synced, then renamed over the old one.
std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view text) {
    const auto tmp = path.string() + ".tmp";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, rather than writing
    // through it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(fmt::format("cannot write {}: {}", tmp, std::strerror(errno)));
    // The mode given to open() counts only when the file is created; a temporary file left by an
    // interrupted run would keep its old mode, so it is set again before any secret is written.
    bool ok = ::fchmod(fd, 0600) == 0;
    // write() may take fewer bytes than offered: with 41 bytes to go and 30 taken, the next round
    // offers the last 11. An interrupted call is repeated, and a result of zero counts as failure,
    // which keeps the loop from spinning.
    for (std::size_t at = 0; ok && at < text.size();) {
        const auto n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // Saved now, since close() and the removal below can overwrite errno before the message is
    // built.
    const int err = errno;
    ::close(fd);
    std::error_code ec;
    if (!ok) {
        fs::remove(tmp, ec);
        return std::unexpected(fmt::format("cannot write {}: {}", tmp, std::strerror(err)));
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        // The text is taken before the removal, which reuses ec and would clear the reason for the
        // failed rename.
        const auto why = ec.message();
        fs::remove(tmp, ec);
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), why));
    }
    return {};
}

// Storage keys: from the settings, else the ones made at the first start (kept 0600).
std::expected<S3Credentials, std::string> storage_keys(const ServiceConfig& c) {
    S3Credentials creds;
    creds.region = c.region;
    // The settings count only as a pair; with just one of them present, both keys come from the
    // file.
    if (c.storage_access_key && c.storage_secret_key) {
        creds.access_key = *c.storage_access_key;
        creds.secret_key = *c.storage_secret_key;
        return creds;
    }
    auto path = fs::path(c.data_dir) / "storage-keys";
    // A missing file, or one where either of the two lines is empty, falls through to a new pair.
    // Reusing the stored pair keeps the keys the same across restarts.
    if (std::ifstream in(path); in) {
        std::getline(in, creds.access_key);
        std::getline(in, creds.secret_key);
        if (!creds.access_key.empty() && !creds.secret_key.empty()) return creds;
    }
    creds.access_key = "ORV" + random_hex(8);
    creds.secret_key = random_hex(20);
    auto written = write_private_file(path, creds.access_key + "\n" + creds.secret_key + "\n");
    // Keys that cannot be saved fail the start, unlike the demo password, where a failed write
    // only prints a warning.
    if (!written) return std::unexpected(written.error());
    return creds;
}

// A password that one line of the file holds: printable, no line breaks or other controls.
bool keepable_password(std::string_view p) {
    // The unsigned char parameter matters: bytes of UTF-8 letters, such as 0xC3 0xA3 for "ã", are
    // above 0x7f and pass, while as signed values they would be negative and count as controls.
    return !p.empty() && p.size() <= 1024 &&
           std::none_of(p.begin(), p.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The demo account's password: the one asked for, else the one an earlier start drew, else a new
// one. What is used is kept in DATA/demo-password (0600), so the account line that a start
// printed stays true for the next start on the same data folder.
std::string demo_password(const ServiceConfig& c) {
    const auto path = fs::path(c.data_dir) / "demo-password";
    std::optional<std::string> kept;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::string text;
        bool read = false;
        // Type and size are checked before opening, so a pipe cannot block the start and a huge
        // file is not loaded. The limit of 4096 leaves ample room for the longest password that
        // can be kept, 1024 bytes plus a newline.
        if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) <= 4096 && !ec) {
            std::ifstream in(path, std::ios::binary);
            if (!in.is_open()) {
                // Not ours to read: it stays as it is, and this start's password is not kept.
                const std::string why = std::strerror(errno);
                std::fprintf(stderr, "orvane-service: cannot read %s: %s; the demo password is not kept\n",
                             path.c_str(), why.c_str());
                return c.demo_password.value_or(random_hex(8));
            }
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            read = !in.bad();
        }
        // Takes off just the one newline that the write below adds, so spaces at the end of a
        // password survive.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!read || !keepable_password(text))
            std::fprintf(stderr, "orvane-service: %s is empty or damaged; %s\n", path.c_str(),
                         c.demo_password ? "the demo password asked for takes its place"
                                         : "a new demo password is drawn");
        else
            kept = std::move(text);
    }
    // The configured password wins over the kept one, and the kept one over a random one. With
    // "abc" configured and "xyz" in the file, "abc" is used and then replaces "xyz".
    std::string password = c.demo_password.value_or(kept.value_or(random_hex(8)));
    // An empty optional never equals a string, so this returns early only when the file already
    // holds this very password; a newly drawn one goes on to be written.
    if (password == kept) return password;
    if (!keepable_password(password)) {
        std::fprintf(stderr,
                     "orvane-service: the demo password asked for has control characters; it is "
                     "used but not kept in %s\n",
                     path.c_str());
        return password;
    }
    if (auto written = write_private_file(path, password + "\n"); !written)
        std::fprintf(stderr, "orvane-service: %s; the demo password is not kept\n",
                     written.error().c_str());
    return password;
}

// The demo user's row decides what happens: if it exists, only its password is reset and no albums
// or events are added, so restarts do not duplicate them. Needs s.api and s.db to be set.
void seed_demo(Service::Impl& s) {
    auto& api = *s.api;
    std::string password = demo_password(s.config);
    s.demo = DemoAccount{s.config.demo_email, password};
    std::int64_t me = 0, other = 0;
    {
        // The lock covers just the lookup and is released before the API calls that follow.
        std::lock_guard lock(s.db->mutex());
        Stmt q(*s.db, "SELECT id FROM users WHERE email = ?1");
        q.bind(1, s.config.demo_email);
        if (q.step()) me = q.i64(0);
    }
    if (me) {
        // Same account on a later start: the password printed now is the one that works.
        auto salt = random_hex(16);
        // Salt, hash and iteration count are replaced in one statement, because a hash can be
        // recomputed only with the salt and count that produced it.
        std::lock_guard lock(s.db->mutex());
        Stmt(*s.db,
             "UPDATE users SET password_salt = ?1, password_hash = ?2, password_iterations = ?3 "
             "WHERE id = ?4")
            .bind(1, salt)
            .bind(2, pbkdf2_sha256_hex(password, salt, s.config.password_iterations))
            .bind(3, static_cast<std::int64_t>(s.config.password_iterations))
            .bind(4, me)
            .run();
        return;
    }
    me = api.create_user(s.config.demo_email, password, "Demo Fotógrafo");
    // This account's random password is neither stored in s.demo nor printed; the account is there
    // to own the items the demo user joins as a member.
    other = api.create_user("organizador@orvane.local", random_hex(16), "Organizador");
    auto album = [&](std::int64_t owner, const char* title, const char* cat, const char* local) {
        TargetSeed seed;
        seed.title = title;
        seed.categoria = cat;
        seed.local = local;
        return api.create_target(owner, seed);
    };
    // Differs from album in setting the type, which album leaves at the TargetSeed default, and in
    // leaving categoria unset.
    auto event = [&](std::int64_t owner, const char* title, const char* local) {
        TargetSeed seed;
        seed.type = "evento";
        seed.title = title;
        seed.local = local;
        return api.create_target(owner, seed);
    };
    album(me, "Casamento Ana e Bruno", "Casamento", "São Paulo");
    album(me, "Formatura 2025", "Formatura", "Campinas");
    album(me, "Ensaio de Família", "Ensaio", "Santos");
    api.add_member(album(other, "Corrida da Cidade", "Esporte", "Rio de Janeiro"), me, false,
                   std::nullopt);
    event(me, "Maratona de Inverno", "Curitiba");
    // The last argument is optional, so 3, 0 and std::nullopt are three distinct inputs, and the
    // demo data covers each of them.
    api.add_member(event(other, "Festival de Verão", "Florianópolis"), me, false, 3);
    api.add_member(event(other, "Copa Regional", "Belo Horizonte"), me, false, 0);
}

}  // namespace

Service::Service() : impl_(std::make_unique<Impl>()) {}

Service::~Service() {
    stop();
}

std::expected<std::unique_ptr<Service>, std::string> Service::start(ServiceConfig config) {
    if (config.data_dir.empty()) return std::unexpected("a data folder is required (--data)");
    // Keys drawn here would mean nothing to another endpoint, so they must be supplied.
    if (config.storage_endpoint && !(config.storage_access_key && config.storage_secret_key))
        return std::unexpected("another storage endpoint needs its access key and secret key");
    std::error_code ec;
    fs::create_directories(config.data_dir, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot create {}: {}", config.data_dir, ec.message()));
    ::chmod(config.data_dir.c_str(), 0700);

    // From here on, an early return destroys svc, and its destructor runs stop() on whatever
    // exists; that is why stop() checks the server pointers for null.
    std::unique_ptr<Service> svc(new Service());
    auto& s = *svc->impl_;
    s.config = config;
    auto db = Db::open((fs::path(config.data_dir) / "service.db").string());
    if (!db) return std::unexpected(db.error());
    s.db = std::move(*db);
    auto creds = storage_keys(config);
    if (!creds) return std::unexpected(creds.error());
    s.creds = *creds;
    if (config.test_control) s.control = std::make_unique<TestControl>();

    // Constructors, seeding and other calls in this block may throw; the handler turns any
    // std::exception into the error text that callers of start() already deal with.
    try {
        s.store = std::make_unique<ObjectStore>(
            *s.db, (fs::path(config.data_dir) / "storage").string(), s.creds, config.min_part_size);
        s.store->ensure_bucket(config.bucket);
        s.storage_server = std::make_unique<HttpServer>(s.io, "storage", *s.store, s.control.get());
        // Must precede the API settings: storage_url() reads storage_port, which is known only
        // once the port is bound.
        auto sp = s.storage_server->listen(config.host, config.storage_port);
        if (!sp) return std::unexpected(sp.error());
        s.storage_port = *sp;

        ApiSettings settings;
        settings.storage_base = config.storage_endpoint.value_or(svc->storage_url());
        while (!settings.storage_base.empty() && settings.storage_base.back() == '/')
            settings.storage_base.pop_back();
        settings.bucket = config.bucket;
        settings.storage_credentials = s.creds;
        settings.presign_expires = config.presign_expires;
        settings.min_version = config.min_version;
        settings.latest_version = config.latest_version;
        settings.recommended_version = config.recommended_version;
        settings.password_iterations = config.password_iterations;
        settings.cors_origins = config.cors_origins;
        settings.spool_dir = (fs::path(config.data_dir) / "storage" / "spool").string();
        settings.file_sink = config.test_control;
        // The local store and its server are running in either case; the endpoint setting only
        // decides which bucket the API works with.
        s.bucket = config.storage_endpoint
                       ? remote_bucket(settings.storage_base, config.bucket, s.creds)
                       : local_bucket(*s.store, config.bucket);
        s.api = std::make_unique<WebApi>(*s.db, *s.bucket, settings, s.control.get());
        // Seeding comes before the API server listens and before any thread runs, so no request
        // can meet half-made demo data.
        if (config.demo) seed_demo(s);
        s.api_server = std::make_unique<HttpServer>(s.io, "api", *s.api, s.control.get());
        auto ap = s.api_server->listen(config.host, config.port);
        if (!ap) return std::unexpected(ap.error());
        s.api_port = *ap;
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("start failed: {}", e.what()));
    }
    // The guard must be in place before the threads start, or run() could return early for lack of
    // work.
    s.work.emplace(s.io.get_executor());
    // A setting of 0 still gives one thread. The lambda refers to the Impl on the heap, whose
    // address stays the same when svc is moved to the caller.
    for (unsigned i = 0; i < std::max(1u, config.threads); ++i)
        s.threads.emplace_back([&s] { s.io.run(); });
    return svc;
}

std::string Service::api_url() const {
    return fmt::format("http://{}:{}", impl_->config.host, impl_->api_port);
}
// Gives the address of the built-in storage server, even when the API is set to use another
// endpoint.
std::string Service::storage_url() const {
    return fmt::format("http://{}:{}", impl_->config.host, impl_->storage_port);
}
const S3Credentials& Service::storage_credentials() const {
    return impl_->creds;
}
const std::string& Service::bucket() const {
    return impl_->config.bucket;
}
// Empty unless the demo was requested in the configuration.
std::optional<DemoAccount> Service::demo() const {
    return impl_->demo;
}
// Dereferences without a check, which holds for a Service that start() has returned.
WebApi& Service::api() {
    return *impl_->api;
}
ObjectStore& Service::store() {
    return *impl_->store;
}
// Null when test_control is off, so callers must check.
TestControl* Service::control() {
    return impl_->control.get();
}

// Repeated calls return at once, so the destructor may follow an explicit stop. Resetting the
// guard and stopping the io_context makes run() return, which the joins depend on. Do not call it
// from a pool thread, since a thread cannot join itself.
void Service::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    if (impl_->api_server) impl_->api_server->stop();
    if (impl_->storage_server) impl_->storage_server->stop();
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

// Blocks until run() has returned in each thread, but does not itself ask for that. Joined threads
// are no longer joinable, so a later stop() passes over them.
void Service::wait() {
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

}  // namespace orvane::service
