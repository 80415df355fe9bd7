#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_recorder.hpp"
#include "shared/async/runtime.hpp"
#include "support/log_capture.hpp"
#include "telemetry/before_send.hpp"
#include "telemetry/error_report_layer.hpp"
#include "telemetry/panic.hpp"
#include "telemetry/sentry.hpp"
#include "telemetry_fixture.hpp"
#include "support/eventually.hpp"

namespace orvane::telemetry {
namespace {
using testing::HttpRecorder;

TEST(SentryDsn, ParsesTheAddressAndRefusesBrokenOnes) {
    struct Case {
        const char* dsn;
        const char* url;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/"},
        {"http://abc:secret@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/"},
        {"https://abc@example.com/prefix/path/42",
         "https://example.com/prefix/path/api/42/envelope/"},
        {"https://abc@[::1]:8080/3/", "https://[::1]:8080/api/3/envelope/"},
        {"", nullptr},
        {"   ", nullptr},
        {"abc@example.com/42", nullptr},
        {"ftp://abc@example.com/42", nullptr},
        {"https://example.com/42", nullptr},
        {"https://@example.com/42", nullptr},
        {"https://abc@example.com", nullptr},
        {"https://abc@example.com/", nullptr},
        {"https://abc@example.com:99999/42", nullptr},
        {"https://abc@:80/42", nullptr},
    };
    for (const auto& c : cases) {
        auto d = sentry::Dsn::parse(c.dsn);
        EXPECT_EQ(d.has_value(), c.url != nullptr) << c.dsn;
        if (d && c.url) {
            EXPECT_EQ(d->envelope_url(), c.url) << c.dsn;
        }
        // A refusal never repeats the keys of the address.
        if (!d) {
            EXPECT_EQ(d.error().find("secret"), std::string::npos);
        }
    }
}

// The event JSON of an envelope body (its third line).
nlohmann::json event_of(const testing::RecordedRequest& r) {
    size_t first = r.body.find('\n');
    size_t second = r.body.find('\n', first + 1);
    size_t third = r.body.find('\n', second + 1);
    return nlohmann::json::parse(r.body.substr(second + 1, third - second - 1));
}

class SentryClientTest : public ::testing::Test {
  protected:
    void TearDown() override {
        sentry::bind_client(nullptr);
        log::set_subscriber(nullptr);
    }
    std::shared_ptr<sentry::Client> start(sentry::BeforeSend before_send = {}) {
        sentry::ClientOptions o;
        o.dsn = "http://pubkey:privkey@127.0.0.1:" + std::to_string(server.port()) + "/42";
        o.release = "app@2.6.2+test";
        o.environment = "test";
        o.before_send = std::move(before_send);
        auto client = std::make_shared<sentry::Client>(std::move(o));
        sentry::bind_client(client);
        return client;
    }
    HttpRecorder server;
};

TEST_F(SentryClientTest, ErrorEventBecomesAReportWithBreadcrumbsUserAndFields) {
    auto client = start();
    client->set_user(sentry::User{"u-9", "Ana", "ana@example.com"});
    auto ev = [](log::Level l, std::string msg, std::vector<log::Field> f = {}) {
        return log::Event{l,
                          "app::actors::queue",
                          std::move(msg),
                          std::move(f),
                          std::source_location::current(),
                          std::chrono::system_clock::now()};
    };
    error_report_layer(ev(log::Level::Debug, "[Fila] debug ignorado"));
    error_report_layer(ev(log::Level::Info, "[Fila] info"));
    error_report_layer(ev(log::Level::Warn, "[Fila] aviso", {{"retries", 2u}}));
    error_report_layer(
        ev(log::Level::Error, "[Fila] falhou", {{"error", "disk I/O error"}, {"file_id", 5}}));
    ASSERT_TRUE(client->flush(orvane::testing::kHangLimit));

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/42/envelope/");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/x-sentry-envelope");
    const std::string auth = reqs[0].headers.at("x-sentry-auth");
    EXPECT_NE(auth.find("sentry_key=pubkey"), std::string::npos);
    const auto e = event_of(reqs[0]);
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["logger"], "app::actors::queue");
    EXPECT_EQ(e["message"], "[Fila] falhou");
    EXPECT_EQ(e["release"], "app@2.6.2+test");
    EXPECT_EQ(e["environment"], "test");
    EXPECT_EQ(e["user"],
              nlohmann::json({{"id", "u-9"}, {"username", "Ana"}, {"email", "ana@example.com"}}));
    EXPECT_EQ(e["contexts"][std::string(sentry::kFieldsContext)],
              nlohmann::json({{"error", "disk I/O error"}, {"file_id", 5}}));
    const auto& crumbs = e["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0]["message"], "[Fila] info");
    EXPECT_EQ(crumbs[0]["level"], "info");
    EXPECT_EQ(crumbs[1]["message"], "[Fila] aviso");
    EXPECT_EQ(crumbs[1]["level"], "warning");
    EXPECT_EQ(crumbs[1]["data"], nlohmann::json({{"retries", 2}}));
    EXPECT_EQ(e["event_id"].get<std::string>().size(), 32u);
}

TEST_F(SentryClientTest, BeforeSendMayChangeOrDropAReport) {
    auto client = start([](sentry::Event e) -> std::optional<sentry::Event> {
        if (e.message == "descartar") return std::nullopt;
        e.tags["visto"] = "sim";
        return e;
    });
    client->capture_message("descartar", sentry::Level::Error);
    client->capture_message("manter", sentry::Level::Error);
    ASSERT_TRUE(client->flush(orvane::testing::kHangLimit));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(event_of(reqs[0])["tags"]["visto"], "sim");
}

TEST_F(SentryClientTest, AnEmptyOrInvalidAddressSendsNothing) {
    for (const char* dsn : {"", "not a dsn"}) {
        sentry::ClientOptions o;
        o.dsn = dsn;
        sentry::Client client(o);
        EXPECT_FALSE(client.enabled());
        EXPECT_FALSE(client.capture_message("x", sentry::Level::Error).has_value());
        EXPECT_TRUE(client.flush(std::chrono::milliseconds(0)));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SentryClientTest, TaskExceptionIsLoggedAndSentAsOneFatalPanicReport) {
    start(sentry_before_send);
    install_panic_hook();
    testing::LogCapture capture;
    {
        rt::Runtime runtime(1, 1);
        rt::spawn(
            runtime.executor(),
            []() -> rt::Task<void> {
                throw std::runtime_error("boom");
                co_return;
            },
            "tarefa_teste");
        const auto reqs = server.wait_for(1);
        ASSERT_EQ(reqs.size(), 1u);
    }
    sentry::current_client()->flush(orvane::testing::kHangLimit);
    const auto warns =
        capture.with_message("[Main] panic capturado; enviando evento fatal ao Sentry");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(log::value_text(warns[0].field("panic_message")->value), "boom");
    const std::string location = log::value_text(warns[0].field("location")->value);

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto e = event_of(reqs[0]);
    EXPECT_EQ(e["level"], "fatal");
    EXPECT_EQ(e["message"], "backend_panic");
    EXPECT_EQ(e["extra"]["message_full"], "Panic: boom at " + location);
    EXPECT_EQ(e["exception"]["values"][0]["type"], "LogEvent");
    EXPECT_FALSE(e.contains("fingerprint"));  // fatal reports are not grouped or de-duplicated
}

TEST_F(SentryClientTest, PanicHookReportsTextOrUnknownPayloadAndRespectsTheFilter) {
    auto client = start(sentry_before_send);
    testing::LogCapture capture;
    const std::source_location here = std::source_location::current();
    panic_report_hook({"índice fora do intervalo", location_text(here)});
    panic_report_hook({std::nullopt, "a.cpp:1:2"});
    panic_report_hook({"pool not initialized", "b.cpp:3:4"});  // logged, but the filter drops it
    ASSERT_TRUE(client->flush(orvane::testing::kHangLimit));
    EXPECT_EQ(
        capture.with_message("[Main] panic capturado; enviando evento fatal ao Sentry").size(), 3u);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<std::string> texts;
    for (auto& r : reqs) texts.push_back(event_of(r)["extra"]["message_full"]);
    std::sort(texts.begin(), texts.end());
    const std::string expected_here = fmt::format("Panic: índice fora do intervalo at {}:{}:{}",
                                                  here.file_name(), here.line(), here.column());
    std::vector<std::string> expected{"Panic: panic desconhecido at a.cpp:1:2", expected_here};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
}

TEST_F(SentryClientTest, PanicWithReportingDisabledOnlyLogs) {
    testing::LogCapture capture;
    panic_report_hook({"boom", "a.cpp:1:1"});
    EXPECT_EQ(
        capture.with_message("[Main] panic capturado; enviando evento fatal ao Sentry").size(), 1u);
    EXPECT_TRUE(server.requests().empty());
}

TEST(PanicDeath, EscapingThreadExceptionIsReportedBeforeTheProcessEnds) {
    // Forked, so the child posts to this process's recorder.
    GTEST_FLAG_SET(death_test_style, "fast");
    HttpRecorder server;
    EXPECT_DEATH(
        {
            sentry::ClientOptions o;
            o.dsn = "http://k@127.0.0.1:" + std::to_string(server.port()) + "/1";
            sentry::bind_client(std::make_shared<sentry::Client>(o));
            install_panic_hook();
            std::thread([] { throw PanicError("estado inválido"); }).join();
        },
        "");
    const auto reqs = server.wait_for(1);
    ASSERT_EQ(reqs.size(), 1u);
    const auto e = event_of(reqs[0]);
    EXPECT_EQ(e["level"], "fatal");
    const std::string text = e["message"];
    EXPECT_EQ(text.rfind("Panic: estado inválido at ", 0), 0u) << text;
    EXPECT_NE(text.find("sentry_test.cpp:"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvane::telemetry
