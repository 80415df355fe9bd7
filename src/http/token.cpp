#include <fmt/format.h>

#include <atomic>

#include <mutex>
#include <optional>

#include "http/token.hpp"
#include "http/user_work.hpp"
#include "platform/credentials/credentials.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"

namespace orvane::http {
namespace {

constexpr std::string_view kTokenLog = "app::modules::auth::token";
constexpr std::string_view kEmptyToken = "Token vazio após normalização";

std::mutex g_cache_mutex;
std::optional<std::string> g_cache;  // guarded by g_cache_mutex

std::mutex g_store_mutex;
std::shared_ptr<platform::CredentialStore> g_store;  // guarded by g_store_mutex

std::atomic<bool> g_signed_out{false};

// One writer of the stored token at a time: a delete that first compares the stored token with
// a refused one, and the store of the next sign-in's token, never interleave.
std::mutex g_write_mutex;

std::shared_ptr<platform::CredentialStore> credential_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = platform::create_secret_service_store();
    return g_store;
}

void set_cache(std::string token) {
    std::lock_guard lock(g_cache_mutex);
    g_cache = std::move(token);
}

bool has_bearer_prefix(std::string_view raw) {
    return trim_unicode_space(raw).starts_with("Bearer ");
}

}  // namespace

std::string normalize_token(std::string_view text) {
    std::string_view t = trim_unicode_space(text);
    if (t.size() >= 7 && t.starts_with("Bearer ")) t.remove_prefix(7);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
    return std::string(t);
}

std::expected<std::string, std::string> get_auth_token() {
    if (const UserWork* work = running_user_work()) return work->token();
    return get_auth_token_outside_work();
}

std::expected<std::string, std::string> get_auth_token_outside_work() {
    {
        std::lock_guard lock(g_cache_mutex);
        if (g_cache) {
            std::string token = normalize_token(*g_cache);
            log::trace(kTokenLog, "[Auth] - token recuperado do cache",
                       {{"token_len", token.size()}});
            return token;
        }
    }
    log::debug(kTokenLog, "[Auth] - cache vazio, pegando token");

    if (auto entry = credential_store()->open_entry(kTokenService, kTokenUser)) {
        auto secret = (*entry)->get_password();
        if (secret && *secret && !(*secret)->empty()) {
            std::string token = normalize_token(**secret);
            if (token.empty()) return std::unexpected(std::string(kEmptyToken));
            log::info(kTokenLog,
                      "[Auth] - token recuperado do Keychain/Gerenciador de Credenciais");
            set_cache(token);
            return token;
        }
    }

    log::info(kTokenLog, "[Auth] - lendo token do arquivo criptografado (fallback)");
    auto plain = load_token_file();
    if (!plain) return std::unexpected(plain.error());
    std::string token = normalize_token(*plain);
    if (token.empty()) return std::unexpected(std::string(kEmptyToken));
    set_cache(token);
    log::info(kTokenLog, "[Auth] - token recuperado do arquivo criptografado");
    return token;
}

bool token_is_cached(std::string_view token) {
    std::lock_guard lock(g_cache_mutex);
    return g_cache && normalize_token(*g_cache) == token;
}

std::expected<std::string, std::string> get_token() {
    // What is stored, whichever work asks: reading it is no request of the work, and a page whose
    // command raced the end of that work still learns that the user is signed in.
    return get_auth_token_outside_work();
}

std::expected<void, std::string> store_token(std::string_view raw) {
    std::string token = normalize_token(raw);
    if (token.empty()) return std::unexpected(std::string(kEmptyToken));
    std::lock_guard writing(g_write_mutex);
    log::info(kTokenLog, "[Auth] - salvando token no Keychain",
              {{"token_len", token.size()}, {"has_bearer_prefix", has_bearer_prefix(raw)}});

    auto entry = credential_store()->open_entry(kTokenService, kTokenUser);
    if (!entry) {
        log::warn(kTokenLog, "[Auth] - entrada do keychain não pôde ser criada, tentando fallback",
                  {{"error", entry.error()}});
        if (auto saved = save_token_file(token); !saved) return std::unexpected(saved.error());
    } else if (auto written = (*entry)->set_password(token); !written) {
        log::warn(
            kTokenLog,
            "[Auth] - entrada do keychain existe mas deu erro no set_password, tentando fallback",
            {{"error", written.error()}});
        (void)(*entry)->delete_credential();
        if (auto saved = save_token_file(token); !saved) return std::unexpected(saved.error());
    } else {
        log::info(kTokenLog, "[Auth] - token salvo no Keychain/Gerenciador de Credenciais");
        if (save_token_file(token))
            log::info(kTokenLog, "[Auth] - backup salvo em arquivo criptografado");
    }
    // Another token is another sign-in: what the last one started ends, and a database
    // opening asked for before it opens nothing.
    if (!token_is_cached(token)) advance_sign_in_epoch();
    (void)accept_token_for_current_work(token);
    set_cache(std::move(token));
    return {};
}

std::expected<void, std::string> delete_token(std::optional<std::string_view> refused) {
    std::lock_guard writing(g_write_mutex);
    if (refused) {
        // A refusal speaks only for the token it was sent with: another sign-in stored since
        // (another tab) is not ended by it. What cannot be read is nobody's sign-in and goes.
        auto stored = get_auth_token_outside_work();
        if (stored && *stored != normalize_token(*refused)) {
            log::info(kTokenLog, "[Auth] - token recusado não é o armazenado; nada foi removido");
            return {};
        }
    }
    log::info(kTokenLog, "[Auth] - deletando token");
    // The epoch first: an opening that has not begun its work yet then begins none.
    advance_sign_in_epoch();
    g_signed_out.store(true);
    end_user_work();
    clear_token_cache();

    // "Nothing stored" and "stored but could not be removed" are different outcomes: only the
    // second is a failure, since the token would then stay behind.
    bool store_cleared = false;
    std::optional<std::string> store_failure;
    if (auto entry = credential_store()->open_entry(kTokenService, kTokenUser)) {
        auto removed = (*entry)->delete_credential();
        if (!removed) {
            log::warn(kTokenLog, "[Auth] - erro ao deletar token do Keychain",
                      {{"error", removed.error()}});
            store_failure = removed.error();
        } else if (*removed) {
            log::info(kTokenLog, "[Auth] - token deletado do Keychain");
            store_cleared = true;
        }
    }

    std::optional<std::string> file_failure;
    auto path = token_file_path();
    if (!path) {
        file_failure = path.error();
    } else {
        std::error_code ec;
        bool present = std::filesystem::exists(*path, ec) || std::filesystem::is_symlink(*path, ec);
        if (present && !std::filesystem::remove(*path, ec) && ec)
            file_failure = ec.message();
        else if (present && ec)
            file_failure = ec.message();
    }
    if (file_failure) {
        log::warn(kTokenLog, "[Auth] - erro ao deletar arquivo de token",
                  {{"error", *file_failure}});
    } else {
        log::info(kTokenLog, "[Auth] - token deletado do arquivo criptografado");
    }

    if (store_failure)
        return std::unexpected(
            fmt::format("Erro ao deletar token do Keychain: {}", *store_failure));
    if (file_failure) {
        if (!store_cleared) return std::unexpected(std::string("No token found to delete"));
        return std::unexpected(fmt::format("Erro ao deletar arquivo de token: {}", *file_failure));
    }
    log::info(kTokenLog, "[Auth] - token deletado e cache limpo");
    return {};
}

void set_credential_store(std::shared_ptr<platform::CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

void open_session() { g_signed_out.store(false); }

bool session_open() { return !g_signed_out.load(); }

void clear_token_cache() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.reset();
}

}  // namespace orvane::http
