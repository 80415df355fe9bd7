// The application context: identity and window, the policy header, the permission set and the
// embedded front end as this build made it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <regex>
#include <set>

#include "context/app_context.hpp"
#include "context/csp.hpp"
#include "endpoints.hpp"
#include "policy_sources.hpp"

namespace orvane::context {
namespace {

// Checks the values the program is put together from, by calling the functions that build them and
// comparing the results with literals written here. The policy tests follow one text from
// content_security_policy through policy_header to sources_of, which cuts a directive back into a
// list that is compared in order. The embedded-file tests read the table that embedded_files
// returns, with sha256_source recomputing the script hashes through OpenSSL, and one of them
// builds a broken table of its own. The permission tests build the set afresh and put commands to
// check_plugin_command; the grants it returns then go to path_in_scope and url_in_scope.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    // SHA-256 gives 32 bytes, which become 44 base64 characters and a closing NUL, so 45 of these
    // 64 bytes are used. A 64-byte digest would need 89 and overrun the buffer, so a change of
    // hash needs a larger one.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    // EVP_EncodeBlock returns the length without the NUL. The single quotes are part of the
    // policy's syntax: a hash source without them is not recognised.
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

using orvane::testing::sources_of;

TEST(AppContext, CarriesTheIdentityAndTheOneMainWindow) {
    auto ctx = build_app_context();
    EXPECT_EQ(ctx.product_name, "Orvane Uploader");
    EXPECT_EQ(ctx.version_text, "2.6.2");
    EXPECT_EQ(ctx.version.major, 2u);
    EXPECT_EQ(ctx.version.minor, 6u);
    EXPECT_EQ(ctx.version.patch, 2u);
    EXPECT_EQ(ctx.identifier, "com.orvane.desktop-uploader");
    EXPECT_EQ(ctx.package_name, "app");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto* w = ctx.window("main");
    // Lookup is by label and gives null for an unknown one, as the check for "other" shows, so the
    // pointer is asserted before the lines that read through it.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "Orvane Uploader");
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(1400, 900));
    EXPECT_EQ(std::make_pair(w->min_width, w->min_height), std::make_pair(800, 600));
    // All five flags must be set here, and none of the four in the next check. A failure prints
    // the whole expression and not the flag that differs.
    EXPECT_TRUE(w->center && w->resizable && w->visible && w->closable && w->accept_file_drops);
    EXPECT_FALSE(w->zoom_shortcuts || w->fullscreen || w->maximized || w->https_origin);
    EXPECT_EQ(ctx.window("other"), nullptr);
    // Four bytes for a pixel: 4096 bytes are 1024 pixels. The size of the buffer is checked
    // separately, so dimensions and pixel data cannot drift apart.
    EXPECT_EQ(ctx.window_icon.width * ctx.window_icon.height * 4, 4096);
    EXPECT_EQ(ctx.window_icon.rgba.size(), 4096u);
    ASSERT_NE(ctx.files, nullptr);
}

TEST(Policy, HoldsSixDirectivesAndOnlyValidHostSources) {
    auto policy = content_security_policy("");
    // The start pins default-src and connect-src, the end pins script-src, style-src, img-src and
    // font-src. Directive order and spacing are thus fixed, and only the host list of connect-src
    // is left for the checks below.
    EXPECT_TRUE(policy.starts_with("default-src 'self'; connect-src 'self' ")) << policy;
    EXPECT_TRUE(policy.ends_with("script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                                 "img-src 'self' data: https:; font-src 'self' data:;"))
        << policy;
    auto connect = sources_of(policy, "connect-src");
    std::vector<std::string> expected{"'self'", std::string(kProductionApiHost), std::string(kStagingApiHost),
                                      std::string(kStorageBucketHost)};
    // The comparison is between vectors, so order counts: the page itself, production, staging,
    // the bucket, then the regional hosts as their function lists them.
    for (std::string_view regional : storage_regional_hosts()) expected.emplace_back(regional);
    // A build without a web-service address admits no loopback port.
    EXPECT_EQ(connect, expected);
    // The production host is that of the one production address, host only.
    EXPECT_EQ(kProductionApiHost, origin_of(orvane::endpoints::kProductionApiUrl));
    // The expected list takes its regional hosts from storage_regional_hosts itself, so it would
    // not notice an entry missing there. This literal does, for one region.
    EXPECT_TRUE(std::find(connect.begin(), connect.end(), "https://*.s3.sa-east-1.amazonaws.com") != connect.end());
    // A host source has at most one wildcard, and only as its leftmost label.
    std::regex host_source(R"(^[a-z][a-z0-9+.-]*://(\*\.)?[a-z0-9.-]+(:(\d+|\*))?$)");
    for (const auto& s : connect)
        if (s != "'self'") {
            EXPECT_TRUE(std::regex_match(s, host_source)) << s;
        }

    // The web-service address of the build, reduced to its origin.
    EXPECT_EQ(sources_of(content_security_policy("http://10.0.0.5:8080/api/v1"), "connect-src").back(),
              "http://10.0.0.5:8080");
    // Exactly one source more than the plain list: the path /api/v1 is cut off and the port 8080
    // stays.
    EXPECT_EQ(sources_of(content_security_policy("http://10.0.0.5:8080/api/v1"), "connect-src").size(),
              expected.size() + 1);
    // The origin of the production address is already in the list, so it is not added a second
    // time. Text that is not an address adds nothing either, and in both cases the list stays
    // equal to the expected one.
    EXPECT_EQ(sources_of(content_security_policy(orvane::endpoints::kProductionApiUrl), "connect-src"), expected);
    EXPECT_EQ(sources_of(content_security_policy("not an address"), "connect-src"), expected);
}

TEST(Policy, AnyPortKeepsSchemeAndHost) {
    EXPECT_EQ(any_port_of("http://127.0.0.1:5555"), "http://127.0.0.1:*");
    EXPECT_EQ(any_port_of("http://localhost"), "http://localhost:*");
    EXPECT_EQ(any_port_of("http://[::1]:8080"), "http://[::1]:*");
    EXPECT_EQ(any_port_of(""), "");
}

TEST(Policy, HeaderAddsTheScriptHashesAndSelfOnce) {
    auto policy = content_security_policy("");
    std::vector<std::string> hashes{"'sha256-a'", "'sha256-b'"};
    // 'self' is passed on purpose although connect-src already has it: the count further down must
    // stay at 1.
    std::vector<std::string> extra{"http://127.0.0.1:5555", "'self'"};
    auto header = policy_header(policy, hashes, extra);
    // Hashes go behind the sources already there. Browsers that know hash sources ignore
    // 'unsafe-inline' in a list that holds one, so from here on inline scripts are judged by their
    // hash.
    EXPECT_EQ(sources_of(header, "script-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'", "'sha256-a'", "'sha256-b'"}));
    // style-src must receive no hash, because a hash there would switch off 'unsafe-inline' for
    // styles as well.
    EXPECT_EQ(sources_of(header, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    auto connect = sources_of(header, "connect-src");
    EXPECT_EQ(connect.back(), "http://127.0.0.1:5555");
    EXPECT_EQ(std::count(connect.begin(), connect.end(), "'self'"), 1);
    // Images: the extra sources join img-src, once each.
    std::vector<std::string> img{"http://127.0.0.1:*", "https:"};
    // "https:" is already in img-src and keeps its place, while the loopback source is new and
    // goes last, although it comes first in the extra list.
    EXPECT_EQ(sources_of(policy_header(policy, hashes, extra, img), "img-src"),
              (std::vector<std::string>{"'self'", "data:", "https:", "http://127.0.0.1:*"}));
    // A policy without script-src gets one with 'self'.
    EXPECT_EQ(policy_header("default-src 'none';", hashes), "default-src 'none'; script-src 'self' 'sha256-a' 'sha256-b';");
}

TEST(EmbeddedFiles, EveryScriptHashIsTheDigestOfItsServedBytes) {
    const auto& table = embedded_files();
    std::vector<std::pair<std::string, std::string>> scripts;  // lower-case key, source
    for (const auto& f : table.files()) {
        auto body = table.get_file(f.key);
        ASSERT_TRUE(body) << f.key;
        // The size recorded in the table is that of the decoded body, not of the stored bytes.
        EXPECT_EQ(body->size(), f.size) << f.key;
        std::string key(f.key);
        if (key.ends_with(".js") || key.ends_with(".mjs")) {
            std::string lower = key;
            // The hash list follows the lower-case order of the keys. Sorting the keys as they
            // stand would put upper-case letters before lower-case ones and pair hashes with the
            // wrong scripts.
            for (auto& c : lower) c = static_cast<char>(std::tolower(c));
            scripts.emplace_back(lower, sha256_source(*body));
        }
    }
    std::sort(scripts.begin(), scripts.end());
    ASSERT_FALSE(scripts.empty());
    auto hashes = table.script_hashes();
    // An assertion, not an expectation: the loop indexes both lists with the same number and would
    // run past the shorter one.
    ASSERT_EQ(hashes.size(), scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        EXPECT_EQ(hashes[i], scripts[i].second) << scripts[i].first;
        // Eight characters for the opening quote and "sha256-", 44 of base64 and the closing quote
        // make 53.
        EXPECT_EQ(hashes[i].size(), 53u);
    }
    // "/index.html" has no inline script: only the global list.
    EXPECT_EQ(table.script_hashes_for("/index.html").size(), hashes.size());
}

TEST(EmbeddedFiles, TheBuildCarriesItsMapsLogoAndPreloadedLibraries) {
    const auto& table = embedded_files();
    auto index = table.get_file("/index.html");
    ASSERT_TRUE(index);
    // GTEST_SKIP returns from the test, so the checks below run only against a real front end.
    if (index->find("index-placeholder") != std::string::npos) GTEST_SKIP() << "the placeholder page is embedded";

    // Three libraries preloaded beside the entry: the UI library with its router, the query
    // cache and the shell's page-side interface.
    for (const char* family : {"react-vendor-", "query-vendor-", "shell-"}) {
        // The part between the family name and ".js" may change from build to build, so any text
        // is accepted there. It cannot contain a quote, which keeps the match inside one href.
        std::regex link(std::string(R"(<link rel="modulepreload" crossorigin href="/assets/)") + family + R"([^"]+\.js">)");
        EXPECT_TRUE(std::regex_search(*index, link)) << family;
    }

    // Every script names its map, and the map is there with the text of its sources.
    std::size_t scripts = 0;
    for (const auto& f : table.files()) {
        std::string key(f.key);
        if (!key.starts_with("/assets/") || !key.ends_with(".js")) continue;
        ++scripts;
        auto body = table.get_file(key);
        ASSERT_TRUE(body) << key;
        // The script refers to its map by bare file name, while the table is asked with the full
        // key: "/assets/x.js" must name "x.js.map" and have "/assets/x.js.map" beside it.
        const std::string name = key.substr(key.rfind('/') + 1);
        EXPECT_NE(body->rfind("//# sourceMappingURL=" + name + ".map"), std::string::npos) << key;
        auto map = table.get_file(key + ".map");
        ASSERT_TRUE(map) << key;
        EXPECT_NE(map->find(R"("version":3)"), std::string::npos) << key;
        EXPECT_NE(map->find(R"("sourcesContent":[)"), std::string::npos) << key;
    }
    // Keeps the loop from passing on an empty table: the three preloaded libraries and the entry
    // already make four.
    EXPECT_GT(scripts, 3u);

    // The logo: a 1024 x 1024 PNG, 8-bit RGBA.
    auto logo = table.get_file("/logo-orvane.png");
    ASSERT_TRUE(logo);
    ASSERT_GT(logo->size(), 26u);
    EXPECT_EQ(logo->substr(1, 3), "PNG");
    // Reads a big-endian number. The step through uint8_t matters where char is signed, since a
    // byte of 0x80 or more would otherwise be widened with its sign. The bytes 0, 0, 4, 0 give 4
    // << 8, which is 1024.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t((*logo)[at])) << 24) | (std::uint32_t(std::uint8_t((*logo)[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t((*logo)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*logo)[at + 3]));
    };
    // Behind the 8-byte signature and the 8 bytes of chunk length and type, the PNG header holds
    // width at 16, height at 20, bit depth at 24 and colour type at 25, where 6 is RGB with alpha.
    // The length check above covers these offsets.
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 1024u);
    EXPECT_EQ(int((*logo)[24]), 8);
    EXPECT_EQ(int((*logo)[25]), 6);
}

TEST(EmbeddedFiles, ResolvesPathsWithTheirFallbacks) {
    const auto& table = embedded_files();
    auto index = table.get_file("/index.html");
    ASSERT_TRUE(index);
    std::smatch m;
    // The entry's name is read from the page instead of being written here. The match refers into
    // the text of the page, so index has to outlive it.
    ASSERT_TRUE(std::regex_search(*index, m, std::regex(R"(<script type="module"[^>]*src="(/assets/[^"]+\.js)\")")));
    std::string entry = m[1];

    struct Case {
        std::string path;
        std::string key;
    };
    // Paths without a file of their own get the index page, so a route of the front end survives a
    // reload. That holds for an unknown script too, while the real entry is served as itself.
    const Case cases[] = {
        {"", "/index.html"},          {"/", "/index.html"},          {"/albums", "/index.html"},
        {"/monitorings", "/index.html"}, {"/assets/unknown.js", "/index.html"}, {"/Index.html", "/index.html"},
        {"/index", "/index.html"},    {entry, entry},
    };
    for (const auto& c : cases) {
        auto served = table.resolve(c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
    }
    // find compares keys exactly, case included, and get_file has no fallback. Only resolve turns
    // a miss into the index page.
    EXPECT_EQ(table.find("/Index.html"), nullptr);
    EXPECT_FALSE(table.get_file("/nothing"));
}

TEST(EmbeddedFiles, UndecodableContentCountsAsMissing) {
    // An array cannot have zero elements, so this one has a dummy and the span over it is given
    // length 0.
    static const std::string_view kNoHashes[] = {""};
    static const EmbeddedFile kFiles[] = {
        {"/albums.html", "not brotli", 10, {}},
    };
    // "/index.html" is not in this table at all, so nothing resolves.
    EmbeddedFileTable broken({kFiles, std::span<const std::string_view>(kNoHashes, 0), ""});
    EXPECT_FALSE(broken.get_file("/albums.html"));
    EXPECT_FALSE(broken.resolve("/albums"));
}

TEST(Permissions, GrantsThePluginKeysOfTheMainWindowOnly) {
    auto set = build_permission_set();
    EXPECT_EQ(set.allowed.size(), 131u);
    EXPECT_TRUE(set.denied.empty());
    EXPECT_FALSE(set.app_commands_checked);
    std::map<std::string, int> per_plugin;
    for (const auto& [key, grants] : set.allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // The plug-in's name lies between the 7 characters of "plugin:" and the bar: in
        // "plugin:dialog|ask" the bar is at 13, which leaves 6 characters, "dialog".
        ++per_plugin[key.substr(7, key.find('|') - 7)];
        ASSERT_FALSE(grants.empty());
        ASSERT_LE(grants.size(), 2u);
        for (const auto& g : grants) EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"});
    }
    // These counts add up to the 131 checked above. A command granted or withdrawn on purpose
    // changes both numbers.
    const std::map<std::string, int> expected{{"app", 7},   {"dialog", 6}, {"event", 4},   {"fs", 16},
                                              {"image", 5}, {"menu", 22},  {"notification", 16}, {"opener", 4},
                                              {"path", 8},  {"resources", 1}, {"shell", 1}, {"tray", 11},
                                              {"webview", 4}, {"window", 26}};
    EXPECT_EQ(per_plugin, expected);

    Caller main{"main", true};
    struct Case {
        std::string key;
        Caller caller;
        bool allowed;
    };
    // A call passes when its key is granted, its window is "main" and the caller's flag is true.
    // The rows break one condition at a time: "set_title" has no grant, "other" has the wrong
    // label, and the false flag refuses even the main window.
    const Case cases[] = {
        {"plugin:dialog|ask", main, true},
        {"plugin:dialog|browse", main, true},
        {"plugin:dialog|browse", {"other", true}, false},
        {"plugin:opener|open_path", main, true},
        {"plugin:opener|dashboard_address", main, true},
        {"plugin:opener|dashboard_address", {"other", true}, false},
        {"plugin:event|listen", main, true},
        {"plugin:window|title", main, true},
        {"plugin:window|set_title", main, false},
        {"plugin:fs|write_text_file", main, false},
        {"plugin:fs|truncate", main, false},
        {"plugin:dialog|ask", {"other", true}, false},
        {"plugin:dialog|ask", {"main", false}, false},
        {"plugin:nothing|at_all", main, false},
    };
    for (const auto& c : cases) {
        auto r = check_plugin_command(set, c.key, c.caller);
        EXPECT_EQ(r.has_value(), c.allowed) << c.key << " from " << c.caller.window_label;
        if (!r) {
            // The answer is the same whichever condition failed, so the caller does not learn the
            // reason.
            EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
        }
    }
}

TEST(Permissions, ScopesDecideWhichPathsAndAddressesACommandReaches) {
    auto set = build_permission_set();
    Caller main{"main", true};
    ScopeFolders folders{"/home/u/.config/com.orvane.desktop-uploader", "/home/u/.local/share/com.orvane.desktop-uploader"};
    // The result is dereferenced unchecked, so this may be used only with commands granted to the
    // main window; a refused one holds no scopes.
    auto scopes = [&](const char* key) { return *check_plugin_command(set, key, main); };
    struct Case {
        const char* key;
        const char* path;
        bool allowed;
    };
    // A folder's scope covers what lies below it at any depth, but not the folder itself. The name
    // must end at a separator: a sibling folder that merely starts with the same characters is
    // outside. A command with no scope, such as read_text_file, reaches no path at all.
    const Case cases[] = {
        {"plugin:fs|read_file", "/etc/hostname", true},
        {"plugin:fs|write_file", "/home/u/.local/share/com.orvane.desktop-uploader/a.txt", true},
        {"plugin:fs|write_file", "/home/u/.config/com.orvane.desktop-uploader/x/y/z.txt", true},
        {"plugin:fs|write_file", "/home/u/.local/share/com.orvane.desktop-uploader", false},
        {"plugin:fs|write_file", "/home/u/notes.txt", false},
        {"plugin:fs|write_file", "/home/u/.local/share/com.orvane.desktop-uploader-evil/a", false},
        {"plugin:fs|read_text_file", "/etc/hostname", false},
        {"plugin:fs|remove", "/home/u/.config/com.orvane.desktop-uploader/old.log", true},
        {"plugin:fs|remove", "/tmp/x", false},
        {"plugin:opener|open_path", "/anything/at/all", true},
    };
    for (const auto& c : cases) EXPECT_EQ(path_in_scope(scopes(c.key), c.path, folders), c.allowed) << c.key << " " << c.path;

    // Addresses are decided by their scheme: http, https, mailto and tel pass, and the five others
    // tried below do not.
    auto url = scopes("plugin:opener|open_url");
    for (auto ok : {"https://orvane.com/x", "http://a.b/c?d", "mailto:a@b.c", "tel:+5511999"})
        EXPECT_TRUE(url_in_scope(url, ok)) << ok;
    for (auto no : {"javascript:alert(1)", "file:///etc/passwd", "ftp://x", "data:text/html,x", "smb://host/share"})
        EXPECT_FALSE(url_in_scope(url, no)) << no;
}

TEST(Permissions, GlobMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool crosses;
        bool match;
    };
    // The third value says whether a wildcard may match "/". With false, "a*c" stops at the slash
    // of "a/c"; with true it matches. The pattern must cover the whole text, so "main" does not
    // match "main2".
    const Case cases[] = {
        {"*", "abc", false, true},      {"a*c", "abbbc", false, true}, {"a*c", "a/c", false, false},
        {"a*c", "a/c", true, true},     {"a?c", "abc", false, true},   {"a?c", "a/c", false, false},
        {"main", "main", false, true},  {"main", "main2", false, false}, {"https://*", "https://x/y", true, true},
        {"*.js", "x.css", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text, c.crosses), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace orvane::context
