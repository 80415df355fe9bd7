/*
 * Exercises the commands that describe, list, read and reveal files, using real files and folders
 * made in the test sandbox. Expected metadata is built from the path, a given size and the
 * modification time on disk, then compared as text with the command's answer. Listings return the
 * same record for each file, while folders serve only as places to walk through. Failures are
 * compared with their exact user-facing text, so changing a message means changing these tests
 * too.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "support/unprivileged.hpp"
#include "system_fixture.hpp"

namespace orvane::system_test {
namespace {

namespace fs = std::filesystem;
using FilesTest = SystemTest;

// Builds the record expected for one file. The size comes from the caller, so a wrong size in the
// answer cannot hide, while the modification time is read from disk as whole seconds and written
// as a decimal string.
std::string entry(const fs::path& p, std::uint64_t size, const std::string& ext, const std::string& mime) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return json{{"name", p.filename().string()}, {"path", p.string()}, {"size", size},
                {"extension", ext}, {"mime_type", mime}, {"modified", std::to_string(st.st_mtim.tv_sec)}}
        .dump();
}

// The extension keeps the case of the file name, but the MIME lookup ignores it: "clip.MoV" gives
// "MoV" and "video/quicktime". Only the part after the last dot counts, and a leading dot
// (".gitignore") or a final one ("nota.") gives no extension. Unlisted types become
// "application/octet-stream".
TEST_F(FilesTest, MetadataOfOneFile) {
    struct Case {
        std::string name;
        std::string ext, mime;
    } cases[] = {
        {"foto.JPG", "JPG", "image/jpeg"},   {".gitignore", "", "application/octet-stream"},
        {"arquivo.tar.gz", "gz", "application/octet-stream"}, {"nota.", "", "application/octet-stream"},
        {"clip.MoV", "MoV", "video/quicktime"}, {"a.webm", "webm", "video/webm"},
    };
    for (const auto& c : cases) {
        auto p = orvane::testing::write_file("meta/" + c.name, "abc");
        EXPECT_EQ(call("read_file_metadata", {{"path", p.string()}}), (Result{true, entry(p, 3, c.ext, c.mime)}))
            << c.name;
    }
    auto old = orvane::testing::write_file("meta/velha.png", "x");
    // One hundred seconds before 1970: a time earlier than the epoch is answered as null, not as a
    // negative number.
    struct timeval times[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimes(old.c_str(), times), 0);
    EXPECT_TRUE(json::parse(call("read_file_metadata", {{"path", old.string()}}).json)["modified"].is_null());
    EXPECT_EQ(call("read_file_metadata", {{"path", "/nao/existe.jpg"}}), failure("Arquivo não encontrado"));

    // A folder is named by its last component, however its path ends.
    auto folder = orvane::testing::make_dir("meta/Fotos 2024.v1");
    for (const std::string& p : {folder.string(), folder.string() + "/", folder.string() + "//", folder.string() + "/.",
                                 folder.string() + "/./"}) {
        auto got = json::parse(call("read_file_metadata", {{"path", p}}).json);
        EXPECT_EQ(got["name"], "Fotos 2024.v1") << p;
        EXPECT_EQ(got["extension"], "v1") << p;
        // Only the name is worked out from the cleaned path; the path itself comes back exactly as
        // it was given.
        EXPECT_EQ(got["path"], p);
    }
    // The root, a path ending in ".." and a lone "." have no last component to use as a name, so
    // the name is empty and the call still answers with a record.
    for (const std::string& p : {std::string("/"), folder.string() + "/..", std::string(".")})
        EXPECT_EQ(json::parse(call("read_file_metadata", {{"path", p}}).json)["name"], "") << p;
}

TEST_F(FilesTest, ListingWalksSubfoldersWhereTheyStand) {
    auto root = orvane::testing::make_dir("lista");
    orvane::testing::write_file("lista/a.jpg", "1");
    orvane::testing::write_file("lista/sub/b.mp4", "22");
    orvane::testing::write_file("lista/sub/fundo/c.txt", "333");
    fs::create_directories(root / "vazia");

    auto flat = call("list_files_in_folder", {{"path", root.string()}, {"recursive", false}});
    ASSERT_TRUE(flat.ok) << flat.json;
    // Neither "sub" nor "vazia" appears: folders are not entries, even when the listing does not
    // enter them. The comparison is textual, so field order and formatting count.
    EXPECT_EQ(flat.json, "[" + entry(root / "a.jpg", 1, "jpg", "image/jpeg") + "]");

    // The trailing slash must not be doubled in the results, which the full paths below would
    // show.
    auto deep = call("list_files_in_folder", {{"path", root.string() + "/"}, {"recursive", true}});
    ASSERT_TRUE(deep.ok) << deep.json;
    std::vector<std::string> paths;
    for (auto& e : json::parse(deep.json)) paths.push_back(e["path"]);
    // A file system gives no fixed order for directory entries, so the set of paths is compared
    // after sorting.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{root.string() + "/a.jpg", root.string() + "/sub/b.mp4",
                                               root.string() + "/sub/fundo/c.txt"}));
    // A subfolder's files follow one another, depth first.
    auto items = json::parse(deep.json);
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
        if (items[i]["name"] == "b.mp4") {
            EXPECT_EQ(items[i + 1]["name"], "c.txt");
        }

    // A path that exists but is a file gets the same answer as a missing folder, while an empty
    // folder is a success with "[]".
    EXPECT_EQ(call("list_files_in_folder", {{"path", (root / "a.jpg").string()}, {"recursive", true}}),
              failure("Diretório não encontrado"));
    EXPECT_EQ(call("list_files_in_folder", {{"path", "/nao/existe"}, {"recursive", true}}),
              failure("Diretório não encontrado"));
    EXPECT_EQ(call("list_files_in_folder", {{"path", (root / "vazia").string()}, {"recursive", true}}),
              (Result{true, "[]"}));
    // The number 1 is not taken as true: the argument must be a JSON boolean.
    EXPECT_FALSE(call("list_files_in_folder", {{"path", root.string()}, {"recursive", 1}}).ok);
}

// Shows that links to folders are followed, and that a loop is judged by the folders above the
// current one, not by all folders seen so far. A record of everything visited would also end the
// walk, but would list "y.jpg" once instead of twice.
TEST_F(FilesTest, ALinkLoopEnds) {
    auto root = orvane::testing::make_dir("laco");
    orvane::testing::write_file("laco/x.jpg", "1");
    orvane::testing::write_file("laco/dentro/y.jpg", "2");
    fs::create_directory_symlink(root, root / "dentro" / "volta");
    fs::create_directory_symlink(root / "dentro", root / "atalho");
    auto r = call("list_files_in_folder", {{"path", root.string()}, {"recursive", true}});
    ASSERT_TRUE(r.ok) << r.json;
    std::vector<std::string> names;
    for (auto& e : json::parse(r.json)) names.push_back(e["name"]);
    std::sort(names.begin(), names.end());
    // "atalho" reaches "dentro" a second time by another way (not a loop); "volta" is the loop.
    EXPECT_EQ(names, (std::vector<std::string>{"x.jpg", "y.jpg", "y.jpg"}));
}

TEST_F(FilesTest, UnreadableSubfolderFailsOnlyARecursiveListing) {
    auto root = orvane::testing::make_dir("fechada");
    orvane::testing::write_file("fechada/a.jpg", "1");
    orvane::testing::write_file("fechada/trancada/b.jpg", "1");
    fs::permissions(root / "trancada", fs::perms::none);
    // Permission bits do not stop root, so the reads have to run as an ordinary user for the
    // refusal to happen.
    orvane::testing::Unprivileged user;
    ASSERT_TRUE(user) << user.error();
    // One closed subfolder fails the whole recursive call; no partial list is returned. The flat
    // listing succeeds because it never has to open that folder.
    EXPECT_EQ(call("list_files_in_folder", {{"path", root.string()}, {"recursive", true}}),
              failure("Erro ao ler diretório: Permission denied (os error 13)"));
    EXPECT_TRUE(call("list_files_in_folder", {{"path", root.string()}, {"recursive", false}}).ok);
    // Opened again so that the folder can be read and emptied afterwards.
    fs::permissions(root / "trancada", fs::perms::owner_all);
}

// A chunk is limited by three things: the length asked for, the bytes left after the start, and a
// ceiling of 2 MiB. Starting at or past the end is a success with an empty array, so a caller can
// read until it gets "[]".
TEST_F(FilesTest, ChunksAreBoundedAndNeverAllocateWhatLengthAsks) {
    std::string jpeg = "\xFF\xD8\xFF\xE0";
    // The first three bytes, FF D8 FF, come back as the numbers 255, 216, 255; being above 127,
    // they would show a signed conversion as negative values.
    auto small = orvane::testing::write_file("chunk/a.jpg", jpeg.substr(0, 3));
    auto big = orvane::testing::write_file("chunk/big.bin", std::string(3 * 1024 * 1024 + 5, 'z'));
    auto chunk = [](const fs::path& p, std::uint64_t start, std::uint64_t length) {
        return call("read_file_chunk", {{"path", p.string()}, {"start", start}, {"length", length}});
    };
    EXPECT_EQ(chunk(small, 0, 3), (Result{true, "[255,216,255]"}));
    EXPECT_EQ(chunk(small, 0, 5), (Result{true, "[255,216,255]"}));
    EXPECT_EQ(chunk(small, 1, 1), (Result{true, "[216]"}));
    EXPECT_EQ(chunk(small, 0, 0), (Result{true, "[]"}));
    EXPECT_EQ(chunk(small, 3, 10), (Result{true, "[]"}));
    EXPECT_EQ(chunk(small, 1ull << 40, 10), (Result{true, "[]"}));
    EXPECT_EQ(chunk(small, 0, 1ull << 40), (Result{true, "[255,216,255]"})) << "no 1 TiB buffer";
    auto r = chunk(big, 0, 3 * 1024 * 1024);
    ASSERT_TRUE(r.ok);
    // 2097152 is 2 * 1024 * 1024: the request for 3 MiB is cut without an error, so a caller must
    // advance by the number of bytes received, not by the length it asked for.
    EXPECT_EQ(json::parse(r.json).size(), 2097152u);
    EXPECT_EQ(chunk(small.parent_path(), 0, 1), failure("Caminho não é um arquivo"));
    EXPECT_EQ(chunk("/nao/existe", 0, 1), failure("Arquivo não encontrado"));
    // Called without the helper, whose unsigned parameters could not carry -1.
    EXPECT_EQ(call("read_file_chunk", {{"path", small.string()}, {"start", -1}, {"length", 1}}),
              failure("invalid args `start` for command `read_file_chunk`: invalid value: integer `-1`, expected u64"));
}

TEST_F(FilesTest, RevealingAFile) {
    auto p = orvane::testing::write_file("mostrar/com espaço.jpg", "1");
    // The blank and the non-ASCII letter must reach the opener unchanged, as one path.
    EXPECT_EQ(call("open_file_location", {{"path", p.string()}}), (Result{true, "null"}));
    EXPECT_EQ(revealed(), (std::vector<std::string>{p.string()}));
    // This error is an object tagged "NotFound", unlike the plain texts of the commands above, and
    // the file manager is not asked.
    EXPECT_EQ(call("open_file_location", {{"path", "/nao/existe.jpg"}}),
              (Result{false, R"({"NotFound":"Arquivo não encontrado: /nao/existe.jpg"})"}));
    EXPECT_EQ(revealed().size(), 1u);
}

}  // namespace
}  // namespace orvane::system_test
