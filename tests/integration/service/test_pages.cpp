// The site's and the dashboard's plain pages that the program's links open when it is pointed at
// this service (the demo), and the demo account's password kept from one start to the next.
#include <sys/stat.h>

#include <fstream>

#include "fixture.hpp"
#include "site.hpp"
#include "support/unprivileged.hpp"

namespace orvane::service::testing {
namespace {

namespace fs = std::filesystem;

// Adds to the service fixture a browser-like request and shortcuts that create targets, so each
// test can state its expectations as a table of addresses.
class SitePagesTest : public ServiceTest {
  public:
    // A page as a browser asks for it: no Authorization header, only the address.
    Reply page(const std::string& path) {
        Call c;
        c.url = url(path);
        c.headers = {"Accept: text/html"};
        return send(c);
    }
    // The detail answer may wrap the target in "data" or be the target itself; both shapes are
    // accepted, so one helper serves albums and events.
    std::string slug_of(const std::string& kind, const std::string& id, const std::string& token) {
        auto r = get(kind + "/" + id, token).json();
        return (r.contains("data") ? r["data"] : r)["slug"].get<std::string>();
    }
    // Creates the target through the service object instead of over HTTP, so no session is needed
    // and the owner can be any user. The returned id is what the dashboard's addresses use; the
    // public page needs the slug from slug_of.
    std::string target(std::int64_t owner, const std::string& type, const std::string& title,
                       const std::string& categoria = "", const std::string& local = "") {
        TargetSeed seed;
        seed.type = type;
        seed.title = title;
        seed.categoria = categoria;
        seed.local = local;
        return service->api().create_target(owner, seed);
    }
};

// One address with the answer it must give. In the site's table an empty `says` marks an address
// that is not a page, for which the status alone is compared.
struct PageCase {
    std::string path;
    long status;
    std::vector<std::string> says;  // each in the page's text, as the page holds it
};

// Holds what a page must keep whatever its status: a 404 or 401 page has the same headers and the
// same document start as a 200 one. The address is added to each failure, since the callers run it
// in a loop.
void expect_page(const Reply& r, const PageCase& c) {
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << c.path;
    // Dashboard addresses carry the session token in their query, so neither a cache nor the
    // Referer header of a followed link may hand them on.
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.path;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.path;
    // rfind with position 0 matches at the start only, so a byte before the doctype fails the
    // check.
    EXPECT_EQ(r.body.rfind("<!doctype html>\n<html lang=\"pt-BR\">", 0), 0u) << c.path;
    EXPECT_NE(r.body.find("<meta charset=\"utf-8\">"), std::string::npos) << c.path;
    EXPECT_EQ(r.body.find("<script"), std::string::npos) << c.path;
    for (const auto& text : c.says)
        EXPECT_NE(r.body.find(text), std::string::npos) << c.path << " lacks " << text << "\n"
                                                        << r.body;
}

// Checks the public pages by address: a target's page is found by slug alone, whichever kind it
// is, and texts from the query are shown decoded.
TEST_F(SitePagesTest, TheSitesPagesNameTheAlbumOrEventOfTheirAddress) {
    auto album = target(alice_id, "album", "Casamento Ana e Bruno", "Casamento", "São Paulo");
    auto event = target(alice_id, "evento", "Maratona de Inverno", "", "Curitiba");
    const auto album_slug = slug_of("/albuns", album, alice);
    const auto event_slug = slug_of("/events", event, alice);
    // The slug contains the title in lower case with hyphens. It must hold more than that, because
    // the bare title is expected to give 404 in the table below.
    ASSERT_NE(album_slug.find("casamento-ana-e-bruno"), std::string::npos) << album_slug;
    // The line under the heading joins kind, categoria and local with a middle dot and drops a
    // part that is not set: the event has no categoria and reads "Evento · Curitiba". In the
    // queries %40 becomes "@", "+" a space and %C3%A1 the letter "á", so a page that printed the
    // raw query would fail.
    const PageCase cases[] = {
        {"/album/" + album_slug,
         200,
         {"<title>Casamento Ana e Bruno</title>", "<h1>Casamento Ana e Bruno</h1>",
          "Álbum · Casamento · São Paulo"}},
        {"/album/" + event_slug, 200, {"<h1>Maratona de Inverno</h1>", "Evento · Curitiba"}},
        // The page's slug is the whole segment: neither an id nor a slug's start finds it.
        {"/album/" + album, 404, {"<h1>Álbum não encontrado</h1>"}},
        {"/album/casamento-ana-e-bruno", 404, {"Álbum não encontrado"}},
        {"/album/" + album_slug + "/fotos", 401, {}},
        {"/", 200, {"<h1>Orvane</h1>", "serviço de demonstração"}},
        {"/entrar?email=demo%40orvane.local&step=login&forgotPassword=true",
         200,
         {"<h1>Entrar no Orvane</h1>", "Conta: demo@orvane.local"}},
        {"/links/ajuda-email?text=Ol%C3%A1+estou+usando+uploader",
         200,
         {"<h1>Ajuda por e-mail</h1>", "Texto da mensagem: Olá estou usando uploader"}},
    };
    for (const auto& c : cases) {
        auto r = page(c.path);
        if (c.says.empty()) {
            // Not a page of the site: the web service's own answer (no session).
            EXPECT_EQ(r.status, c.status) << c.path;
            continue;
        }
        expect_page(r, c);
    }
    // The API's own routes are still answered as before.
    EXPECT_EQ(get("/albuns", alice).json()["data"].size(), 1u);
    EXPECT_EQ(get("/api/albuns", alice).json()["data"].size(), 1u);
    // The same slug under /api must reach the JSON side, even though the address without that
    // prefix is a page.
    EXPECT_EQ(page("/api/album/" + album_slug).header("Content-Type"), "application/json");
}

// Checks that a dashboard page depends on three things together: a live session in the query, a
// target of the kind the address names, and that user's access to it.
TEST_F(SitePagesTest, TheDashboardsPagesNameThePanelOrTargetForTheUserOfTheToken) {
    // A token used only in page addresses, so the request log below can be searched for it.
    const auto token = login("alice@example.com", "alice-secret");
    ASSERT_FALSE(token.empty());
    // A second session of the same user, ended at once. The first token has to go on working,
    // which shows that signing out ends one session and not all of the user's.
    const auto revoked = login("alice@example.com", "alice-secret");
    Call out;
    out.method = "POST";
    out.url = url("/logout");
    out.headers = auth(revoked);
    ASSERT_EQ(send(out).status, 200);

    auto album = target(alice_id, "album", "Formatura 2025");
    auto event = target(alice_id, "evento", "Festival de Verão");
    auto bobs = target(bob_id, "album", "Álbum do Bob");
    auto shared = target(bob_id, "album", "Corrida da Cidade");
    // Membership is what separates `shared` from `bobs`: Bob owns both, but Alice is a member of
    // the first only, so she gets 200 for one and 404 for the other.
    service->api().add_member(shared, alice_id, false, std::nullopt);
    const std::string q = "?token=" + token;
    // A target that exists but is not open to the user gives the same 404 text as one that does
    // not exist, so the page does not tell that it is there. A session problem gives 401 instead,
    // also for an album Alice owns. Adding "0" to a live token shows that the whole token is
    // compared.
    const PageCase cases[] = {
        {"/dashboard/checkin" + q,
         200,
         {"<h1>Painel do fotógrafo</h1>", "Conectado como Alice Souza."}},
        {"/dashboard/albums/" + album + q,
         200,
         {"<h1>Configurar álbum: Formatura 2025</h1>", "Conectado como Alice Souza."}},
        {"/dashboard/events/" + event + q, 200, {"<h1>Configurar evento: Festival de Verão</h1>"}},
        {"/dashboard/albums/" + shared + q, 200, {"Configurar álbum: Corrida da Cidade"}},
        // Another user's album, a target of the other kind, one that does not exist.
        {"/dashboard/albums/" + bobs + q, 404, {"<h1>Álbum não encontrado</h1>"}},
        {"/dashboard/albums/" + event + q, 404, {"Álbum não encontrado"}},
        {"/dashboard/events/" + album + q, 404, {"<h1>Evento não encontrado</h1>"}},
        {"/dashboard/events/zz" + q, 404, {"Evento não encontrado"}},
        {"/dashboard/outra" + q, 404, {"Página do painel não encontrada"}},
        // No session, a wrong one, one signed out.
        {"/dashboard/checkin", 401, {"Sessão ausente ou expirada"}},
        {"/dashboard/albums/" + album + "?token=", 401, {"Sessão ausente ou expirada"}},
        {"/dashboard/checkin?token=" + token + "0", 401, {"Sessão ausente ou expirada"}},
        {"/dashboard/checkin?token=" + revoked, 401, {"Sessão ausente ou expirada"}},
    };
    for (const auto& c : cases) {
        auto r = page(c.path);
        expect_page(r, c);
        // The token finds the user; it is never written back into the page.
        EXPECT_EQ(r.body.find(token), std::string::npos) << c.path;
    }
    // The request log keeps the addresses without the token.
    Call log;
    // Read after the loop, so the log already holds the requests made above.
    log.url = url("/__control/requests");
    auto entries = send(log);
    ASSERT_EQ(entries.status, 200);
    EXPECT_EQ(entries.body.find(token), std::string::npos);
    // Counts the entries that were compared; without it the loop would pass on a log that held no
    // dashboard request.
    int masked = 0;
    for (const auto& e : entries.json())
        if (e["path"].get<std::string>().rfind("/dashboard/", 0) == 0 &&
            e["query"].get<std::string>().find("token=") != std::string::npos) {
            // Equality, not a search: the mask has to replace the whole value. The request with
            // nothing after "token=" must read the same as the others.
            EXPECT_EQ(e["query"], "token=***") << e.dump();
            ++masked;
        }
    EXPECT_GT(masked, 0);
}

// Follows hostile text along each way into a page: a stored title, categoria, local and user name,
// then the path and the query of the address.
TEST_F(SitePagesTest, EveryTextPutIntoAPageIsEscaped) {
    // Holds the five characters that need escaping in HTML: the two angle brackets, the double
    // quote, the ampersand and the apostrophe. Escaping the ampersand after the others would turn
    // "&lt;" into "&amp;lt;" and fail the comparison.
    const std::string hostile = "<script>alert(\"x\")</script> & 'aspas'";
    const std::string escaped =
        "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;aspas&#39;";
    EXPECT_EQ(html_escape(hostile), escaped);
    // Letters and dashes outside ASCII pass through unchanged, since the page declares UTF-8.
    EXPECT_EQ(html_escape("Casamento Ana e Bruno — São Paulo"),
              "Casamento Ana e Bruno — São Paulo");

    auto carla_id =
        service->api().create_user("carla@example.com", "carla-secret", "Carla <b>Dias</b>");
    auto carla = login("carla@example.com", "carla-secret");
    auto album = target(carla_id, "album", hostile, "<i>cat</i>", "<u>local</u>");
    const auto slug = slug_of("/albuns", album, carla);
    // The last three addresses are percent-encoded, so the service has to decode first and escape
    // afterwards. %3Cb%3E becomes "<b>" and must end as "&lt;b&gt;"; escaping before decoding
    // would let the tag through.
    const PageCase cases[] = {
        {"/album/" + slug,
         200,
         {"<title>" + escaped + "</title>", "<h1>" + escaped + "</h1>",
          "Álbum · &lt;i&gt;cat&lt;/i&gt; · &lt;u&gt;local&lt;/u&gt;"}},
        {"/dashboard/albums/" + album + "?token=" + carla,
         200,
         {"Configurar álbum: " + escaped, "Conectado como Carla &lt;b&gt;Dias&lt;/b&gt;."}},
        {"/dashboard/checkin?token=" + carla, 200, {"Carla &lt;b&gt;Dias&lt;/b&gt;"}},
        {"/album/%3Cimg%20src%3Dx%20onerror%3D%22alert(1)%22%3E",
         404,
         {"&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"}},
        {"/entrar?email=%3Cb%3Ex%3C%2Fb%3E", 200, {"Conta: &lt;b&gt;x&lt;/b&gt;"}},
        {"/links/ajuda-email?text=%3Ciframe%3E", 200, {"Texto da mensagem: &lt;iframe&gt;"}},
    };
    for (const auto& c : cases) {
        auto r = page(c.path);
        expect_page(r, c);
        // Finding the escaped text is not enough: the same value may stand in a second place of
        // the page unescaped, so the raw tags are searched for as well.
        for (const char* raw : {"<script", "<b>", "<i>", "<u>", "<img", "<iframe"})
            EXPECT_EQ(r.body.find(raw), std::string::npos) << c.path << " holds " << raw;
    }
}

// ---- the demo account's password ----

std::string read_text(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so the comparisons with a password
    // fail instead of throwing.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What one start showed: the password in use, what was written to stderr meanwhile, and whether
// signing in with that password worked. If the start failed, the password stays empty and
// `signs_in` false.
struct Demo {
    std::string password;
    std::string stderr_text;
    bool signs_in = false;
};

// One start of the service with its demo account on `data`, stopped once its password is known.
Demo start_demo(const fs::path& data, std::optional<std::string> asked = std::nullopt) {
    ServiceConfig config;
    config.data_dir = data.string();
    config.demo = true;
    config.demo_password = std::move(asked);
    // A low count keeps password hashing short, as these tests start the service many times.
    config.password_iterations = 1000;
    config.threads = 1;
    ::testing::internal::CaptureStderr();
    auto started = Service::start(config);
    Demo d;
    // Ends the capture before the result is looked at. GoogleTest allows one stderr capture at a
    // time, so returning with it open would break the next start_demo.
    d.stderr_text = ::testing::internal::GetCapturedStderr();
    if (!started) {
        ADD_FAILURE() << started.error();
        return d;
    }
    auto& svc = **started;
    d.password = svc.demo()->password;
    Call c;
    c.method = "POST";
    c.url = svc.api_url() + "/login";
    c.headers = {"Content-Type: application/json"};
    c.body = json{{"email", svc.demo()->email}, {"password", d.password}}.dump();
    d.signs_in = send(c).status == 200;
    // Stopped before returning, so the next start on the same folder has no running service beside
    // it.
    svc.stop();
    return d;
}

// Permission bits without the file type. A file that cannot be examined gives 0, which differs
// from the 0600 the tests expect.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Walks one folder through four starts: a drawn password, the same one kept, one asked for, and
// that one kept in turn. Each step relies on the file the step before it left.
TEST(DemoPassword, OneDataFolderKeepsItsPasswordFromOneStartToTheNext) {
    const auto data = orvane::testing::make_dir("demo-kept");
    const auto file = data / "demo-password";
    auto first = start_demo(data);
    ASSERT_EQ(first.password.size(), 16u);
    EXPECT_TRUE(first.signs_in);
    EXPECT_EQ(read_text(file), first.password + "\n");
    EXPECT_EQ(mode_of(file), 0600u);
    // The temporary name must be gone once the password is in place.
    EXPECT_FALSE(fs::exists(data / "demo-password.tmp"));

    auto second = start_demo(data);
    EXPECT_EQ(second.password, first.password);
    EXPECT_TRUE(second.signs_in);
    // Using a kept password is the normal case and prints nothing.
    EXPECT_EQ(second.stderr_text, "");

    // A fresh folder draws its own.
    auto other = start_demo(orvane::testing::make_dir("demo-other"));
    EXPECT_EQ(other.password.size(), 16u);
    EXPECT_NE(other.password, first.password);
    EXPECT_TRUE(other.signs_in);

    // A password asked for is used and kept: the next plain start goes on with it.
    auto asked = start_demo(data, "senha escolhida");
    EXPECT_EQ(asked.password, "senha escolhida");
    EXPECT_TRUE(asked.signs_in);
    auto after = start_demo(data);
    EXPECT_EQ(after.password, "senha escolhida");
    EXPECT_TRUE(after.signs_in);
    // The asked password has replaced the drawn one in the file, not only in the account.
    EXPECT_EQ(read_text(file), "senha escolhida\n");
}

TEST(DemoPassword, ADamagedFileGivesANewPasswordAndSaysSo) {
    // Among the cases are a lone newline, a control character, two lines and 2000 bytes with no
    // line end. The third literal is split because a hex escape takes every hex digit after it:
    // written as one, \x01b would be the single character 0x1b.
    const std::string damaged[] = {"", "\n",
                                   "a\x01"
                                   "b\n",
                                   "linha um\nlinha dois\n", std::string(2000, 'x')};
    int n = 0;
    for (const auto& content : damaged) {
        // PrintToString makes control characters visible in the trace, and 40 characters keep the
        // long case short.
        SCOPED_TRACE(::testing::PrintToString(content.substr(0, 40)));
        // A folder of its own for each case, since a start replaces the damaged file and would
        // leave the next case a good one.
        const auto data = orvane::testing::make_dir("demo-damaged-" + std::to_string(++n));
        const auto file = data / "demo-password";
        std::ofstream(file, std::ios::binary) << content;
        auto d = start_demo(data);
        EXPECT_EQ(d.password.size(), 16u);
        EXPECT_TRUE(d.signs_in);
        EXPECT_NE(d.stderr_text.find(file.string() +
                                     " is empty or damaged; a new demo password is drawn"),
                  std::string::npos)
            << d.stderr_text;
        EXPECT_EQ(read_text(file), d.password + "\n");
        EXPECT_EQ(mode_of(file), 0600u);
    }
    // Not a file at all: the service still starts, with a password it says it cannot keep.
    const auto data = orvane::testing::make_dir("demo-folder");
    // A directory that is not empty can be neither read as the password nor replaced by renaming a
    // file over it, so keeping the new password has to fail.
    fs::create_directories(data / "demo-password" / "inside");
    auto d = start_demo(data);
    EXPECT_EQ(d.password.size(), 16u);
    EXPECT_TRUE(d.signs_in);
    EXPECT_NE(d.stderr_text.find("the demo password is not kept"), std::string::npos)
        << d.stderr_text;
    // The directory and what it holds must survive the failed attempt, and the next check wants no
    // temporary file left over.
    EXPECT_TRUE(fs::is_directory(data / "demo-password" / "inside"));
    EXPECT_FALSE(fs::exists(data / "demo-password.tmp"));
}

// A password file the service may not read (another user's, or closed) is left as it is: this
// start's password is used but not kept, and the service says why instead of calling it damaged.
TEST(DemoPassword, AFileTheServiceMayNotReadIsLeftAsItIsAndSaysWhy) {
    const auto data = orvane::testing::make_dir("demo-unreadable");
    const auto file = data / "demo-password";
    std::ofstream(file, std::ios::binary) << "senha de antes\n";
    // No permission bits at all. They do not hold back root, which is why the start below runs
    // under the Unprivileged guard.
    fs::permissions(file, fs::perms::none);
    Demo d;
    {
        orvane::testing::Unprivileged user;
        ASSERT_TRUE(user) << user.error();
        d = start_demo(data);
    }
    // Access is given back after the guard's block has ended, so that read_text can open the file
    // and compare its content.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(d.password.size(), 16u);
    EXPECT_TRUE(d.signs_in);
    EXPECT_NE(d.stderr_text.find("cannot read " + file.string() +
                                 ": Permission denied; the demo password is not kept"),
              std::string::npos)
        << d.stderr_text;
    // The two messages must stay apart: "damaged" goes with drawing a password that replaces the
    // file, while here the old one has to stay.
    EXPECT_EQ(d.stderr_text.find("damaged"), std::string::npos) << d.stderr_text;
    EXPECT_EQ(read_text(file), "senha de antes\n");
    EXPECT_FALSE(fs::exists(data / "demo-password.tmp"));
}

}  // namespace
}  // namespace orvane::service::testing
