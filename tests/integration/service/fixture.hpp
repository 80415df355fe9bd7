// A service started in-process on free loopback ports, with two users and a helper per call.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "api.hpp"
#include "client.hpp"
#include "service.hpp"
#include "store.hpp"
#include "tests/support/test_env.hpp"

namespace orvane::service::testing {

using nlohmann::json;

// Gives each test its own running service. SetUp starts it, creates the two users directly through
// the API object, then signs them in over HTTP, so a broken login fails here before the test body.
// The request helpers build a Call and pass it to send, which blocks until the reply is complete.
class ServiceTest : public ::testing::Test {
  public:
    void SetUp() override {
        ServiceConfig config;
        config.data_dir = orvane::testing::make_dir("service-data").string();
        config.test_control = true;
        config.password_iterations = 1000;
        config.threads = 2;
        // Runs after the defaults and before the start, so an override has the last word; the
        // service is already running once SetUp goes on.
        configure(config);
        auto started = Service::start(config);
        ASSERT_TRUE(started.has_value()) << started.error();
        service = std::move(*started);
        alice_id = service->api().create_user("alice@example.com", "alice-secret", "Alice Souza");
        bob_id = service->api().create_user("bob@example.com", "bob-secret", "Bob Lima");
        alice = login("alice@example.com", "alice-secret");
        bob = login("bob@example.com", "bob-secret");
        ASSERT_FALSE(alice.empty());
        ASSERT_FALSE(bob.empty());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when a fatal assertion ended SetUp, and then there may be
        // no service to stop.
        if (service) service->stop();
    }
    virtual void configure(ServiceConfig&) {}

    std::string url(const std::string& path) const { return service->api_url() + path; }

    std::string login(const std::string& email, const std::string& password) {
        auto r = post_json("/login", json{{"email", email}, {"password", password}}, "");
        // A refused login gives an empty token, which SetUp turns into a failure.
        if (r.status != 200) return {};
        return r.json()["data"]["token"].get<std::string>();
    }

    static std::vector<std::string> auth(const std::string& token) {
        // An empty token means no Authorization header at all, not an empty one.
        if (token.empty()) return {};
        return {"Authorization: Bearer " + token};
    }

    Reply get(const std::string& path, const std::string& token) {
        Call c;
        c.url = url(path);
        c.headers = auth(token);
        c.headers.push_back("Accept: application/json");
        return send(c);
    }

    Reply post_json(const std::string& path, const json& body, const std::string& token) {
        Call c;
        c.method = "POST";
        c.url = url(path);
        c.headers = auth(token);
        c.headers.push_back("Content-Type: application/json");
        c.headers.push_back("Accept: application/json");
        c.body = body.dump();
        return send(c);
    }

    Reply post_form(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& form,
                    const std::string& token) {
        Call c;
        c.method = "POST";
        c.url = url(path);
        c.headers = auth(token);
        c.headers.push_back("Accept: application/json");
        // No Content-Type is set here because curl writes the multipart one itself, with the
        // boundary it picked.
        c.form = form;
        return send(c);
    }

    // Takes a complete address, not a path, and sends no bearer token: a presigned address carries
    // its authorization in the query.
    Reply put_file(const std::string& address, const std::string& file,
                   const std::string& content_type = "application/octet-stream") {
        Call c;
        c.method = "PUT";
        c.url = address;
        c.upload_file = file;
        c.headers = {"Content-Type: " + content_type};
        return send(c);
    }

    std::string album_of(std::int64_t owner, const std::string& title = "Álbum de teste") {
        TargetSeed seed;
        seed.title = title;
        // Creates the album without an HTTP request, so it leaves no entry in the service's
        // request log.
        return service->api().create_target(owner, seed);
    }
    std::string event_of(std::int64_t owner, const std::string& title = "Evento de teste") {
        TargetSeed seed;
        seed.type = "evento";
        seed.title = title;
        return service->api().create_target(owner, seed);
    }

    // A presigned address for a whole file of the target, as the program asks for it.
    std::string presigned(const std::string& field, const std::string& target,
                          const std::string& storage_name, const std::string& token) {
        // The field name becomes the JSON key that says what kind of target this is, such as
        // "album".
        auto r = post_json("/uploads/url-pre-assinada",
                           json{{field, target}, {"arquivo", storage_name}, {"tipo", "image/jpeg"}},
                           token);
        // A fatal assertion can't be used in a function that returns a value, so a failure is
        // recorded and the test goes on.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("url", "");
    }

    std::unique_ptr<Service> service;
    std::int64_t alice_id = 0, bob_id = 0;
    std::string alice, bob;
};

// A file of `size` bytes with a repeating, position-dependent pattern.
std::string make_file(const std::string& name, std::size_t size);
std::string read_file(const std::string& path);

}  // namespace orvane::service::testing
