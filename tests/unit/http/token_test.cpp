// The token store: normalisation, cache, credential store, the enciphered backup file.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "http/token.hpp"
#include "platform/credentials/credentials.hpp"
#include "platform/credentials/machine_id.hpp"
#include "shared/async/clock.hpp"
#include "shared/paths.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace orvane::http {
namespace {

namespace fs = std::filesystem;

// An in-memory credential store standing in for the Secret Service where a test needs one that
// holds odd values or fails on purpose (the real one is tested under SecretService*).
struct MemoryStore final : platform::CredentialStore {
    // Shared by the store and its entries through one shared_ptr, so a test can change the flags
    // or the secret after the token code has opened an entry. The mutex guards the members because
    // one test stores and deletes from two threads.
    struct State {
        std::mutex mutex;
        std::optional<std::string> secret;
        bool open_fails = false, set_fails = false, delete_fails = false;
        // Counts each open, read, write and delete, failed ones included, so an unchanged number
        // proves that the store was not asked at all.
        int calls = 0;
        std::function<void()> before_delete;  // runs outside the lock
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    struct Entry final : platform::CredentialEntry {
        std::shared_ptr<State> s;
        // An absent secret is a successful empty result, not an error; callers can tell "nothing
        // stored" from "store broken".
        std::expected<std::optional<std::string>, std::string> get_password() override {
            std::lock_guard lock(s->mutex);
            ++s->calls;
            return s->secret;
        }
        std::expected<void, std::string> set_password(std::string_view v) override {
            std::lock_guard lock(s->mutex);
            ++s->calls;
            // A refused write leaves the earlier secret in place, which is how a stale credential
            // can outlive a newer token.
            if (s->set_fails) return std::unexpected(std::string("write refused"));
            s->secret = std::string(v);
            return {};
        }
        std::expected<bool, std::string> delete_credential() override {
            // Called before the lock is taken: if the hook waited while holding the mutex, a
            // concurrent set_password would be stuck behind it and the race under test could not
            // occur.
            if (s->before_delete) s->before_delete();
            std::lock_guard lock(s->mutex);
            ++s->calls;
            if (s->delete_fails) return std::unexpected(std::string("keyring locked"));
            // Noted before the reset, so a second delete answers false rather than an error.
            bool had = s->secret.has_value();
            s->secret.reset();
            return had;
        }
    };
    std::expected<std::unique_ptr<platform::CredentialEntry>, std::string> open_entry(
        std::string_view, std::string_view) override {
        // Both names are ignored: whatever entry is opened, it reaches the same single secret.
        std::lock_guard lock(state->mutex);
        ++state->calls;
        if (state->open_fails) return std::unexpected(std::string("no store"));
        auto e = std::make_unique<Entry>();
        e->s = state;
        return e;
    }
};

class TokenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The cache outlives a test case, so a token left by an earlier one would answer here
        // before the store or the file was read.
        clear_token_cache();
        machine_id_ =
            orvane::testing::write_file("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
        platform::set_machine_id_sources({machine_id_});
        set_credential_store(nullptr);  // the Secret Service: absent in the sandbox
    }
    void TearDown() override {
        clear_token_cache();
        set_credential_store(nullptr);
        platform::set_machine_id_sources({});
        ::unsetenv("ORVANE_TOKEN_HASH_KEY");
    }
    fs::path token_path() const { return *get_app_data_dir() / ".orvane_token.enc"; }
    std::shared_ptr<MemoryStore> use_memory_store() {
        auto store = std::make_shared<MemoryStore>();
        set_credential_store(store);
        return store;
    }

    fs::path machine_id_;
    // Declared before scoped_, which is built from it: members are constructed in this order and
    // destroyed in reverse, so the clock outlives its guard.
    rt::ManualClock clock_;
    rt::ScopedClock scoped_{clock_};
};

TEST_F(TokenTest, NormalisationTable) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The steps run in a fixed order: trim, drop one "Bearer " prefix, strip double quotes, then
    // single ones. So "\"'abc'\"" loses both kinds, while "'\"abc\"'" keeps its inner double
    // quotes because their turn has passed. "  Bearer  " is trimmed to "Bearer", which no longer
    // has the space the prefix needs. The no-break and ideographic spaces count as white space.
    const Case cases[] = {
        {"  Bearer \"abc\"  ", "abc"},
        {"Bearer  x", " x"},  // one prefix dropped, no second trimming
        {"bearer abc", "bearer abc"},
        {"Bearer", "Bearer"},
        {"  Bearer  ", "Bearer"},
        {"\"'abc'\"", "abc"},
        {"'\"abc\"'", "\"abc\""},
        {"\u00a0tok\u3000", "tok"},
        {"   ", ""},
        {"\"\"\"", ""},
        {"Bearer ''", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_token(c.in), c.out) << c.in;
}

TEST_F(TokenTest, EmptyAfterNormalisationWritesNothing) {
    // The last input loses its prefix, then the double quotes, and the lone single quote that
    // remains is stripped too, leaving nothing.
    for (std::string bad : {"  ", "\"\"", "''", "Bearer \"'\""}) {
        auto out = store_token(bad);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "Token vazio após normalização");
    }
    EXPECT_FALSE(fs::exists(token_path()));
    // With no credential store and no file, this error also shows that the refused token did not
    // get into the cache.
    EXPECT_EQ(get_auth_token().error(), "Arquivo de token não encontrado");
}

TEST_F(TokenTest, BackupFileIsPrivateSizedAndReadable) {
    testing::LogCapture logs;
    // The accented letter takes two bytes in UTF-8, so the token is 19 bytes long and lengths here
    // are bytes, not characters.
    const std::string token = "tok-\xc3\xa9-secret-value";
    ASSERT_TRUE(store_token("Bearer " + token));
    // The 28 extra bytes are the 12-byte nonce in front and the 16-byte authentication tag at the
    // end: 19 + 28 = 47.
    EXPECT_EQ(fs::file_size(token_path()), token.size() + 28);
    struct stat st {};
    ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode carries besides the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(token_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& entry : fs::directory_iterator(token_path().parent_path()))
        EXPECT_EQ(entry.path().filename(), ".orvane_token.enc");  // no temporary left behind

    EXPECT_EQ(get_token(), token);  // from the cache
    clear_token_cache();
    EXPECT_EQ(get_auth_token(), token);  // from the file
    // One event for two reads: the read answered by the cache did not log a recovery from the
    // file.
    EXPECT_EQ(logs.with_message("[Auth] - token recuperado do arquivo criptografado").size(), 1u);

    // Two writes of one token differ (fresh nonce).
    std::ifstream a(token_path(), std::ios::binary);
    // Read to the end before the next save replaces the file, so the comparison has the old bytes.
    std::string first((std::istreambuf_iterator<char>(a)), {});
    // Writes the file alone, without the cache or the credential store, and so adds no further
    // "salvando token" event to the one counted below.
    ASSERT_TRUE(save_token_file(token));
    std::ifstream b(token_path(), std::ios::binary);
    std::string second((std::istreambuf_iterator<char>(b)), {});
    EXPECT_NE(first, second);

    auto store_event = logs.with_message("[Auth] - salvando token no Keychain");
    ASSERT_EQ(store_event.size(), 1u);
    // The length is that of the normalised token, 19, while has_bearer_prefix below describes the
    // input as it was given.
    EXPECT_EQ(log::value_text(store_event[0].field("token_len")->value),
              std::to_string(token.size()));
    EXPECT_EQ(log::value_text(store_event[0].field("has_bearer_prefix")->value), "true");
    // Checks the fields as well as the message, since a token could leak through either.
    for (const auto& e : logs.events()) {
        EXPECT_EQ(e.message.find("secret-value"), std::string::npos) << e.message;
        for (const auto& f : e.fields)
            EXPECT_EQ(log::value_text(f.value).find("secret-value"), std::string::npos)
                << e.message;
    }
}

TEST_F(TokenTest, DamagedOrForeignFilesGiveTheirTexts) {
    ASSERT_TRUE(store_token("abc"));
    std::ifstream in(token_path(), std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    in.close();
    auto write = [&](const std::string& content) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything reads it.
        std::ofstream(token_path(), std::ios::binary | std::ios::trunc) << content;
    };
    struct Case {
        std::string name;
        std::string content;
        std::string error;
    };
    std::string flipped = good;
    // Changes one bit of the last byte, which belongs to the tag; the length and the enciphered
    // text stay as they were.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    // The sizes sit on the limits: 11 bytes cannot hold the nonce and get a text of their own; 12
    // hold the nonce and nothing else; 27 leave 15 bytes after it, one short of a tag. From 12
    // bytes up, each failure is the cipher's and reads the same.
    const Case cases[] = {
        {"11 bytes", std::string(11, 'x'),
         "Token criptografado muito curto (esperado: nonce 12 bytes + ciphertext)"},
        {"12 bytes", std::string(12, 'x'), "Erro ao descriptografar token: aead::Error"},
        {"27 bytes", std::string(27, 'x'), "Erro ao descriptografar token: aead::Error"},
        {"cut", good.substr(0, good.size() - 1), "Erro ao descriptografar token: aead::Error"},
        {"tag changed", flipped, "Erro ao descriptografar token: aead::Error"},
    };
    for (const auto& c : cases) {
        write(c.content);
        // store_token put "abc" in the cache; without this the damaged file would not be read.
        clear_token_cache();
        EXPECT_EQ(get_auth_token().error(), c.error) << c.name;
    }

    // The original bytes work again, so the failures above came from the contents and not from the
    // way the file was rewritten.
    write(good);
    clear_token_cache();
    ASSERT_EQ(get_auth_token(), "abc");

    // Another machine (another identifier) cannot read it.
    std::ofstream(machine_id_, std::ios::trunc) << "ffffffffffffffffffffffffffffffff\n";
    // The successful read above filled the cache again. The failing reads that follow leave it
    // empty, so they need no further clearing. The new identifier takes effect without another
    // call to set_machine_id_sources, because the file is read again for each derivation.
    clear_token_cache();
    EXPECT_EQ(get_auth_token().error(), "Erro ao descriptografar token: aead::Error");

    // Nor can a different derivation key; a malformed key setting is refused.
    std::ofstream(machine_id_, std::ios::trunc) << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
    ::setenv("ORVANE_TOKEN_HASH_KEY", "000102030405060708090a0b0c0d0e0f", 1);
    // The file was written without this setting, so a key derived with it cannot open the file,
    // although the machine identifier is right again.
    EXPECT_EQ(get_auth_token().error(), "Erro ao descriptografar token: aead::Error");
    ::setenv("ORVANE_TOKEN_HASH_KEY", "xyz", 1);
    EXPECT_TRUE(get_auth_token().error().starts_with("Erro ao obter chave do token"))
        << get_auth_token().error();
    ::unsetenv("ORVANE_TOKEN_HASH_KEY");
    // With identifier and setting back as they were, the same file opens: the failed reads neither
    // removed nor changed it.
    EXPECT_EQ(get_auth_token(), "abc");

    // With no readable source there is no key at all; the system's own error text reaches the
    // caller instead of a decryption failure.
    platform::set_machine_id_sources({orvane::testing::sandbox() / "no-such-id"});
    clear_token_cache();
    EXPECT_EQ(get_auth_token().error(),
              "Erro ao obter machine ID: No such file or directory (os error 2)");
}

TEST_F(TokenTest, InvalidUtf8PlaintextIsRefused) {
    // Saving does not look at the encoding, so the file deciphers correctly and the check fails
    // only on the plaintext: "a" and "b" are indexes 0 and 1, the bad byte is index 2.
    ASSERT_TRUE(save_token_file("ab\xff"));
    EXPECT_EQ(get_auth_token().error(),
              "Token inválido: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_F(TokenTest, CacheHitTouchesNeitherStoreNorFile) {
    auto store = use_memory_store();
    ASSERT_TRUE(store_token("abc"));
    // File and stored secret are both taken away behind the token code's back, which leaves the
    // cache as the one place that can still answer.
    fs::remove(token_path());
    store->state->secret.reset();
    int calls = store->state->calls;
    EXPECT_EQ(get_auth_token(), "abc");
    EXPECT_EQ(store->state->calls, calls);
}

TEST_F(TokenTest, CredentialStoreComesBeforeTheFile) {
    auto store = use_memory_store();
    // Fills the file without touching the cache, so the next read has to choose between store and
    // file.
    ASSERT_TRUE(save_token_file("from-file"));

    // What the store returns is normalised on reading too, so an entry written with a prefix or
    // stray spaces still works.
    store->state->secret = "  Bearer from-store ";
    EXPECT_EQ(get_auth_token(), "from-store");

    clear_token_cache();
    store->state->secret = "\"\"";  // present but empty once normalised: the file is not read
    EXPECT_EQ(get_auth_token().error(), "Token vazio após normalização");

    clear_token_cache();
    store->state->secret.reset();  // no entry: the file
    EXPECT_EQ(get_auth_token(), "from-file");
}

TEST_F(TokenTest, StoreFallsBackToTheFileWhenTheCredentialStoreFails) {
    testing::LogCapture logs;
    auto store = use_memory_store();
    // The store cannot even be opened; storing still succeeds because the file takes the token.
    store->state->open_fails = true;
    ASSERT_TRUE(store_token("one"));
    EXPECT_EQ(
        logs.with_message("[Auth] - entrada do keychain não pôde ser criada, tentando fallback")
            .size(),
        1u);

    store->state->open_fails = false;
    store->state->set_fails = true;
    // Stands for an older token still in the store. As the store is read before the file, leaving
    // it there would make later reads return "stale" instead of "two".
    store->state->secret = "stale";
    ASSERT_TRUE(store_token("two"));
    EXPECT_EQ(logs.with_message("[Auth] - entrada do keychain existe mas deu erro no set_password, "
                                "tentando fallback")
                  .size(),
              1u);
    EXPECT_EQ(store->state->secret, std::nullopt);  // the stale credential was removed
    clear_token_cache();
    EXPECT_EQ(get_auth_token(), "two");
    // Reads the file directly, past cache and store, to prove that the fallback wrote it.
    EXPECT_EQ(load_token_file(), "two");
}

TEST_F(TokenTest, DeleteTellsNothingStoredFromAFailedDelete) {
    testing::LogCapture logs;
    // Nothing anywhere: success.
    EXPECT_TRUE(delete_token());

    auto store = use_memory_store();
    ASSERT_TRUE(store_token("abc"));
    ASSERT_TRUE(delete_token());
    EXPECT_FALSE(fs::exists(token_path()));
    EXPECT_EQ(store->state->secret, std::nullopt);
    EXPECT_EQ(get_auth_token().error(), "Arquivo de token não encontrado");

    // The credential store holds the token but refuses to delete it: a failure, cache emptied.
    ASSERT_TRUE(store_token("abc"));
    store->state->delete_fails = true;
    // The refused delete does not stop the rest: the file and the cache are cleared all the same,
    // as the read after the secret is taken out by hand shows.
    auto out = delete_token();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Erro ao deletar token do Keychain: keyring locked");
    EXPECT_EQ(logs.with_message("[Auth] - erro ao deletar token do Keychain").size(), 1u);
    store->state->delete_fails = false;
    store->state->secret.reset();
    EXPECT_EQ(get_auth_token().error(), "Arquivo de token não encontrado");  // cache was emptied

    // The file cannot be removed and the store held nothing.
    fs::create_directories(token_path() / "in-the-way");
    // A directory with something in it stands where the file should be, so removing it fails
    // whatever rights the test runs with.
    out = delete_token();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "No token found to delete");

    // The file cannot be removed although the store was cleared: the token stays on disk, so
    // this is a failure too.
    store->state->secret = "abc";
    out = delete_token();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("Erro ao deletar arquivo de token: ")) << out.error();
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("abc"), std::string::npos);
}

// A delete that names the refused token removes only that one: the next sign-in's token,
// stored by another tab at the same moment, is never lost, whichever of the two goes first. The
// credential store's delete holds on until the store has gone through (or a short while has
// passed), so a store that could slip in between the comparison and the removal does.
TEST_F(TokenTest, ADeleteOfARefusedTokenNeverRemovesTheOneStoredMeanwhile) {
    testing::LogCapture logs;
    auto store = use_memory_store();
    std::mutex m;
    std::condition_variable cv;
    bool stored_done = false;
    // The wait has a limit because a token store that lets one operation in at a time cannot
    // finish the storing while this delete is held; without the limit both threads would wait for
    // each other for ever.
    store->state->before_delete = [&] {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return stored_done; });
    };
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        // Names differ in each round, so a token left over from an earlier round cannot pass for
        // this round's result.
        const std::string old_token = fmt::format("old-{}", round);
        const std::string new_token = fmt::format("new-{}", round);
        ASSERT_TRUE(store_token(old_token));
        {
            std::lock_guard lock(m);
            stored_done = false;
        }
        // Holds both threads until the two have arrived, so that either may go first.
        std::latch start(2);
        std::expected<void, std::string> stored, deleted;
        std::thread storing([&] {
            start.arrive_and_wait();
            // Runs before m is taken. Holding m across the call would keep the delete hook from
            // returning from its wait, and the two threads could block each other.
            stored = store_token(new_token);
            std::lock_guard lock(m);
            stored_done = true;
            cv.notify_all();
        });
        std::thread deleting([&] {
            start.arrive_and_wait();
            // Either order must end alike. In round 3, if the store goes first, the delete finds
            // "new-3", which is not "old-3", and leaves it; if the delete goes first, "old-3" goes
            // and "new-3" is written after it. Both calls report success.
            deleted = delete_token(old_token);
        });
        // Joining both threads is what makes stored and deleted readable here without a lock.
        storing.join();
        deleting.join();
        ASSERT_TRUE(stored) << stored.error();
        ASSERT_TRUE(deleted) << deleted.error();
        EXPECT_EQ(get_token().value_or("lost"), new_token);
        clear_token_cache();
        ASSERT_EQ(get_token().value_or("lost"), new_token);  // stored, not only cached
    }
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("new-"), std::string::npos);
}

// The refused token compared with what is stored: the same one (whatever its "Bearer " or
// quotes) or nothing readable goes as a plain delete does; another one stays.
TEST_F(TokenTest, ADeleteOfARefusedTokenComparesItWithTheStoredOne) {
    testing::LogCapture logs;
    ASSERT_TRUE(store_token("current"));
    ASSERT_TRUE(delete_token("earlier"));
    EXPECT_EQ(get_token(), "current");
    EXPECT_TRUE(fs::exists(token_path()));
    EXPECT_EQ(
        logs.with_message("[Auth] - token recusado não é o armazenado; nada foi removido").size(),
        1u);
    // The plain delete announces itself with this message; its absence shows that the comparison
    // ended the call before any removal began.
    EXPECT_TRUE(logs.with_message("[Auth] - deletando token").empty());

    ASSERT_TRUE(delete_token("Bearer \"current\""));
    EXPECT_FALSE(fs::exists(token_path()));
    EXPECT_EQ(get_auth_token().error(), "Arquivo de token não encontrado");

    // A damaged file is nobody's sign-in: a refused token removes it.
    ASSERT_TRUE(store_token("current"));
    // Otherwise the cached "current" would answer for the stored token and the damage would go
    // unnoticed.
    clear_token_cache();
    {
        // Opening for both reading and writing keeps the contents; output alone would truncate the
        // file. The block closes the stream before the next read.
        std::fstream file(token_path(), std::ios::in | std::ios::out | std::ios::binary);
        // Offset 14 lies past the 12-byte nonce, inside the seven enciphered bytes of "current",
        // so the tag no longer matches.
        file.seekg(14);
        const char c = static_cast<char>(file.get());
        // The read moved the position to 15, and a file stream needs a seek between reading and
        // writing.
        file.seekp(14);
        file.put(static_cast<char>(c ^ 1));
    }
    ASSERT_TRUE(get_token().error().starts_with("Erro ao descriptografar token: "));
    // "earlier" is not the token that was stored, but a file that cannot be deciphered gives
    // nothing to compare with, so it is removed.
    ASSERT_TRUE(delete_token("earlier"));
    EXPECT_FALSE(fs::exists(token_path()));
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("current"), std::string::npos);
}

TEST_F(TokenTest, LegacyFileMovesToTheDataFolder) {
    testing::LogCapture logs;
    ASSERT_TRUE(save_token_file("legacy-token"));
    fs::path legacy = *get_app_config_dir() / ".orvane_token.enc";
    fs::create_directories(legacy.parent_path());
    // A move keeps the bytes, so the file still opens with the same key; only its place is the old
    // one.
    fs::rename(token_path(), legacy);

    EXPECT_EQ(get_auth_token(), "legacy-token");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(token_path()));
    EXPECT_EQ(logs.with_message("[Auth] - token migrado para data_local_dir").size(), 1u);
}

// A store killed at any moment leaves the old token or the new one, never neither.
TEST_F(TokenTest, KilledWhileStoringLeavesAReadableToken) {
    rt::set_app_clock(nullptr);  // the child pauses for real, so kills land everywhere
    // A readable token exists before the first kill, so there is no moment at which having none
    // would be right.
    ASSERT_TRUE(save_token_file("token-A"));
    // The file carries over from round to round. The pause before each kill varies between 1 and
    // about 41 ms: 1000 µs in round 0, 8919 in round 1, and 8514 in round 6, where 47514 % 40000
    // gives 7514.
    for (int round = 0; round < 8; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // The child leaves this loop only by being killed, so it never runs the rest of the
            // test or the fixture's teardown. It alternates tokens of 8 and 7 bytes, which would
            // make a mixture of old and new contents unreadable.
            for (int i = 0;; ++i) {
                (void)save_token_file(i % 2 ? "token-A" : "token-BB");
                // Sent after the first finished save, so the parent's pause starts when the child
                // is already storing.
                if (i == 0) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char byte;
        // Blocks until that byte comes. The parent has closed its own writing end, so if the child
        // died early this returns 0 and the test fails instead of hanging.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(1000 + round * 7919 % 40000));
        ::kill(child, SIGKILL);
        // waitpid returns once the child is gone, so nothing writes the file any more when it is
        // read below.
        int status = 0;
        ::waitpid(child, &status, 0);
        // A partly written file would fail the length or tag check here, so any success means a
        // complete save.
        auto read = load_token_file();
        ASSERT_TRUE(read) << read.error();
        EXPECT_TRUE(*read == "token-A" || *read == "token-BB") << *read;
    }
    rt::set_app_clock(&clock_);
}

// SipHash-1-3 written out, to check the library's configuration of rounds and byte order.
std::uint64_t reference_siphash13(const std::uint8_t key[16], const std::string& data) {
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t k0 = 0, k1 = 0;
    // Loads the key little-endian: going from the highest index down leaves key[0] in the lowest
    // byte. The key 00 to 0f used below gives k0 = 0x0706050403020100.
    for (int i = 7; i >= 0; --i) k0 = (k0 << 8) | key[i];
    for (int i = 15; i >= 8; --i) k1 = (k1 << 8) | key[i];
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    // One round of mixing; the additions rely on unsigned arithmetic wrapping at 64 bits.
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const size_t n = data.size();
    size_t i = 0;
    // Takes whole 8-byte words with one round each, the "1" in the name, and leaves 0 to 7 bytes
    // for the last word.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // The cast to an unsigned byte matters: a char of 0x80 or more could be negative and would
        // spread ones over the upper bits.
        for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<std::uint8_t>(data[i + j]);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The last word has the length modulo 256 in its top byte and the remaining bytes below.
    // "machine-1" with its closing 0xff is 10 bytes: "machine-" fills a word, 0x31 and 0xff
    // remain, so b is 0x0a0000000000ff31.
    std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
    for (size_t j = 0; i + j < n; ++j)
        b |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[i + j])) << (8 * j);
    v3 ^= b;
    round();
    v0 ^= b;
    // Marks the end of the input before the three closing rounds, the "3" in the name.
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

TEST_F(TokenTest, KeyIsFourChainedSipHashDigests) {
    const std::uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    ::setenv("ORVANE_TOKEN_HASH_KEY", "000102030405060708090a0b0c0d0e0f", 1);
    // The spaces and the newline must be trimmed away, since the digests below are taken over
    // plain "machine-1".
    std::ofstream(machine_id_, std::ios::trunc) << "  machine-1  \n";
    auto derived = derive_token_key();
    ASSERT_TRUE(derived) << derived.error();
    std::string suffix;
    for (int i = 0; i < 4; ++i) {
        // The first digest covers the identifier and a closing 0xff byte; each later one puts the
        // decimal text of the digest before it between the two. The suffix is replaced each time,
        // not extended.
        std::uint64_t d = reference_siphash13(key, "machine-1" + suffix + "\xff");
        std::uint64_t got = 0;
        // Digest i fills bytes 8i to 8i + 7 of the key, lowest byte first, so digest 2 is bytes 16
        // to 23 and the four make 32 bytes.
        for (int j = 7; j >= 0; --j) got = (got << 8) | (*derived)[static_cast<size_t>(i * 8 + j)];
        EXPECT_EQ(got, d) << i;
        suffix = std::to_string(d);
    }
}

TEST(SecretService, RealStoreKeepsReadsAndDeletesTheToken) {
    // Needs a live session bus with a keyring, so it runs only where the environment announces
    // one.
    if (!std::getenv("ORVANE_EXPECT_SECRET_SERVICE")) GTEST_SKIP() << "runs under dbus-run-session";
    auto store = platform::create_secret_service_store();
    auto entry = store->open_entry("com.orvane.desktop-uploader.test", "auth_token");
    ASSERT_TRUE(entry) << entry.error();
    auto set = (*entry)->set_password("secret-1");
    ASSERT_TRUE(set) << set.error();
    // An error turns into an empty value here, which differs from the text and so fails the check
    // as well.
    EXPECT_EQ((*entry)->get_password().value_or(std::nullopt), "secret-1");
    ASSERT_TRUE((*entry)->set_password("secret-2"));
    EXPECT_EQ((*entry)->get_password().value_or(std::nullopt), "secret-2");
    // The fallback is the opposite of the expected answer in both deletes, so an error fails
    // either check instead of passing for a result.
    EXPECT_EQ((*entry)->delete_credential().value_or(false), true);
    EXPECT_EQ((*entry)->delete_credential().value_or(true), false);
    auto gone = (*entry)->get_password();
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);

    // The token store through it: a cleared cache is filled from the keyring, not the file.
    set_credential_store(nullptr);
    ASSERT_TRUE(store_token("Bearer keyring-token"));
    clear_token_cache();
    fs::remove(*get_app_data_dir() / ".orvane_token.enc");
    EXPECT_EQ(get_auth_token(), "keyring-token");
    EXPECT_TRUE(delete_token());
    clear_token_cache();
    EXPECT_FALSE(get_auth_token());
}

TEST(SecretService, NoSessionBusAnswersAtOnce) {
    // Copied into a string because the pointer from getenv may not survive the unsetenv below.
    std::string saved =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto entry = platform::create_secret_service_store()->open_entry("s", "u");
    // Restored before the assertions: a failed ASSERT returns at once and would leave later tests
    // without their bus address.
    if (!saved.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "Secret Service indisponível: sem barramento de sessão D-Bus");
}

}  // namespace
}  // namespace orvane::http
