// The kept loopback port: read back only when the file holds one port number, written private and
// whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shell/kept_port.hpp"
#include "support/test_env.hpp"

namespace orvane::shell {
namespace {

namespace fs = std::filesystem;

// Checks, on real files, what the port and secret readers accept and what their writers leave on
// disk. The readers give a result around an optional: a missing file is a success holding nothing,
// while bad content is an error whose text begins with the file's path. Each test takes its own
// directory from make_dir, writes content directly or through keep_port and keep_secret, then
// compares the bytes, the permission bits and the value read back. This helper returns a file's
// raw bytes, so that a final newline is compared too.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(KeptPort, OnlyOnePortNumberIsReadBack) {
    const auto dir = orvane::testing::make_dir("kept-read");
    const auto file = dir / "loopback-port";
    auto nothing = read_kept_port(file);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(*nothing, std::nullopt) << "nothing kept yet";

    struct Case {
        std::string content;
        std::optional<std::uint16_t> port;  // nullopt: refused
    };
    // The accepted form is plain decimal digits for 1 to 65535 with at most one newline after
    // them. Signs, spaces, a second newline and an embedded zero byte are refused, not skipped;
    // 65535 and 65536 stand on either side of the upper limit.
    const Case cases[] = {
        {"8123\n", 8123},
        {"8123", 8123},
        {"1\n", 1},
        {"65535\n", 65535},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"0\n", std::nullopt},
        {"65536\n", std::nullopt},
        {"-1\n", std::nullopt},
        {"+80\n", std::nullopt},
        {" 8123\n", std::nullopt},
        {"8123 \n", std::nullopt},
        {"8123\n\n", std::nullopt},
        {"81 23\n", std::nullopt},
        {"porta\n", std::nullopt},
        {std::string(100, '9'), std::nullopt},
        {std::string("80\0", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content; }
        // The unnamed stream above is destroyed at the end of its statement, so the content is
        // flushed and closed before this read.
        auto read = read_kept_port(file);
        if (c.port) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.port);
        } else {
            ASSERT_FALSE(read) << "read as " << read->value_or(0);
            // rfind with position 0 matches only at the start, so this pins the path and the
            // reason but leaves open how the content is quoted after them.
            EXPECT_EQ(
                read.error().rfind(file.string() + " não contém uma porta (1 a 65535): \"", 0), 0u)
                << read.error();
        }
    }
}

TEST(KeptPort, AnUnreadableFileIsAnErrorNamingIt) {
    const auto dir = orvane::testing::make_dir("kept-unreadable");
    const auto file = dir / "loopback-port";
    fs::create_directory(file);  // what cannot be read whatever the user (root too)
    auto read = read_kept_port(file);
    ASSERT_FALSE(read);
    // Opening a directory can succeed where reading from it fails, so the reader has to report the
    // system's error, EISDIR, which is 21 on Linux.
    EXPECT_EQ(read.error(),
              "não foi possível ler " + file.string() + ": Is a directory (os error 21)");
}

TEST(KeptPort, IsKeptPrivateAndReplacedWhole) {
    const auto base = orvane::testing::make_dir("kept-write");
    const auto dir = base / "config" / "app";
    const auto file = dir / "loopback-port";
    // The test creates neither "config" nor "app", so keep_port has to make both levels, and both
    // are checked for mode 0700 below.
    ASSERT_TRUE(keep_port(file, 40123));
    EXPECT_EQ(read_all(file), "40123\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& d : {base / "config", dir}) {
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    // The second port is shorter on purpose: "80\n" written over the start of "40123\n" would
    // leave "80\n23\n", which the reader refuses.
    ASSERT_TRUE(keep_port(file, 80));
    auto read = read_kept_port(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, std::optional<std::uint16_t>(80));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"loopback-port"}) << "no temporary file is left";
}

TEST(KeptPort, AFolderThatCannotBeMadeIsAnErrorAndNothingIsWritten) {
    const auto base = orvane::testing::make_dir("kept-blocked");
    { std::ofstream(base / "config") << "a file where the folder should be"; }
    // A regular file stands at "config", so no folder can be made below it; the error names the
    // whole folder wanted, not the part that blocked it.
    auto kept = keep_port(base / "config" / "app" / "loopback-port", 8123);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().rfind(
                  "não foi possível criar " + (base / "config" / "app").string() + ": ", 0),
              0u)
        << kept.error();
    EXPECT_EQ(read_all(base / "config"), "a file where the folder should be");
}

// The launch secret kept beside the port: read back only when whole and private to its owner.
TEST(KeptSecret, OnlyAWholePrivateSecretIsReadBack) {
    const auto dir = orvane::testing::make_dir("kept-secret");
    const auto file = dir / "loopback-secret";
    auto nothing = read_kept_secret(file);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(*nothing, std::nullopt) << "nothing kept yet";

    const std::string secret = make_launch_secret();
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    // Two calls must differ, or every start would share one secret.
    EXPECT_NE(make_launch_secret(), secret);
    ASSERT_TRUE(keep_secret(file, secret));
    EXPECT_EQ(read_all(file), secret + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto read = read_kept_secret(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, secret);

    struct Case {
        std::string content;
        ::mode_t mode;
        bool whole;
    };
    // A secret is whole when it is 64 lower-case hexadecimal digits with at most one newline, and
    // private when group and others have no permission bits. The table breaks one of these at a
    // time: 63 digits, 65 digits, upper case, a letter past f, a leading space, and read or write
    // for someone else.
    const Case cases[] = {
        {secret, 0600, true},
        {secret + "\n", 0400, true},
        {secret + "\n", 0640, false},  // its group may read it
        {secret + "\n", 0602, false},
        {secret.substr(1) + "\n", 0600, false},
        {secret + "0\n", 0600, false},
        {secret + "\n\n", 0600, false},
        {std::string(64, 'A') + "\n", 0600, false},
        {std::string(64, 'g') + "\n", 0600, false},
        {" " + secret.substr(1) + "\n", 0600, false},
        {"", 0600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content + " mode " + std::to_string(c.mode));
        // An earlier case leaves the file at mode 0400, which an ordinary user could not open for
        // writing again, so each case starts with a new file.
        fs::remove(file);
        { std::ofstream(file, std::ios::binary) << c.content; }
        // Set explicitly because the mode of a file made by ofstream depends on the umask.
        fs::permissions(file, static_cast<fs::perms>(c.mode));
        auto r = read_kept_secret(file);
        if (c.whole) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, secret);
        } else {
            ASSERT_FALSE(r) << "read as " << r->value_or("");
            EXPECT_EQ(r.error().rfind(file.string() + " não ", 0), 0u) << r.error();
            // Several refused cases contain these 16 characters from the middle of the secret, so
            // an error that quoted the content would be caught here.
            EXPECT_EQ(r.error().find(secret.substr(8, 16)), std::string::npos) << "the text is not quoted";
        }
    }
}

}  // namespace
}  // namespace orvane::shell
