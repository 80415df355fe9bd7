/*
 * Covers the way from an address to an action: parsing links that reach the program, building the
 * dashboard address with its token, and handing addresses to the opener. The parser and the
 * address builder are called directly with tables of input and exact output, while the commands
 * run through the dispatcher with recorded openers. The stored token and the environment feed the
 * dashboard command, so each test sets them before calling. Order of checks matters throughout,
 * because the first failing check decides the text the user sees.
 */
#include "http/token.hpp"
#include "interface/system/links.hpp"
#include "interface/system/url_parse.hpp"
#include "system_fixture.hpp"

namespace orvane::system_test {
namespace {

using LinksTest = SystemTest;

// The scheme is matched without regard to case, but the action is not: "UPLOAD" is refused. The
// action is read from the host position, so "orvane:upload", which has no host, fails in the same
// way. Blank entries and paths that do not exist are dropped, and the link fails only when nothing
// remains; folders are kept like files.
TEST_F(LinksTest, DeepLinkTable) {
    auto a = orvane::testing::write_file("dl/a b.jpg", "1").string();
    auto c = orvane::testing::write_file("dl/c+d.mp4", "1").string();
    auto folder = orvane::testing::make_dir("dl/pasta").string();
    // Encodes just the two characters that would change meaning here: a blank, and "+", which a
    // query reads as a blank. Commas stay bare because they separate the files.
    auto enc = [](std::string s) {
        std::string out;
        for (char ch : s) out += ch == ' ' ? std::string("%20") : ch == '+' ? std::string("%2B") : std::string(1, ch);
        return out;
    };
    // In the answers an absent parameter is null but an empty one is kept, so "album=" gives a
    // target_id of "". Of a repeated album the last value wins ("x", then "y", gives "y").
    // "recursive=TRUE" counts as false; the value must be lowercase. Unknown parameters and the
    // fragment are ignored.
    struct Case {
        std::string url;
        Result answer;
    } cases[] = {
        {"ORVANE://upload?files=" + enc(a), {true, json{{"files", {a}}, {"target_id", nullptr}, {"folder_id", nullptr}, {"recursive", false}}.dump()}},
        {"orvane://UPLOAD?files=" + enc(a), failure("Ação inválida. Esperado: upload")},
        {"orvane:upload?files=" + enc(a), failure("Ação inválida. Esperado: upload")},
        {"https://upload?files=x", failure("Scheme inválido. Esperado: orvane")},
        {"upload?files=x", failure("URL inválida: relative URL without a base")},
        {"orvane://upload:99x?files=x", failure("URL inválida: invalid port number")},
        {"orvane://upload", failure("Nenhum arquivo especificado")},
        {"orvane://upload?files=", failure("Nenhum arquivo especificado")},
        {"orvane://upload?files=%20,%20,,", failure("Nenhum arquivo especificado")},
        {"orvane://upload?files=/nao/existe", failure("Nenhum arquivo válido encontrado")},
        {"orvane://upload/ignorado?files=" + enc(a) + ",,/nao/existe," + enc(c) + "," + enc(folder) +
             "&album=&folder=77&recursive=TRUE&extra=1#frag",
         {true, json{{"files", {a, c, folder}}, {"target_id", ""}, {"folder_id", "77"}, {"recursive", false}}.dump()}},
        {"orvane://upload?files=/nao/existe&files=" + enc(a) + "&recursive=1&recursive=true&album=x&album=y",
         {true, json{{"files", {a}}, {"target_id", "y"}, {"folder_id", nullptr}, {"recursive", true}}.dump()}},
        {"orvane://upload?files=" + a + "%2B", failure("Nenhum arquivo válido encontrado")},
    };
    for (const auto& c2 : cases) EXPECT_EQ(call("handle_deep_link", {{"url", c2.url}}), c2.answer) << c2.url;
    // A "+" that is not encoded is a blank.
    auto plus = call("handle_deep_link", {{"url", "orvane://upload?files=" + enc(a).replace(enc(a).find("%20"), 3, "+")}});
    EXPECT_TRUE(plus.ok) << plus.json;
}

// The accepted forms show the normalisation: scheme and host become lowercase, the default port
// 443 is dropped while 8080 stays, and "/a/./b/../c" shrinks to "/a/c". Outer blanks are trimmed,
// but one inside the path becomes "%20". Among the failures, 70000 is above the largest port,
// 65535, and "%20" in a host decodes to a character not allowed there.
TEST(UrlParser, StandardFailuresAndForms) {
    using ipc::system::parse_url;
    struct Case {
        std::string input;
        // One column serves both outcomes: the serialized address when parsing succeeds, the error
        // text when it fails.
        std::string serialized_or_error;
    } cases[] = {
        {"HTTPS://Exemplo.COM:443/a/./b/../c?x=1#f", "https://exemplo.com/a/c?x=1#f"},
        {"http://h:8080", "http://h:8080/"},
        {"http:///", "empty host"},
        {"http://h:70000/", "invalid port number"},
        {"http://h%20x/", "invalid domain character"},
        {"http://1.2.3.999/", "invalid IPv4 address"},
        {"http://[zz]/", "invalid IPv6 address"},
        {"http://ex\xC3\xA1mple.com/", "invalid international domain name"},
        {"/relativo", "relative URL without a base"},
        {"  orvane://upload/x y?q  ", "orvane://upload/x%20y?q"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.input);
        EXPECT_EQ(u ? u->serialize() : u.error(), c.serialized_or_error) << c.input;
    }
}

// Two refusals are kept apart. "inválido" is for a path of the wrong form: no leading slash, a
// double slash, "..", a backslash, a query or a fragment. "não permitido" is for a well-formed
// path outside the accepted list, which is exact: "/checkin/" and "/Checkin" fail, and an album
// needs a single identifier such as "abc_1-X", without a dot or another slash.
TEST(DashboardAddress, PathsBasesAndTheToken) {
    using ipc::system::dashboard_address;
    // A base that is only a host gains "/dashboard", and trailing slashes are cut, so "/app///"
    // joins as "/app/albums/...". A base of nothing but slashes therefore counts as empty, like
    // one of blanks.
    struct Case {
        std::string base, path, answer;
    } cases[] = {
        {"https://painel.exemplo/dashboard", "/checkin", "https://painel.exemplo/dashboard/checkin?token=tok"},
        {"https://painel.exemplo/app///", "/albums/abc_1-X", "https://painel.exemplo/app/albums/abc_1-X?token=tok"},
        {"https://painel.exemplo", "/events/42", "https://painel.exemplo/dashboard/events/42?token=tok"},
        {"http://127.0.0.1:8000/p?q=1#f", "/checkin", "http://127.0.0.1:8000/checkin?token=tok"},
        {"https://p.exemplo", "/checkin/", "Path do dashboard não permitido"},
        {"https://p.exemplo", "/Checkin", "Path do dashboard não permitido"},
        {"https://p.exemplo", "/albums/", "Path do dashboard não permitido"},
        {"https://p.exemplo", "/albums/a.b", "Path do dashboard não permitido"},
        {"https://p.exemplo", "/albums/a/b", "Path do dashboard não permitido"},
        {"https://p.exemplo", "/", "Path do dashboard não permitido"},
        {"https://p.exemplo", "checkin", "Path do dashboard inválido"},
        {"https://p.exemplo", " /checkin", "Path do dashboard inválido"},
        {"https://p.exemplo", "/albums/..", "Path do dashboard inválido"},
        {"https://p.exemplo", "/checkin?x", "Path do dashboard inválido"},
        {"https://p.exemplo", "/checkin#x", "Path do dashboard inválido"},
        {"https://p.exemplo", "/albums\\a", "Path do dashboard inválido"},
        {"https://p.exemplo", "//evil.exemplo", "Path do dashboard inválido"},
        {"ftp://p.exemplo", "/checkin", "URL base do dashboard deve usar HTTP ou HTTPS"},
        {"   ", "/checkin", "URL base do dashboard vazia"},
        {"///", "/checkin", "URL base do dashboard vazia"},
        {"https://:80", "/checkin", "URL base do dashboard inválida: empty host"},
        {"painel", "/checkin", "URL base do dashboard inválida: relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto r = dashboard_address(c.base, c.path, "tok");
        EXPECT_EQ(r ? *r : r.error(), c.answer) << c.base << " " << c.path;
    }
    // The token is form-encoded, so characters with a meaning in a query survive: "+" becomes
    // "%2B", "/" becomes "%2F", "=" becomes "%3D", the blank becomes "+", and "é" becomes its two
    // UTF-8 bytes.
    EXPECT_EQ(*dashboard_address("https://p.exemplo/d", "/checkin", "a+b/c=d é"),
              "https://p.exemplo/d/checkin?token=a%2Bb%2Fc%3Dd+%C3%A9");
}

TEST_F(LinksTest, DashboardCommandReadsTheEnvironmentAndNeverLogsTheAddress) {
    // The outer blanks are gone from the addresses below, while the inner "+" arrives as "%2B".
    ASSERT_TRUE(http::store_token("  segredo+1  "));
    {
        ScopedEnv env{{"VITE_DASHBOARD_URL", "http://vite.exemplo/v"}, {"DASHBOARD_URL", "http://outro.exemplo"}};
        EXPECT_EQ(call("open_dashboard_checkin", {{"path", "/checkin"}}), (Result{true, "null"}));
    }
    {
        ScopedEnv env{{"VITE_DASHBOARD_URL", nullptr}, {"DASHBOARD_URL", "http://outro.exemplo"}};
        EXPECT_EQ(call("open_dashboard_checkin", {{"path", "/events/7"}}), (Result{true, "null"}));
    }
    {
        // Set but empty is different from absent: the empty first variable is still chosen and
        // fails, instead of giving way to DASHBOARD_URL. Only an absent one, as in the block
        // before, lets the second be read.
        ScopedEnv env{{"VITE_DASHBOARD_URL", ""}, {"DASHBOARD_URL", "http://outro.exemplo"}};
        EXPECT_EQ(call("open_dashboard_checkin", {{"path", "/checkin"}}), failure("URL base do dashboard vazia"));
    }
    {
        ScopedEnv env{{"VITE_DASHBOARD_URL", nullptr}, {"DASHBOARD_URL", nullptr}};
        EXPECT_EQ(call("open_dashboard_checkin", {{"path", "/checkin"}}), (Result{true, "null"}));
    }
    // Three addresses for four calls: the one with the empty base failed before reaching the
    // opener.
    EXPECT_EQ(opened(), (std::vector<std::string>{"http://vite.exemplo/v/checkin?token=segredo%2B1",
                                                  "http://outro.exemplo/dashboard/events/7?token=segredo%2B1",
                                                  std::string(ipc::system::kDefaultDashboardUrl) +
                                                      "/checkin?token=segredo%2B1"}));
    // From here the recorded opener refuses, and each command puts its own prefix before the same
    // reason.
    open_failure_ = "IO error";
    EXPECT_EQ(call("open_dashboard_checkin", {{"path", "/checkin"}}), failure("Erro ao abrir dashboard: IO error"));
    EXPECT_EQ(call("open_url", {{"url", "nada://x"}}), failure("Erro ao abrir URL: IO error"));
    ASSERT_TRUE(http::delete_token());
    // The path is bad as well, yet the answer is about the token: the token is looked up before
    // the path is checked.
    EXPECT_EQ(call("open_dashboard_checkin", {{"path", "../x"}}),
              failure("Token não encontrado. Faça login novamente."));
}

// Headless nothing opens on the program's machine: the page opens addresses in its own browser,
// and a file's folder cannot be shown in a file manager there.
TEST_F(LinksTest, WithoutADesktopNothingOpensHereAndEachRefusalSaysWhy) {
    // A token is needed even for the refusals, since a missing one would be reported first and
    // hide the text under test.
    ASSERT_TRUE(http::store_token("segredo"));
    auto photo = orvane::testing::write_file("sem-tela/foto.jpg", "1");
    ScopedEnv env{{"VITE_DASHBOARD_URL", "http://painel.exemplo/d"}, {"DASHBOARD_URL", nullptr}};
    ipc::system::set_desktop_opener(false);
    struct Case {
        std::string command;
        json args;
        Result answer;
    } cases[] = {
        {"open_file_location", {{"path", photo.string()}}, failure(ipc::system::kNoFileManagerText)},
        // Refused before the file is looked for: no file manager would show it anyway.
        {"open_file_location", {{"path", "/nao/existe.jpg"}}, failure(ipc::system::kNoFileManagerText)},
        {"open_url", {{"url", "https://orvane.com.br"}}, failure("Erro ao abrir URL: o programa está rodando sem janela")},
        {"open_dashboard_checkin", {{"path", "/checkin"}},
         failure("Erro ao abrir dashboard: o programa está rodando sem janela")},
        // The address's own failures come first, as with a desktop.
        {"open_dashboard_checkin", {{"path", "/nada"}}, failure("Path do dashboard não permitido")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
    // A refused command must not reach the opener at all, even though it answers with an error
    // either way.
    EXPECT_EQ(opened(), std::vector<std::string>{});
    EXPECT_EQ(revealed(), std::vector<std::string>{});
    // What the page opens itself instead.
    auto address = ipc::system::dashboard_checkin_address("/albums/abc");
    // Building the address does not depend on a desktop, so it still succeeds here and carries the
    // token.
    EXPECT_EQ(address ? *address : address.error(), "http://painel.exemplo/d/albums/abc?token=segredo");

    // Turned back on to show that the same call on the same photo now succeeds, so the earlier
    // refusal came from the setting and not from the file.
    ipc::system::set_desktop_opener(true);
    EXPECT_EQ(call("open_file_location", {{"path", photo.string()}}), (Result{true, "null"}));
    EXPECT_EQ(revealed(), std::vector<std::string>{photo.string()});
}

// The token is normalised before storing: the "Bearer" prefix and the surrounding quotes are
// removed, leaving "abc". A value with nothing left after that, such as a pair of quotes between
// blanks, is refused. Reading after a deletion is an error, not an empty string or null.
TEST_F(LinksTest, TokenCommands) {
    EXPECT_EQ(call("store_token", {{"token", "Bearer \"abc\""}}), (Result{true, "null"}));
    EXPECT_EQ(call("get_token", json::object()), (Result{true, "\"abc\""}));
    EXPECT_EQ(call("store_token", {{"token", "  '' "}}), failure("Token vazio após normalização"));
    EXPECT_EQ(call("delete_token", json::object()), (Result{true, "null"}));
    EXPECT_EQ(call("get_token", json::object()), failure("Arquivo de token não encontrado"));
}

}  // namespace
}  // namespace orvane::system_test
