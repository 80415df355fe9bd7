// The Secret Service backend. Every call runs asynchronously on a private GLib main context
// iterated by the calling thread until the answer or the time-out; a call that times out is
// cancelled and abandoned, never waited for.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/credentials/credentials.hpp"

namespace orvane::platform {
namespace {

const SecretSchema* schema() {
    // Static because asynchronous calls keep reading it, even one abandoned after its time-out.
    // The schema name is stored with each item and matched on lookup, so changing it or an
    // attribute name would hide credentials already saved. The null entry ends the attribute list.
    static const SecretSchema s = {"com.orvane.desktop-uploader.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SecretSchemaAttributeType(0)},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Without a session bus GLib would try to autolaunch one; there is nothing to ask then.
bool session_bus_reachable() {
    // A non-empty address is accepted without connecting to it; a wrong one shows up later as an
    // error from opening the service.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    std::string bus = std::string(runtime) + "/bus";
    // Only a socket counts: a missing path or a plain file called "bus" leaves the answer false.
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One pending asynchronous call. Heap-allocated: when the call is abandoned after its time-out
// the callback may still hold it, so it is then left behind rather than freed under it.
struct Pending {
    // A reference of our own, taken in on_done. It passes to the caller of run, or run drops it
    // when the answer comes after the time-out.
    GAsyncResult* result = nullptr;
    // Plain flags suffice, since both callbacks are dispatched by the thread that iterates the
    // context and reads them.
    bool done = false;
    bool timed_out = false;
};

// The result is only lent for the length of this callback; the extra reference lets the matching
// finish function be called once the loop has ended.
void on_done(GObject*, GAsyncResult* res, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    p->result = G_ASYNC_RESULT(g_object_ref(res));
    p->done = true;
}

// Only raises the flag; run does the cancelling. Being dispatched is also what wakes the blocking
// iteration when no answer arrives.
gboolean on_timeout(gpointer data) {
    static_cast<Pending*>(data)->timed_out = true;
    return G_SOURCE_REMOVE;
}

// Consumes the error: the message is copied before the free, so the pointer must not be used
// afterwards. A null error or message gives the fallback text.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// One private main context and a time limit, used for opening the service and then for each later
// call of the same entry. It has no lock, so one call at a time must use it.
class Context {
  public:
    explicit Context(std::chrono::milliseconds timeout)
        : ctx_(g_main_context_new()), timeout_(timeout) {}
    ~Context() { g_main_context_unref(ctx_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Starts `begin(cancellable, callback, data)` and iterates until it ends; the finished
    // result (owned by the caller) or a time-out error.
    template <class Begin>
    std::expected<GAsyncResult*, std::string> run(Begin begin) {
        // An asynchronous call delivers its answer to the context that is the thread's default
        // when it starts, so the push must come before begin. The pop at the end is reached on
        // both outcomes.
        g_main_context_push_thread_default(ctx_);
        auto* pending = new Pending;
        GCancellable* cancellable = g_cancellable_new();
        GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_.count()));
        g_source_set_callback(timer, &on_timeout, pending, nullptr);
        g_source_attach(timer, ctx_);
        begin(cancellable, &on_done, pending);
        while (!pending->done && !pending->timed_out) g_main_context_iteration(ctx_, TRUE);
        // Removed before pending is dealt with, otherwise a late tick would write into freed
        // memory.
        g_source_destroy(timer);
        g_source_unref(timer);
        std::expected<GAsyncResult*, std::string> out = std::unexpected(std::string());
        // Tested first, so an answer that lands in the same iteration as the time-out still wins.
        if (pending->done) {
            out = pending->result;
            delete pending;
        } else {
            // Cancelling is only a request: the call still ends through on_done, which needs
            // further iterations. These do not block, so an unresponsive service adds no real
            // delay.
            g_cancellable_cancel(cancellable);
            // Give the cancelled call a moment to finish so its state can be freed.
            for (int i = 0; i < 20 && !pending->done; ++i) g_main_context_iteration(ctx_, FALSE);
            if (pending->done) {
                // The late result is dropped unread, even if it was a success. A time-out while
                // storing or deleting therefore does not prove that the keyring is unchanged.
                if (pending->result) g_object_unref(pending->result);
                delete pending;
            }
            out = std::unexpected(std::string("Secret Service não respondeu a tempo"));
        }
        g_object_unref(cancellable);
        g_main_context_pop_thread_default(ctx_);
        return out;
    }

    // Must be paired with leave on the same thread, since GLib keeps the default contexts as a
    // per-thread stack.
    void enter() { g_main_context_push_thread_default(ctx_); }
    void leave() { g_main_context_pop_thread_default(ctx_); }

  private:
    GMainContext* ctx_;
    std::chrono::milliseconds timeout_;
};

class SecretServiceEntry final : public CredentialEntry {
  public:
    // Takes over the caller's reference to the service, which must have been opened on this same
    // context.
    SecretServiceEntry(std::unique_ptr<Context> ctx, SecretService* service, std::string svc,
                       std::string user)
        : ctx_(std::move(ctx)), service_(service), svc_(std::move(svc)), user_(std::move(user)) {}
    ~SecretServiceEntry() override {
        // The proxy belongs to the private context: drop it while that context is current.
        ctx_->enter();
        g_object_unref(service_);
        ctx_->leave();
    }

    std::expected<std::optional<std::string>, std::string> get_password() override {
        // Released only after run returns, because the lambda reads the table when the call
        // starts.
        GHashTable* attrs = attributes();
        auto res = ctx_->run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_lookup(service_, schema(), attrs, c, cb, d);
        });
        g_hash_table_unref(attrs);
        if (!res) return std::unexpected(res.error());
        GError* error = nullptr;
        // Null has two meanings, failure or no matching item, so the error is checked before the
        // value.
        SecretValue* value = secret_service_lookup_finish(service_, *res, &error);
        g_object_unref(*res);
        if (error) return std::unexpected(take_error(error, "falha ao ler o segredo"));
        if (!value) return std::optional<std::string>();
        gsize len = 0;
        // Taken with its length, so a secret containing zero bytes is read back whole. The bytes
        // belong to value and are copied before it is released.
        const gchar* bytes = secret_value_get(value, &len);
        std::string secret(bytes ? bytes : "", bytes ? len : 0);
        secret_value_unref(value);
        return std::optional<std::string>(std::move(secret));
    }

    // Storing under attributes that already match an item updates that item, so a repeated call
    // replaces the secret instead of adding a second one.
    std::expected<void, std::string> set_password(std::string_view secret) override {
        GHashTable* attrs = attributes();
        SecretValue* value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        // Only the text a keyring manager displays; lookups go by the attributes, not by this
        // label.
        std::string label = svc_ + " " + user_;
        auto res = ctx_->run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_store(service_, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value, c, cb, d);
        });
        secret_value_unref(value);
        g_hash_table_unref(attrs);
        if (!res) return std::unexpected(res.error());
        GError* error = nullptr;
        gboolean ok = secret_service_store_finish(service_, *res, &error);
        g_object_unref(*res);
        if (!ok) return std::unexpected(take_error(error, "falha ao gravar o segredo"));
        return {};
    }

    std::expected<bool, std::string> delete_credential() override {
        GHashTable* attrs = attributes();
        auto res = ctx_->run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_clear(service_, schema(), attrs, c, cb, d);
        });
        g_hash_table_unref(attrs);
        if (!res) return std::unexpected(res.error());
        GError* error = nullptr;
        // FALSE without an error means nothing matched, which is reported as false and not as a
        // failure.
        gboolean removed = secret_service_clear_finish(service_, *res, &error);
        g_object_unref(*res);
        if (error) return std::unexpected(take_error(error, "falha ao apagar o segredo"));
        return removed != FALSE;
    }

  private:
    // Builds the pair that identifies the entry in all three operations; the keys must equal the
    // schema's attribute names. The caller unreferences the table.
    GHashTable* attributes() const {
        GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        // Even the literal key is duplicated, because the table frees keys and values with g_free.
        g_hash_table_insert(attrs, g_strdup("service"), g_strdup(svc_.c_str()));
        g_hash_table_insert(attrs, g_strdup("user"), g_strdup(user_.c_str()));
        return attrs;
    }

    // Destroyed after the destructor body has run, so the context outlives the service proxy
    // released there.
    std::unique_ptr<Context> ctx_;
    SecretService* service_;
    std::string svc_;
    std::string user_;
};

class SecretServiceStore final : public CredentialStore {
  public:
    explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(
        std::string_view service, std::string_view user) override {
        if (!session_bus_reachable())
            return std::unexpected(
                std::string("Secret Service indisponível: sem barramento de sessão D-Bus"));
        // Each entry gets its own context. It moves into the entry along with the service, whose
        // proxy stays bound to it.
        auto ctx = std::make_unique<Context>(timeout_);
        // Asks for the session that carries secrets right away, so a service that cannot provide
        // one fails here. Whether a credential exists is not checked.
        auto res = ctx->run([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb,
                                d);
        });
        if (!res) return std::unexpected(res.error());
        GError* error = nullptr;
        SecretService* svc = secret_service_open_finish(*res, &error);
        g_object_unref(*res);
        if (!svc) return std::unexpected(take_error(error, "Secret Service indisponível"));
        return std::make_unique<SecretServiceEntry>(std::move(ctx), svc, std::string(service),
                                                    std::string(user));
    }

  private:
    std::chrono::milliseconds timeout_;
};

}  // namespace

// Contacts nothing yet: the bus is first looked for in open_entry, so creating the store succeeds
// even without a Secret Service.
std::unique_ptr<CredentialStore> create_secret_service_store(std::chrono::milliseconds timeout) {
    return std::make_unique<SecretServiceStore>(timeout);
}

}  // namespace orvane::platform
