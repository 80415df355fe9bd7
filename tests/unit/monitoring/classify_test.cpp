/*
 * Checks how a path is accepted as a photo or video, or refused with a message. Names, extensions
 * and refusal statuses are tested on plain strings first; then real files, links and FIFOs in the
 * test sandbox show what the step that reads metadata adds. The blocking call and its coroutine
 * form are expected to give the same error texts. The last tests cover a file's folder relative to
 * the monitored root, with the warnings logged on the way, and the UTF-8 helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "actors/monitoring/classify.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/unprivileged.hpp"

namespace orvane::monitoring {
namespace {

// Case is ignored and the whole name has to fit a pattern: "thumbs.db.jpg" is not "thumbs.db", and
// "a.tmp.jpg" does not end in ".tmp". A leading "~" counts only as part of "~$", so "~a.jpg" stays
// an ordinary name, while a trailing "~" is enough for "b.jpg~".
TEST(Classify, SystemFileNames) {
    struct Case {
        const char* name;
        bool system;
    };
    const Case cases[] = {
        {"thumbs.db", true},      {"Thumbs.DB", true}, {"desktop.ini", true}, {".x.jpg", true},
        {"~$a.jpg", true},        {"b.jpg~", true},    {"c.tmp", true},       {"c.TMP", true},
        {".DS_Store", true},      {"IMG.JPG", false},  {"tmp", false},        {"a.tmp.jpg", false},
        {"thumbs.db.jpg", false}, {"~a.jpg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_system_file_name(c.name), c.system) << c.name;
}

// Works on the text alone; none of these paths has to exist. The expected messages show which
// check speaks first: "thumbs.db" is refused as a system file although ".db" would not pass
// either. "ends." has an extension, the empty one, whereas "README" has none.
TEST(Classify, NameRefusalsAndMediaTypes) {
    struct Case {
        const char* path;
        const char* error;  // nullptr: accepted
        const char* extension;
        const char* media;
    };
    const Case cases[] = {
        {"/r/IMG.JPG", nullptr, "jpg", "photo"},
        {"/r/a.jpeg", nullptr, "jpeg", "photo"},
        {"/r/clip.MOV", nullptr, "mov", "video"},
        {"/r/v.mp4", nullptr, "mp4", "video"},
        {"/r/FOTO.ÉJPG", "Extensão não suportada: .éjpg (arquivo: FOTO.ÉJPG)", nullptr, nullptr},
        {"/r/notes.txt", "Extensão não suportada: .txt (arquivo: notes.txt)", nullptr, nullptr},
        {"/r/ends.", "Extensão não suportada: . (arquivo: ends.)", nullptr, nullptr},
        {"/r/README", "Arquivo sem extensão: README", nullptr, nullptr},
        {"/r/thumbs.db", "Arquivo do sistema ignorado: thumbs.db", nullptr, nullptr},
        {"/r/.hidden.jpg", "Arquivo do sistema ignorado: .hidden.jpg", nullptr, nullptr},
        {"/r/bad\xff.jpg", "Nome de arquivo inválido: /r/bad\xff.jpg", nullptr, nullptr},
        {"/r/", "Nome de arquivo inválido: /r/", nullptr, nullptr},
        {"/r\xfe/a.jpg", "Diretório inválido: /r\xfe/a.jpg", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto got = classify_media_name(c.path);
        // The extension and media columns are null in the refused rows, so they may be compared
        // only on the accepted branch.
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.path;
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
            EXPECT_EQ(got->file_extension, c.extension);
            EXPECT_EQ(got->media_type, c.media);
            EXPECT_EQ(got->directory_path, "/r");
        }
    }
}

// The status is derived from the wording of the refusal message, its only input, so rewording a
// message in the classifier can change the status that comes out here.
TEST(Classify, RefusalStatusAndNotificationReason) {
    struct Case {
        const char* reason;
        const char* status;
    };
    const Case cases[] = {
        {"Arquivo do sistema ignorado: thumbs.db", "system_file"},
        {"Extensão não suportada: .pdf (arquivo: sistema.pdf)", "system_file"},
        {"Extensão não suportada: .ds_store (arquivo: x.DS_Store)", "system_file"},
        {"Extensão não suportada: .pdf (arquivo: oculto.pdf)", "hidden_file"},
        {"Extensão não suportada: .txt (arquivo: notes.txt)", "invalid_extension"},
        {"Arquivo sem extensão: README", "invalid_extension"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_status(c.reason), c.status) << c.reason;
    EXPECT_EQ(invalid_notification_reason("Extensão não suportada: .txt (arquivo: notes.txt)"),
              "Inválido: Extensão não suportada: .txt (arquivo: notes.txt)");
    EXPECT_EQ(cache_media_type("A.JPEG"), "photo");
    EXPECT_EQ(cache_media_type("a.mov"), "video");
}

TEST(Classify, ReadsTheRealFile) {
    // The ten digits are no JPEG data, so the image/jpeg expected below can only come from the
    // file name. The size of 10 is what has to be read from disk.
    auto photo = testing::write_file("fotos/IMG.JPG", "0123456789");
    auto info = classify_media_file_blocking(photo.string());
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->full_path, photo.string());
    EXPECT_EQ(info->directory_path, photo.parent_path().string());
    EXPECT_EQ(info->file_name, "IMG.JPG");
    EXPECT_EQ(info->file_mime, "image/jpeg");
    EXPECT_EQ(info->file_extension, "jpg");
    EXPECT_EQ(info->media_type, "photo");
    EXPECT_FALSE(info->checksum.has_value());
    EXPECT_EQ(info->file_size, 10u);

    auto missing = (testing::sandbox() / "fotos" / "gone.mp4").string();
    EXPECT_EQ(classify_media_file_blocking(missing).error(), "Arquivo não encontrado: " + missing);
}

// Whatever makes the existence test fail, the file counts as missing.
TEST(Classify, AFailedExistenceTestReadsAsNotFound) {
    namespace fs = std::filesystem;
    const auto dir = testing::make_dir("existence");
    testing::write_file("existence/plain.txt", "x");
    testing::write_file("existence/closed/inside.jpg", "abc");
    // The two links name each other, so resolving either one never ends and the system gives up
    // with ELOOP. Link targets without a folder are resolved from the folder that holds the link.
    ASSERT_EQ(::symlink("loop-b.jpg", (dir / "loop-a.jpg").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.jpg", (dir / "loop-b.jpg").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.jpg", (dir / "dangling.jpg").c_str()), 0);
    // Closed only after inside.jpg was written, since an ordinary user can reach nothing in a
    // folder without search permission.
    fs::permissions(dir / "closed", fs::perms::none);
    const std::vector<fs::path> paths{
        dir / "gone.mp4",                        // ENOENT
        dir / "plain.txt" / "a.jpg",             // ENOTDIR
        dir / "loop-a.jpg",                      // ELOOP
        dir / "dangling.jpg",                    // a link to nothing
        dir / (std::string(300, 'n') + ".jpg"),  // ENAMETOOLONG
        dir / "closed" / "inside.jpg",           // EACCES on the folder above
    };
    rt::Runtime runtime(1, 1);
    {
        // Permission bits do not stop root, so under root the closed folder would be entered and
        // its row would find an existing photo. The inner block limits the reduced rights to the
        // loop.
        testing::Unprivileged user;
        ASSERT_TRUE(user) << user.error();
        for (const auto& p : paths) {
            // The errno does not appear in the message: the six rows share one text, and the async
            // call has to repeat it word for word.
            const std::string expected = "Arquivo não encontrado: " + p.string();
            auto got = classify_media_file_blocking(p.string());
            ASSERT_FALSE(got.has_value()) << p;
            EXPECT_EQ(got.error(), expected);
            auto async = rt::block_on(runtime.executor(), classify_media_file(p.string()));
            ASSERT_FALSE(async.has_value()) << p;
            EXPECT_EQ(async.error(), expected);
        }
    }
    fs::permissions(dir / "closed", fs::perms::owner_all);
}

TEST(Classify, OnlyRegularFilesAreMedia) {
    // A FIFO with a photo name would block whoever opens it; a folder is no file either.
    auto dir = testing::make_dir("special");
    auto fifo = (dir / "x.jpg").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto folder = dir / "album.jpg";
    std::filesystem::create_directory(folder);
    // Both names end in .jpg and pass the name check, so the refusal has to come from the file
    // type.
    for (const auto& p : {fifo, folder.string()}) {
        auto got = classify_media_file_blocking(p);
        ASSERT_FALSE(got.has_value()) << p;
        EXPECT_EQ(got.error(), "Erro ao ler metadados de " + p + ": não é um arquivo regular");
    }
}

// The caller's lstat stands for the file only when it is a regular file's: a link's is no
// answer about what the link points to.
TEST(Classify, AKnownLstatIsTakenOnlyForARegularFile) {
    auto photo = testing::write_file("known/IMG.jpg", "0123456789");
    auto link = (photo.parent_path() / "link.jpg").string();
    ASSERT_EQ(::symlink(photo.c_str(), link.c_str()), 0);
    for (const auto& p : {photo.string(), link}) {
        // lstat describes the link itself, whose st_size is the length of its target path. That is
        // more than 10, as "known/IMG.jpg" alone has 13 characters, so a size of 10 for the link
        // shows that its target was read instead.
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        auto known = classify_media_file_blocking(p, &st);
        ASSERT_TRUE(known.has_value()) << p << ": " << known.error();
        EXPECT_EQ(known->file_size, 10u) << p;
        auto read = classify_media_file_blocking(p);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->file_size, known->file_size) << p;
    }
}

TEST(Classify, AsyncClassificationMatches) {
    rt::Runtime runtime(1, 1);
    auto photo = testing::write_file("a/clip.mov", "abc");
    auto info = rt::block_on(runtime.executor(), classify_media_file(photo.string()));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->file_mime, "video/quicktime");
    EXPECT_EQ(info->file_size, 3u);
    // The folder does not exist either, yet the error speaks of the extension: the name is checked
    // before the disk is asked.
    auto refused = rt::block_on(runtime.executor(), classify_media_file("/nowhere/README"));
    EXPECT_EQ(refused.error(), "Arquivo sem extensão: README");
}

// The folder is the path without the root and without the file name, joined with forward slashes.
// A trailing slash on the root changes nothing, and spaces around a folder name are dropped, so "
// 2024 " becomes "2024".
TEST(RelativeFolder, Table) {
    struct Case {
        const char* path;
        const char* root;
        // Empty both for a file directly in the root and for one outside it; the number of
        // warnings tells the two apart, 0 against 2.
        std::optional<std::string> folder;
        int warnings;
    };
    const Case cases[] = {
        {"/data/fotos/a.jpg", "/data/fotos", std::nullopt, 0},
        {"/data/fotos/a/b/c.jpg", "/data/fotos", "a/b", 0},
        {"/data/fotos/a/b/c.jpg", "/data/fotos/", "a/b", 0},
        {"/data/fotos/2024/Jan/a.jpg", "/data/fotos", "2024/Jan", 0},
        {"/data/fotos/ 2024 /a.jpg", "/data/fotos", "2024", 0},
        // Text form: a Windows-style path below a Windows-style root.
        {"C:\\fotos\\2024\\Jan\\a.jpg", "C:\\fotos", "2024/Jan", 1},
        // A neighbour folder whose name merely starts with the root's name is outside.
        {"/data/fotos-old/x/a.jpg", "/data/fotos", std::nullopt, 2},
        {"/data/fotosx.jpg", "/data/fotos", std::nullopt, 2},
        {"/elsewhere/a.jpg", "/data/fotos", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        // A capture per row keeps one row's warnings out of the next row's count.
        testing::LogCapture logs;
        EXPECT_EQ(relative_folder_of(c.path, c.root), c.folder) << c.path << " in " << c.root;
        int warnings = 0;
        for (const auto& e : logs.events())
            if (e.level == log::Level::Warn) ++warnings;
        EXPECT_EQ(warnings, c.warnings) << c.path;
    }
    testing::LogCapture logs;
    relative_folder_of("/elsewhere/a.jpg", "/data/fotos");
    ASSERT_EQ(logs.with_message("[WatcherHelpers] strip_prefix falhou - path pode estar fora do "
                                "root de monitoramento")
                  .size(),
              1u);
    auto outside = logs.with_message("[WatcherHelpers] Arquivo está fora do root de monitoramento");
    ASSERT_EQ(outside.size(), 1u);
    EXPECT_EQ(log::value_text(outside[0].field("file_path")->value), "/elsewhere/a.jpg");
    EXPECT_EQ(log::value_text(outside[0].field("monitoring_root")->value), "/data/fotos");
}

TEST(Utf8, ValidityAndLossyForm) {
    EXPECT_TRUE(is_valid_utf8("Férias 2024 📷"));
    EXPECT_FALSE(is_valid_utf8("a\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));      // cut short
    // The literal is split because a hex escape takes as many hex digits as follow: "\xffb" in one
    // piece would be a single escape, not a byte and a letter. The bad byte turns into U+FFFD, the
    // three bytes EF BF BD, and the letters beside it stay.
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
}  // namespace orvane::monitoring
