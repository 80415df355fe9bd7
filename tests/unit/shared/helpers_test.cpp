/*
 * Checks the shared helpers for paths, token queries and version texts against fixed expected
 * results. The text helpers are driven by tables of input and output rows, so a new rule is one
 * more row. The path tests also change the process environment and create real folders in the
 * sandbox, where the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "shared/paths.hpp"
#include "shared/url.hpp"
#include "shared/version.hpp"
#include "support/test_env.hpp"

namespace orvane {
namespace {

TEST(Paths, NormalizePathSeparators) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Each piece between separators is trimmed before "." pieces are dropped, so "a/ . /b" gives
    // "a/b". A ".." piece is kept as it stands, and leading and trailing separators vanish.
    const Case cases[] = {
        {"C:\\Fotos\\ 2024 \\Viagem\\", "C:/Fotos/2024/Viagem"},
        {"a\\b/c", "a/b/c"},
        {"a/b\\c\\", "a/b/c"},
        {"a/ . /b", "a/b"},
        {"a/../b", "a/../b"},
        {"/a/b", "a/b"},
        {"\\\\//", ""},
        {"", ""},
        {"a/\u00a0b\u3000/c", "a/b/c"},  // Unicode blanks trimmed
        {"./x/./y/.", "x/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_path_separators(c.in), c.out) << c.in;
}

TEST(Paths, AppDataDirFollowsXdg) {
    ::setenv("XDG_DATA_HOME", "/data/x", 1);
    EXPECT_EQ(get_app_data_dir().value(), std::filesystem::path("/data/x/com.orvane.desktop-uploader"));
    ::setenv("XDG_DATA_HOME", "relative/not/allowed", 1);
    // A relative value is passed over and the path is built from HOME, which must still be set at
    // this point; it is removed for the last check.
    EXPECT_EQ(get_app_data_dir().value(),
              std::filesystem::path(std::getenv("HOME")) / ".local/share/com.orvane.desktop-uploader");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(get_app_data_dir().error(), "Não foi possível encontrar diretório de dados local do sistema");
}

TEST(Paths, CreatedFoldersArePrivate) {
    auto dir = testing::sandbox() / "p" / "q" / "r";
    ASSERT_TRUE(create_private_dirs(dir).has_value());
    for (auto p : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode carries beside the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    EXPECT_TRUE(create_private_dirs(dir).has_value());  // again: nothing to do
}

TEST(Url, AppendTokenQuery) {
    struct Case {
        const char* query;
        const char* token;
        const char* out;
    };
    // A blank becomes "+", so a real plus sign has to become %2B. Other text is escaped per UTF-8
    // byte: "ã" gives %C3%A3.
    const Case cases[] = {
        {"", "abc", "token=abc"},
        {"a=1", "abc", "a=1&token=abc"},
        {"", "a+b/c=d", "token=a%2Bb%2Fc%3Dd"},
        {"", "a b", "token=a+b"},
        {"", "~x*-._", "token=%7Ex*-._"},
        {"", "ã", "token=%C3%A3"},
    };
    for (const auto& c : cases) {
        std::string q = c.query;
        append_token_query(q, c.token);
        EXPECT_EQ(q, c.out);
    }
}

TEST(Version, ParseVersion) {
    struct Case {
        const char* text;
        std::optional<Version> expected;
    };
    // 18446744073709551615 is the largest 64-bit unsigned value; one more is refused instead of
    // wrapping to 0.
    const Case cases[] = {
        {"2.6.2", Version{2, 6, 2}},
        {"2.5", Version{2, 5, 0}},
        {"3", Version{3, 0, 0}},
        {"2.6.2-beta.1", Version{2, 6, 2}},
        {"2.6.2+6d3ae27c", Version{2, 6, 2}},
        {"18446744073709551615.0.0", Version{18446744073709551615ull, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"v2.6.2", std::nullopt},
        {"2..1", std::nullopt},
        {"2.6.", std::nullopt},
        {"2.6.2.1", std::nullopt},
        {"", std::nullopt},
        {"-1.0", std::nullopt},
        {"+2.6.2", std::nullopt},
        {"2.6.x", std::nullopt},
        {" 2.6.2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
    // As text, "2.10.0" would sort before "2.9.9"; the parts compare as numbers, 10 above 9.
    EXPECT_LT(*parse_version("2.9.9"), *parse_version("2.10.0"));
    EXPECT_LT(*parse_version("2.5.8"), *parse_version("2.5.9"));
}

}  // namespace
}  // namespace orvane
