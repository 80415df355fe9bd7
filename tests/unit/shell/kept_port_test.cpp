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
        auto read = read_kept_port(file);
        if (c.port) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.port);
        } else {
            ASSERT_FALSE(read) << "read as " << read->value_or(0);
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
    EXPECT_EQ(read.error(),
              "não foi possível ler " + file.string() + ": Is a directory (os error 21)");
}

TEST(KeptPort, IsKeptPrivateAndReplacedWhole) {
    const auto base = orvane::testing::make_dir("kept-write");
    const auto dir = base / "config" / "app";
    const auto file = dir / "loopback-port";
    ASSERT_TRUE(keep_port(file, 40123));
    EXPECT_EQ(read_all(file), "40123\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& d : {base / "config", dir}) {
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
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
    auto kept = keep_port(base / "config" / "app" / "loopback-port", 8123);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().rfind(
                  "não foi possível criar " + (base / "config" / "app").string() + ": ", 0),
              0u)
        << kept.error();
    EXPECT_EQ(read_all(base / "config"), "a file where the folder should be");
}

}  // namespace
}  // namespace orvane::shell
