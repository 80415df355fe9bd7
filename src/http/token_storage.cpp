// The token's backup file: where it lives, how its key is derived, how it is written and read.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "http/token.hpp"
#include "platform/credentials/machine_id.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"
#include "shared/paths.hpp"
#include "shared/unicode.hpp"

namespace orvane::http {
namespace fs = std::filesystem;

namespace {

// Keeps the token on disk as one AES-256-GCM message, under a key that is worked out again on each
// save and load instead of being stored. Saving derives the key, enciphers in memory and only then
// touches the disk; loading reads the bytes, derives the same key and hands out text only after
// the tag and the UTF-8 form have been checked. Both directions ask token_file_path for the place,
// so either may move a legacy file. The byte layout and the key derivation are a contract with
// files already written: changing either makes them undecipherable.
constexpr std::string_view kLog = "app::modules::auth::token_storage";
// The file is nonce, ciphertext, tag, with no header or version. Writer and reader both compute
// their offsets from these two lengths.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// The fixed cipher failure text: it carries no detail by design.
constexpr std::string_view kCipherError = "aead::Error";

// Built-in default of the derivation key (kTokenHashKeyVariable replaces it).
constexpr std::array<std::uint8_t, 16> kDefaultHashKey = {
    0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x74, 0x6f, 0x6b, 0x65, 0x6e, 0x2d, 0x6b, 0x31, 0x7a};

// An unset or empty variable gives the built-in key, but a malformed one is an error, not a silent
// fallback that would derive a different file key.
std::expected<std::array<std::uint8_t, 16>, std::string> hash_key() {
    const char* raw = std::getenv(std::string(kTokenHashKeyVariable).c_str());
    if (!raw || !*raw) return kDefaultHashKey;
    std::string_view hex(raw);
    // Accepts both letter cases; -1 marks a character that is not a hexadecimal digit.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 16> key{};
    // The length is settled first because the loop reads hex[2 * i + 1] without a bounds check; a
    // wrong length skips the loop altogether.
    bool ok = hex.size() == 32;
    for (size_t i = 0; ok && i < 16; ++i) {
        // Two digits make one byte, high digit first: "a7" gives 10 * 16 + 7 = 167.
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            ok = false;
        else
            key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!ok)
        return std::unexpected(
            fmt::format("Erro ao obter chave do token: {} deve ter 32 dígitos hexadecimais",
                        kTokenHashKeyVariable));
    return key;
}

// SipHash-1-3 of `data`, as its 8 little-endian output bytes.
std::expected<std::array<std::uint8_t, 8>, std::string> siphash13(
    const std::array<std::uint8_t, 16>& key, std::string_view data) {
    // The fetch gives null when the loaded OpenSSL providers offer no SipHash, so this is an
    // ordinary error to report.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (!mac) return std::unexpected(std::string("SipHash indisponível"));
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // All three must be passed, since OpenSSL's defaults are a 16-byte output and the 2-4 round
    // counts. The parameter array holds pointers to these locals, so they must live until
    // EVP_MAC_init has read them.
    unsigned int size = 8, c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    std::array<std::uint8_t, 8> out{};
    size_t out_len = 0;
    // The chain stops at the first failure and also covers a null context. The final length test
    // makes sure that all 8 bytes of `out` were filled.
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1 &&
              EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1 && out_len == 8;
    // Both are released before `ok` is looked at, so the error return leaks nothing; freeing a
    // null context does nothing.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) return std::unexpected(std::string("SipHash falhou"));
    return out;
}

// Starts at the last byte so that b[0] ends up lowest: the bytes 01 02 followed by zeros give
// 0x0201 = 513, whatever the byte order of the machine.
std::uint64_t little_endian(const std::array<std::uint8_t, 8>& b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<size_t>(i)];
    return v;
}

// "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_problem(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        size_t need = 0;
        // Limits for the second byte only; later bytes always use 0x80 to 0xBF. The lead bytes
        // below narrow them where the general range would let bad code points through.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 are left out because they could only encode ASCII in an overlong form.
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // After E0 a second byte under A0 would be overlong; after ED one above 9F would be a
            // surrogate.
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            // After F0 a second byte under 90 would be overlong; after F4 one above 8F would pass
            // U+10FFFF.
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        for (size_t k = 1; k <= need; ++k) {
            // Running out of input is reported apart from a wrong byte: E2 82 at the end of the
            // text is incomplete, while E2 28 is invalid.
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            unsigned char b = p[i + k];
            // When byte k is wrong, k is also the number of good bytes before it, lead included.
            // E2 82 41 at index 3 fails at k = 2 and reports a sequence of 2 bytes from index 3.
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h)
                return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += need + 1;
    }
    return std::nullopt;
}

// The whole buffer, repeating interrupted and short writes.
bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, as repeating it could loop for ever.
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Reads errno at the moment of the call, so it must come before any close, unlink or log call that
// could overwrite it.
std::string errno_text() {
    return os_error_text(errno);
}

}  // namespace

// Fails only when the data folder is unknown or cannot be made. Trouble with the legacy copy still
// yields the new path, so the caller must be ready for a path with no file behind it.
std::expected<fs::path, std::string> token_file_path() {
    auto data_dir = get_app_data_dir();
    if (!data_dir)
        return std::unexpected(std::string("Não foi possível encontrar diretório de dados local"));
    if (auto made = create_private_dirs(*data_dir); !made)
        return std::unexpected(
            fmt::format("Erro ao criar diretório da aplicação: {}", made.error()));
    fs::path path = *data_dir / kTokenFileName;
    std::error_code ec;
    // A file already in the new place wins, and a legacy copy beside it is neither read nor
    // removed.
    if (fs::exists(path, ec)) return path;

    auto legacy_dir = get_app_config_dir();
    if (!legacy_dir) return path;
    fs::path legacy = *legacy_dir / kTokenFileName;
    if (!fs::exists(legacy, ec)) return path;

    (void)create_private_dirs(path.parent_path());
    // A rename within one file system moves the file in one step; across file systems it fails and
    // the copy below takes over.
    fs::rename(legacy, path, ec);
    if (!ec) {
        ::chmod(path.c_str(), 0600);
        log::info(kLog, "[Auth] - token migrado para data_local_dir",
                  {{"legacy", legacy.string()}, {"target", path.string()}});
        return path;
    }
    // Another file system: copy, then drop the legacy copy.
    fs::copy_file(legacy, path, fs::copy_options::overwrite_existing, ec);
    // The legacy file is still there at this point, because it is removed only after a copy has
    // succeeded.
    if (ec) {
        log::warn(kLog, "[Auth] - falha ao migrar token legado", {{"error", ec.message()}});
        return path;
    }
    ::chmod(path.c_str(), 0600);
    fs::remove(legacy, ec);
    return path;
}

// Chains four 8-byte hashes into the 32 bytes that AES-256 needs. The same machine id and hash key
// always give the same result, which is what lets a later run decipher the file.
std::expected<std::array<std::uint8_t, 32>, std::string> derive_token_key() {
    auto id = platform::read_machine_id();
    if (!id) return std::unexpected(fmt::format("Erro ao obter machine ID: {}", id.error()));
    // Trimmed so that white space around the id, such as a final newline, does not change the key.
    const std::string machine(trim_unicode_space(*id));
    auto key = hash_key();
    if (!key) return std::unexpected(key.error());

    std::array<std::uint8_t, 32> out{};
    std::string suffix;
    for (size_t round = 0; round < 4; ++round) {
        std::string data = machine + suffix;
        // The 0xFF byte closes the hashed text in every round, after the suffix; it cannot occur
        // in valid UTF-8.
        data.push_back('\xFF');
        auto digest = siphash13(*key, data);
        if (!digest)
            return std::unexpected(
                fmt::format("Erro ao derivar chave do token: {}", digest.error()));
        std::memcpy(out.data() + round * 8, digest->data(), 8);
        // The suffix is replaced, not extended: each round hashes the id plus the previous digest
        // in decimal. A first digest of 513 makes round 1 hash the id, "513" and 0xFF.
        suffix = std::to_string(little_endian(*digest));
    }
    return out;
}

std::expected<void, std::string> save_token_file(std::string_view token) {
    log::debug(kLog, "[Auth] - criptografando token");
    auto key = derive_token_key();
    if (!key) return std::unexpected(key.error());

    // GCM ciphertext is as long as its input, so the size is known beforehand: a 40-byte token
    // takes 12 + 40 + 16 = 68 bytes, with the tag at offset 52.
    std::string content(kNonceLen + token.size() + kTagLen, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(content.data());
    // The nonce goes straight to the front of the output, where the cipher also reads it. It is
    // drawn anew for each save, since repeating one under the same key breaks GCM.
    if (RAND_bytes(bytes, kNonceLen) != 1)
        return std::unexpected(fmt::format("Erro ao criptografar token: {}", kCipherError));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key->data(), bytes) == 1 &&
              EVP_EncryptUpdate(ctx, bytes + kNonceLen, &len,
                                reinterpret_cast<const unsigned char*>(token.data()),
                                static_cast<int>(token.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, bytes + kNonceLen + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen,
                                  bytes + kNonceLen + token.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Wiped before the result is tested, so the failure return passes through here too.
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) return std::unexpected(fmt::format("Erro ao criptografar token: {}", kCipherError));
    log::debug(kLog, "[Auth] - token criptografado", {{"encrypted_size", content.size()}});

    // Asked for only now, so a failed encryption creates no folder and moves no file.
    auto path = token_file_path();
    if (!path) return std::unexpected(path.error());
    log::debug(kLog, "[Auth] - salvando token no arquivo", {{"path", path->string()}});

    // A new file beside the old one, synced, then renamed over it: a crash leaves the old token
    // or the new one, and a reader never sees a half-written file.
    fs::path temp = *path;
    // The process id separates processes and the counter separates saves within one, so concurrent
    // saves get different names; O_EXCL refuses a name that already exists.
    static std::atomic<unsigned> sequence{0};
    temp += fmt::format(".tmp-{}-{}", ::getpid(), sequence.fetch_add(1));
    // The mode is given at creation, so there is no moment at which others could read the file,
    // and the rename keeps it.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string err = errno_text();
        log::error(kLog, "[Auth] - erro ao criar arquivo de token", {{"error", err}});
        return std::unexpected(fmt::format("Erro ao criar arquivo: {}", err));
    }
    // For failures while `fd` is open. The error text is taken first because close and unlink may
    // change errno.
    auto fail = [&](const char* message, const char* text) -> std::expected<void, std::string> {
        std::string err = errno_text();
        ::close(fd);
        ::unlink(temp.c_str());
        log::error(kLog, message, {{"error", err}});
        return std::unexpected(fmt::format(fmt::runtime(text), err));
    };
    if (!write_all(fd, content))
        return fail("[Auth] - erro ao escrever conteúdo do token", "Erro ao escrever conteúdo: {}");
    // The data must be on disk before the rename; otherwise a crash could leave the new name
    // pointing at missing content.
    if (::fsync(fd) != 0)
        return fail("[Auth] - erro ao sincronizar token no disco", "Erro ao sincronizar: {}");
    ::close(fd);
    if (::rename(temp.c_str(), path->c_str()) != 0) {
        std::string err = errno_text();
        ::unlink(temp.c_str());
        log::error(kLog, "[Auth] - erro ao substituir arquivo de token", {{"error", err}});
        return std::unexpected(fmt::format("Erro ao substituir arquivo de token: {}", err));
    }
    // Syncing the folder makes the rename itself last through a crash. This is best effort: its
    // failure does not fail the save.
    if (int dir = ::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    rt::app_clock().sleep_blocking(std::chrono::milliseconds(50));

    struct stat st {};
    // The rename has already happened, so an error from here on does not bring the old token back.
    if (::stat(path->c_str(), &st) != 0) {
        std::string err = errno_text();
        log::error(kLog, "[Auth] - arquivo escrito mas não acessível", {{"error", err}});
        return std::unexpected(fmt::format("Arquivo não acessível após escrita: {}", err));
    }
    log::debug(kLog, "[Auth] - arquivo de token salvo com sucesso",
               {{"file_size", static_cast<std::uint64_t>(st.st_size)}});
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
        log::error(kLog, "[Auth] - arquivo desapareceu após definir permissões");
        return std::unexpected(std::string("Arquivo desapareceu após escrita"));
    }
    return {};
}

std::expected<std::string, std::string> load_token_file() {
    auto path = token_file_path();
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    // Any stat failure gives the "not found" text, before a key is derived.
    if (::stat(path->c_str(), &st) != 0)
        return std::unexpected(std::string("Arquivo de token não encontrado"));
    std::string data;
    {
        int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(fmt::format("Erro ao ler arquivo: {}", errno_text()));
        char buf[4096];
        for (;;) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                std::string err = errno_text();
                ::close(fd);
                return std::unexpected(fmt::format("Erro ao ler arquivo: {}", err));
            }
            if (r == 0) break;
            data.append(buf, static_cast<size_t>(r));
        }
        ::close(fd);
    }
    // Under 12 bytes there is not even a nonce, which has its own message; 12 to 27 bytes give the
    // general decipher error below.
    if (data.size() < kNonceLen)
        return std::unexpected(
            std::string("Token criptografado muito curto (esperado: nonce 12 bytes + ciphertext)"));
    auto key = derive_token_key();
    if (!key) return std::unexpected(key.error());
    // One text for a truncated file, a changed file and a wrong key, for instance after the
    // machine id changed.
    const std::string decipher_error =
        fmt::format("Erro ao descriptografar token: {}", kCipherError);
    if (data.size() < kNonceLen + kTagLen) return std::unexpected(decipher_error);

    // Cannot wrap after the check above. A 68-byte file gives 40, and exactly 28 bytes give an
    // empty token.
    const size_t n = data.size() - kNonceLen - kTagLen;
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    std::string plain(n, '\0');
    // The tag must be set before the final call, which is what verifies it. Until then `plain`
    // holds unverified output and must not be used.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The tag check of EVP_DecryptFinal_ex is constant-time.
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key->data(), bytes) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          bytes + kNonceLen, static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, bytes + kNonceLen + n) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        // Output that failed the tag check is wiped, not just dropped.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(decipher_error);
    }
    if (auto problem = utf8_problem(plain))
        return std::unexpected(fmt::format("Token inválido: {}", *problem));
    return plain;
}

}  // namespace orvane::http
