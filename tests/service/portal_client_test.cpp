// The portal client against a fake portal over real, verified TLS.
//
// The production code has no hook for another CA or name resolution. Instead this test program
// moves itself, before any thread starts, into an isolated root (a private mount namespace with
// an empty /Library) where /etc/hosts maps the test host names to 127.0.0.1 and the system CA
// bundle holds only the test CA. libcurl then
// resolves and verifies exactly as the service does on a real machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logger/logger.h"
#include "pellis/exemption.pb.h"
#include "service/notification_app.h"
#include "service/portal_client.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_runtime.h"
#include "tests/service/portal_test_main.h"

namespace {

namespace asio = boost::asio;
using fixtures::FakePortal;
using fixtures::ScriptedReply;
using portal_client::PortalClient;

// Resolves to 127.0.0.1 as well, but the server certificate does not name it.
constexpr const char* WRONG_HOST = "wrong.test.corvantis.com";

// Shared by the whole program: main hands it to run_portal_tests, and the tests then take the
// portal's certificates from pki and the log file's place from log_path. Nothing may use it before
// main has passed it on.
test_support::PortalTestEnvironment g_env;

std::string encode(const google::protobuf::Message& m) { return m.SerializeAsString(); }

// Each test gets a new fixture from gtest, and so a client without credentials and a portal
// without scripted replies or recorded requests. The log file is the exception: its path comes
// from g_env, so it is shared between the tests. The helpers run a coroutine on the test runtime
// and block the test thread until its result is there, which makes requests arrive in the order
// they are written in a test.
class PortalClientTest : public ::testing::Test {
 protected:
  PortalClientTest()
      : portal_(g_env.pki),
        client_(std::make_shared<PortalClient>(rt_.executor(), rt_.blocking())) {}

  // The result has three outcomes: true when a new client was installed, false when the
  // credentials equal the installed ones and the client stays, an error when they are refused. No
  // address means the stored one is used. The default tokens are the values that the header checks
  // expect.
  base::Result<bool> update(std::optional<std::string> url, std::string token = "tok",
                            std::string identity = "ident") {
    return rt_.run(portal_client::update_credentials(client_, std::move(url), std::move(token),
                                                     std::move(identity)));
  }
  // Two layers to tell apart: the outer result fails when the request failed, while an empty
  // optional inside a success means 304, nothing newer. A given version goes out as the query
  // "v=<number>"; without one the address has no query at all.
  base::Result<std::optional<pellis::ConfigResponse>> fetch_config(
      std::optional<std::uint64_t> v = std::nullopt) {
    return rt_.run(portal_client::fetch_config(client_, v));
  }

  // Declared first because client_ is built on its executor and blocking pool. Members are
  // destroyed in reverse order, so the fixture's client reference and the portal go before the
  // runtime does.
  test_support::TestRuntime rt_;
  // Pushed replies are used up in order, separately for each path. With none pushed, a known path
  // answers with an empty success, which is why many tests fetch without scripting anything; an
  // unknown path gets a 404.
  FakePortal portal_;
  portal_client::PortalClientRef client_;
};

TEST_F(PortalClientTest, AddressChecksRejectAndKeepThePreviousClient) {
  // A working client has to be in place first. It holds "tok" while the refused updates below
  // bring "other-token", so the header seen at the end tells which of them is installed.
  ASSERT_TRUE(update(portal_.base_url()).has_value());
  struct Case {
    std::string url;
    std::string error;
  };
  // The host must end in ".corvantis.com", dot included: the bare domain has no label before the
  // dot, and "evilcorvantis.com" merely ends in the same letters. The last two put an allowed name
  // where it is not the host, once in the path and once as the user part before "@"; in both the
  // host compared is "evil.com".
  const Case cases[] = {
      {"http://portal.test.corvantis.com", "Portal URL must use https scheme, got 'http'"},
      {"ftp://portal.test.corvantis.com", "Portal URL must use https scheme, got 'ftp'"},
      {"https://corvantis.com", "Portal host 'corvantis.com' not in allowlist (*.corvantis.com)"},
      {"https://evilcorvantis.com", "Portal host 'evilcorvantis.com' not in allowlist (*.corvantis.com)"},
      {"https://evil.com/x.corvantis.com", "Portal host 'evil.com' not in allowlist (*.corvantis.com)"},
      {"https://portal.corvantis.com@evil.com",
       "Portal host 'evil.com' not in allowlist (*.corvantis.com)"},
  };
  for (const auto& c : cases) {
    auto r = update(c.url, "other-token");
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().message(), c.error) << c.url;
  }
  auto bad = update(std::string("not a url"));
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 is a starts-with test. What follows the prefix is the address parser's
  // own wording, which the test leaves open.
  EXPECT_EQ(bad.error().message().rfind("Invalid portal URL 'not a url': ", 0), 0u)
      << bad.error().message();

  // Nothing changed: the old client still talks to the portal with the old token.
  auto fetched = fetch_config();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().chain();
  // One request in total also shows that the refused updates contacted nobody.
  ASSERT_EQ(portal_.requests().size(), 1u);
  EXPECT_EQ(*portal_.requests()[0].header("Authorization"), "Bearer tok");
}

TEST_F(PortalClientTest, HostCaseIsIgnoredAndTheAddressIsKeptAsGiven) {
  // The allowlist is written in lower case, so this address passes only if the comparison ignores
  // case. The stored text must still be the given one, not a lower-cased copy.
  std::string url = "https://PORTAL.Test.Corvantis.COM:" + std::to_string(portal_.port());
  ASSERT_TRUE(update(url).has_value());
  // The address sits behind an asynchronous lock, so taking it needs the runtime. The result is a
  // guard that gives access to the value and keeps the lock while it lives.
  auto g = rt_.run(client_->base_url.lock());
  EXPECT_EQ(*g, url);
}

TEST_F(PortalClientTest, UnchangedCredentialsKeepTheClientUntilItIsCleared) {
  auto first = update(portal_.base_url());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto same = update(portal_.base_url());
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);

  // Clearing must also defeat the "unchanged" shortcut. If the same credentials still counted as
  // installed, an agent that answers a refresh with the same token would leave the service without
  // a client.
  rt_.run(portal_client::clear_http_client(client_));
  auto after_clear = update(portal_.base_url());
  ASSERT_TRUE(after_clear.has_value());
  EXPECT_TRUE(*after_clear);

  // A different token alone is enough for a rebuild; address and identity are the same as before.
  // The header check below shows that the new token is really used and not just stored.
  auto changed = update(portal_.base_url(), "tok2");
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  ASSERT_TRUE(fetch_config().has_value());
  EXPECT_EQ(*portal_.requests().back().header("Authorization"), "Bearer tok2");
}

TEST_F(PortalClientTest, MissingAddressReusesTheStoredOne) {
  // Order matters here: this must run before any address has been accepted, since a stored one
  // would turn the error into a success.
  auto none = update(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Cannot create HTTP client - no base URL available");

  ASSERT_TRUE(update(portal_.base_url()).has_value());
  // Counts as a change because the token differs, so a new client is built on the remembered
  // address.
  auto reused = update(std::nullopt, "new-token");
  ASSERT_TRUE(reused.has_value());
  EXPECT_TRUE(*reused);
  ASSERT_TRUE(fetch_config().has_value());
  EXPECT_EQ(*portal_.requests().back().header("Authorization"), "Bearer new-token");
}

TEST_F(PortalClientTest, GetSendsVersionQueryAndHeaders) {
  ASSERT_TRUE(update(portal_.base_url(), "tok", "").has_value());  // empty identity token
  ASSERT_TRUE(fetch_config(7).has_value());
  ASSERT_TRUE(fetch_config().has_value());
  // Assets go through the same request code as the configuration, so the header loop below covers
  // both calls.
  ASSERT_TRUE(rt_.run(portal_client::fetch_assets(client_, 12)).has_value());

  auto reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/pellis/api/v2/config");
  EXPECT_TRUE(reqs[0].has_query);
  EXPECT_EQ(reqs[0].query, "v=7");
  EXPECT_FALSE(reqs[1].has_query);
  EXPECT_EQ(reqs[2].path, "/pellis/api/v2/assets");
  EXPECT_EQ(reqs[2].query, "v=12");
  // header() returns a pointer that is null when the request lacks the header. The ASSERT_NE lines
  // therefore come before each dereference, and they also separate a missing header from an empty
  // one.
  for (const auto& r : reqs) {
    ASSERT_NE(r.header("Authorization"), nullptr);
    EXPECT_EQ(*r.header("Authorization"), "Bearer tok");
    ASSERT_NE(r.header("Accept"), nullptr);
    EXPECT_EQ(*r.header("Accept"), "application/x-protobuf");
    ASSERT_NE(r.header("X-Corvantis-Agent-Version"), nullptr);
    // The expected text is a literal, so it has to be changed together with the version that the
    // client reports.
    EXPECT_EQ(*r.header("X-Corvantis-Agent-Version"), "6.1.14.459");
    ASSERT_NE(r.header("agent-identity-tags"), nullptr) << "sent even when empty";
    EXPECT_EQ(*r.header("agent-identity-tags"), "");
  }
}

TEST_F(PortalClientTest, RepliesAreDecodedAndEmptyOrNotModifiedBodiesHandled) {
  ASSERT_TRUE(update(portal_.base_url(), "tok", "id-token").has_value());
  pellis::ConfigResponse config;
  config.set_pellis_config_version(42);
  config.add_templates();
  // Three replies wait on one path and the next three fetches take them in this order. Moving a
  // fetch would pair it with the wrong reply.
  portal_.push_reply(FakePortal::CONFIG_PATH, {200, encode(config)});
  portal_.push_reply(FakePortal::CONFIG_PATH, {200, ""});
  portal_.push_reply(FakePortal::CONFIG_PATH, {304, ""});

  auto full = fetch_config();
  ASSERT_TRUE(full.has_value()) << full.error().chain();
  ASSERT_TRUE(full->has_value());
  EXPECT_EQ((*full)->pellis_config_version(), 42u);
  EXPECT_EQ((*full)->templates_size(), 1);

  auto empty = fetch_config();
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value()) << "an empty 200 body is the default reply";
  EXPECT_EQ((*empty)->pellis_config_version(), 0u);

  // Not modified is a success without a value, unlike the empty 200 above, which yields a default
  // message with version 0. A caller can thus tell "keep what you have" from "the configuration is
  // empty".
  auto not_modified = fetch_config(3);
  ASSERT_TRUE(not_modified.has_value());
  EXPECT_FALSE(not_modified->has_value());
  EXPECT_EQ(*portal_.requests().back().header("agent-identity-tags"), "id-token");

  // Each of these bytes has its continuation bit set, so the first field tag never ends and the
  // protobuf parser must fail. Plain text would be a weaker choice, as some strings happen to
  // parse.
  portal_.push_reply(FakePortal::CONFIG_PATH, {200, "\xff\xff\xff"});
  auto garbage = fetch_config();
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message().rfind(
                "Failed to decode protobuf response from " + portal_.base_url() +
                    "/pellis/api/v2/config: ",
                0),
            0u);
}

TEST_F(PortalClientTest, PostBodiesAndNotModifiedIsAnErrorForPost) {
  ASSERT_TRUE(update(portal_.base_url()).has_value());
  pellis::ExemptionResponse answer;
  answer.set_incident_id("inc-1");
  portal_.push_reply(FakePortal::EXEMPTION_REQUEST_PATH, {200, encode(answer)});

  // The request id and the timestamp are not passed in; the client makes them itself. The test can
  // therefore check only their form and their rough value further down.
  auto created = rt_.run(portal_client::create_exemption_request(
      client_, "inc-1", pellis::PRODUCT_TYPE_DLP_ENDPOINT, "DOMAIN\\jdoe", "needed for work",
      {{"k", "v"}}));
  ASSERT_TRUE(created.has_value()) << created.error().chain();
  EXPECT_EQ(created->incident_id(), "inc-1");

  auto reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/pellis/api/v2/exemption-request");
  EXPECT_FALSE(reqs[0].has_query);
  EXPECT_EQ(*reqs[0].header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(*reqs[0].header("Accept"), "application/x-protobuf");
  EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(*reqs[0].header("agent-identity-tags"), "ident");
  // The body is parsed back instead of compared as bytes, because the generated id and time differ
  // on each run.
  pellis::ExemptionRequest body;
  ASSERT_TRUE(body.ParseFromString(reqs[0].body));
  // The form of a random version 4 UUID in lower case: the third group starts with 4, the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      body.request_id(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << body.request_id();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The clock is read after the request, so the two times may differ by a few seconds on a busy
  // machine; a minute of slack also allows for a clock step.
  EXPECT_LE(std::abs(body.timestamp().seconds() - now), 60);
  EXPECT_EQ(body.tsg_id(), "");
  EXPECT_EQ(body.incident_id(), "inc-1");
  EXPECT_EQ(body.product_type(), pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  EXPECT_EQ(body.user_id(), "DOMAIN\\jdoe");
  EXPECT_EQ(body.justification(), "needed for work");
  EXPECT_TRUE(body.exemption_requested());
  EXPECT_EQ(body.product_context().at("k"), "v");

  // Status query: 304 is not special for POST.
  portal_.push_reply(FakePortal::EXEMPTION_STATUS_PATH, {304, ""});
  pellis::ExemptionStatusRequest query;
  query.add_records()->set_incident_id("inc-1");
  auto status = rt_.run(portal_client::fetch_exemption_status(client_, query));
  ASSERT_FALSE(status.has_value());
  // The message ends in a colon and a space because the reply's text, which would follow, is
  // empty. For fetch_config the same status is a success without a value.
  EXPECT_EQ(status.error().message(), "Request to " + portal_.base_url() +
                                          "/pellis/api/v2/exemption-status failed with status "
                                          "304 Not Modified: ");
  pellis::ExemptionStatusRequest sent;
  ASSERT_TRUE(sent.ParseFromString(portal_.requests().back().body));
  EXPECT_EQ(sent.records(0).incident_id(), "inc-1");
}

TEST_F(PortalClientTest, TrailingSlashIsKeptInRequestUrls) {
  ASSERT_TRUE(update(portal_.base_url() + "/").has_value());
  auto r = fetch_config();  // the fake portal knows only the exact paths
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Request to " + portal_.base_url() +
                                     "//pellis/api/v2/config failed with status 404 Not Found: "
                                     "no such path");
  EXPECT_EQ(portal_.requests().back().path, "//pellis/api/v2/config");
}

TEST_F(PortalClientTest, EmptyTokenInstallsAClientThatSendsNothing) {
  // Installing succeeds although no request can be made yet. The refusal comes at the request
  // itself, before anything is sent, and its message differs from the one for a missing client.
  auto r = update(portal_.base_url(), "");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  auto fetched = fetch_config();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), "Cannot make request - no access token available yet");
  EXPECT_TRUE(portal_.requests().empty());
}

TEST_F(PortalClientTest, NoClientBeforeCredentials) {
  auto fetched = fetch_config();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), "No HTTP client available - waiting for access token");
  // GET and POST calls must give the same message here, since both depend on the same installed
  // client.
  auto created = rt_.run(portal_client::create_exemption_request(
      client_, "i", pellis::PRODUCT_TYPE_DLP_INLINE, "u", "j", {}));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "No HTTP client available - waiting for access token");
}

TEST_F(PortalClientTest, LineBreaksInCredentialsAreRefused) {
  ASSERT_TRUE(update(portal_.base_url()).has_value());
  // A CR LF inside a header value would end that header and let the rest be read as a further one.
  // Building the client is refused as a whole, so the value is not shortened or sent in part.
  auto r = update(portal_.base_url(), "tok\r\nX-Injected: 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to build HTTP client");
  // The previous client stays installed.
  ASSERT_TRUE(fetch_config().has_value());
  EXPECT_EQ(portal_.requests().back().header("X-Injected"), nullptr);
}

TEST_F(PortalClientTest, TransportFailuresAndUnverifiedCertificates) {
  // The certificate names portal.test.corvantis.com only.
  std::string wrong = std::string("https://") + WRONG_HOST + ":" + std::to_string(portal_.port());
  // The update succeeds since it checks the address alone and opens no connection. The host name
  // fits the allowlist; the mismatch with the certificate comes to light at the first transfer.
  ASSERT_TRUE(update(wrong).has_value());
  auto r = fetch_config();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Failed to send GET request to " + wrong +
                                          "/pellis/api/v2/config: ",
                                      0),
            0u)
      << r.error().message();
  // The TLS handshake fails before the request is written, so neither the token nor the path
  // reaches the server.
  EXPECT_TRUE(portal_.requests().empty());
}

TEST_F(PortalClientTest, RedirectsAreNotFollowed) {
  ASSERT_TRUE(update(portal_.base_url()).has_value());
  ScriptedReply redirect{302, ""};
  // The target is a path that the fake portal answers, so following it would leave a second
  // recorded request and a successful status instead of an error.
  redirect.headers = {{"Location", portal_.base_url() + FakePortal::ASSETS_PATH}};
  portal_.push_reply(FakePortal::CONFIG_PATH, redirect);
  auto r = fetch_config();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("failed with status 302 Found"), std::string::npos);
  EXPECT_EQ(r.error().http_status(), 302);
  ASSERT_EQ(portal_.requests().size(), 1u) << "the Location was followed";
  EXPECT_EQ(portal_.requests()[0].path, FakePortal::CONFIG_PATH);
}

// Each failed reply carries its HTTP status and the code of that status; transport failures
// carry neither.
TEST_F(PortalClientTest, FailedRepliesCarryTheirStatusAndCode) {
  ASSERT_TRUE(update(portal_.base_url()).has_value());
  struct Case {
    int status;
    base::Code code;
  };
  // Callers judge an error by its code, so these pairs are a contract. 401 and 403 keep separate
  // codes although handle_auth_failure treats them alike.
  const Case cases[] = {{401, base::Code::Unauthenticated}, {403, base::Code::PermissionDenied},
                        {404, base::Code::NotFound},        {429, base::Code::ResourceExhausted},
                        {400, base::Code::InvalidArgument}, {500, base::Code::Internal},
                        {503, base::Code::Unavailable},     {504, base::Code::DeadlineExceeded}};
  for (const auto& c : cases) {
    portal_.push_reply(FakePortal::CONFIG_PATH, {c.status, "x"});
    auto r = fetch_config();
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().http_status(), c.status);
    EXPECT_EQ(r.error().code(), c.code) << c.status;
  }
  // Nobody listens on the address: the transfer fails before any reply.
  ASSERT_TRUE(update("https://" + std::string(fixtures::PORTAL_TEST_HOST) + ":1").has_value());
  auto r = fetch_config();
  ASSERT_FALSE(r.has_value());
  // Zero means that no HTTP reply arrived. The code alone would not show this, because a 503 reply
  // gives Unavailable as well.
  EXPECT_EQ(r.error().http_status(), 0);
  EXPECT_EQ(r.error().code(), base::Code::Unavailable);
}

// A reply whose body breaks off keeps the status that arrived: an error reply still reads as
// one (its text unknown), and a success reply fails with the reading context.
TEST_F(PortalClientTest, AReplyCutShortKeepsItsStatus) {
  ASSERT_TRUE(update(portal_.base_url()).has_value());
  const std::string url = portal_.base_url() + FakePortal::CONFIG_PATH;
  fixtures::LogCapture log(g_env.log_path);

  ScriptedReply denied{401, std::string(4000, 'd')};
  // The portal breaks the connection off before the announced body is complete, so the status line
  // and headers arrive but the body does not.
  denied.cut_short = true;
  portal_.push_reply(FakePortal::CONFIG_PATH, denied);
  auto r = fetch_config();
  ASSERT_FALSE(r.has_value());
  // The part of the body that did arrive is not quoted; "Unknown error" takes its place. The
  // status matters more here: a cut-off 401 must still count as an authorisation failure.
  EXPECT_EQ(r.error().message(),
            "Request to " + url + " failed with status 401 Unauthorized: Unknown error");
  EXPECT_EQ(r.error().http_status(), 401);
  EXPECT_EQ(r.error().code(), base::Code::Unauthenticated);
  EXPECT_TRUE(log.contains("HTTP request failed - URL: " + url +
                           ", Status: 401 Unauthorized, Error: Unknown error"));
  EXPECT_TRUE(log.contains("GET request to " + url + " failed: Request to " + url));

  ScriptedReply partial{200, std::string(4000, 'x')};
  partial.cut_short = true;
  portal_.push_reply(FakePortal::CONFIG_PATH, partial);
  auto ok_status = fetch_config();
  ASSERT_FALSE(ok_status.has_value());
  EXPECT_EQ(ok_status.error().message(), "Failed to read response body from " + url);
  // An error can carry status 200, so http_status() must not be read as a sign of success;
  // has_value() decides that.
  EXPECT_EQ(ok_status.error().http_status(), 200);
  EXPECT_TRUE(log.contains("GET request to " + url + " failed: Failed to read response body from " + url));
}

// An error body that is not valid UTF-8 still yields a text: each bad sequence becomes U+FFFD.
TEST_F(PortalClientTest, ErrorBodiesAreReadAsText) {
  ASSERT_TRUE(update(portal_.base_url()).has_value());
  // The space after \xff also ends the hex escape in C++; a letter from a to f directly behind it
  // would be read as part of the number.
  portal_.push_reply(FakePortal::CONFIG_PATH, {500, "bad \xff body"});
  auto r = fetch_config();
  ASSERT_FALSE(r.has_value());
  // EF BF BD is U+FFFD in UTF-8. One bad byte gives one replacement character, and the text on
  // both sides of it is kept.
  EXPECT_EQ(r.error().message(), "Request to " + portal_.base_url() +
                                     "/pellis/api/v2/config failed with status 500 Internal "
                                     "Server Error: bad \xEF\xBF\xBD body");
}

// Tokens never reach the log, while the request records do.
TEST_F(PortalClientTest, CredentialsStayOutOfTheLog) {
  // Unusual token texts, so that a match in the log cannot be a coincidence with other records.
  ASSERT_TRUE(update(portal_.base_url(), "secret-access-4711", "secret-identity-0815").has_value());
  ASSERT_TRUE(fetch_config(7).has_value());
  pellis::ExemptionStatusRequest query;
  ASSERT_TRUE(rt_.run(portal_client::fetch_exemption_status(client_, query)).has_value());
  // Records may still be buffered. Without the flush the file could lack them, and the checks for
  // absent tokens would pass without proving anything.
  logger::flush();
  std::string log = fixtures::read_file(g_env.log_path);
  EXPECT_NE(log.find("Sending GET request to: " + portal_.base_url() + "/pellis/api/v2/config?v=7"),
            std::string::npos)
      << log;
  // Finding the request records shows that logging was at work, which gives the two absence checks
  // below their meaning.
  EXPECT_NE(log.find("Received empty response from "), std::string::npos);
  EXPECT_EQ(log.find("secret-access-4711"), std::string::npos);
  EXPECT_EQ(log.find("secret-identity-0815"), std::string::npos);
}

// One request at a time across the service, and the transfer never occupies a worker thread.
TEST(PortalClientSerialisation, OneRequestAtATimeOffTheWorkerThreads) {
  // With one worker, a transfer that blocked it would stop the ticker. With four blocking threads
  // there is room for three transfers at once, so a limit of one must come from the client and not
  // from a full pool.
  test_support::TestRuntime rt(/*workers=*/1, /*blocking=*/4);
  FakePortal portal(g_env.pki);
  auto client = std::make_shared<PortalClient>(rt.executor(), rt.blocking());
  ASSERT_TRUE(
      rt.run(portal_client::update_credentials(client, portal.base_url(), "tok", "id")).has_value());
  // set_reply gives a standing reply, needed because this path is fetched twice. The delay keeps
  // each request open long enough for an overlap to be seen.
  portal.set_reply(FakePortal::CONFIG_PATH, {200, "", std::chrono::milliseconds(200)});
  portal.set_reply(FakePortal::EXEMPTION_STATUS_PATH, {200, "", std::chrono::milliseconds(200)});

  // Three requests of 200 ms take at least 600 ms, room for about 30 ticks of 20 ms. The test asks
  // for 10, which leaves slack for a slow machine but not for a worker blocked throughout.
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false};
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done.load()) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
      ++ticks;
    }
  };
  auto ticker_task = ticker;  // named local: no temporary coroutine lambda inside co_spawn
  auto ticker_future = asio::co_spawn(rt.executor(), ticker_task(), asio::use_future);

  // Captures nothing and takes the client by value: the reference is then held in the coroutine's
  // frame and does not depend on the lambda object.
  auto fetch = [](portal_client::PortalClientRef c) -> asio::awaitable<bool> {
    auto r = co_await portal_client::fetch_config(c, std::nullopt);
    co_return r.has_value();
  };
  auto status = [](portal_client::PortalClientRef c) -> asio::awaitable<bool> {
    auto r = co_await portal_client::fetch_exemption_status(c, pellis::ExemptionStatusRequest{});
    co_return r.has_value();
  };
  // All three are started before any is awaited, on two different paths, so the limit is tested
  // across endpoints and not just for one.
  auto f1 = asio::co_spawn(rt.executor(), fetch(client), asio::use_future);
  auto f2 = asio::co_spawn(rt.executor(), status(client), asio::use_future);
  auto f3 = asio::co_spawn(rt.executor(), fetch(client), asio::use_future);
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(f2.get());
  EXPECT_TRUE(f3.get());
  // Must come after the three results and before the wait below: set earlier, it would end the
  // tick count too soon; not set, the ticker would run on and get() would not return. The wait
  // also keeps the captured locals alive until the ticker is done.
  done = true;
  ticker_future.get();

  EXPECT_EQ(portal.requests().size(), 3u);
  EXPECT_EQ(portal.max_in_flight(), 1);
  // Three 200 ms requests ran one after the other while the only worker kept ticking.
  EXPECT_GE(ticks.load(), 10);
}

// The authorisation-failure reaction.
class AuthFailureTest : public PortalClientTest {
 protected:
  // The app shares client_ with the base fixture, so what handle_auth_failure does to the client
  // shows in fetch_config() and update().
  AuthFailureTest()
      : app_(std::make_shared<notification_app::NotificationApp>(rt_.executor(), nullptr,
                                                                 client_)) {}
  notification_app::NotificationAppRef app_;
};

TEST_F(AuthFailureTest, UnauthorizedAndForbiddenClearTheClientAndAskTheAgent) {
  auto queue = notification_app::make_frame_queue(rt_.executor());
  // Puts the queue where the connection to the agent would put its own. The guard is released when
  // this coroutine ends, so the lock is free again for handle_auth_failure.
  rt_.run([](notification_app::NotificationAppRef app,
             notification_app::FrameQueueRef q) -> asio::awaitable<void> {
    auto g = co_await app->vantor_sender.lock();
    *g = q;
  }(app_, queue));

  for (int status : {401, 403}) {
    ASSERT_TRUE(update(portal_.base_url()).has_value());
    portal_.push_reply(FakePortal::CONFIG_PATH, {status, "denied"});
    auto r = fetch_config();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Request to " + portal_.base_url() + "/pellis/api/v2/config failed with status " +
                  http_client::status_text(status) + ": denied");
    rt_.run(notification_app::handle_auth_failure(app_, r.error()));

    auto after = fetch_config();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "No HTTP client available - waiting for access token");

    // try_receive does not wait, so the frame must already be queued when handle_auth_failure
    // returns.
    std::optional<ipc_client::IpcMessage> got = queue->try_receive();
    ASSERT_TRUE(got) << status;
    EXPECT_EQ(got->message_type, pellis::vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST);
    EXPECT_TRUE(got->payload.empty());
    // The same credentials rebuild the client.
    auto again = update(portal_.base_url());
    ASSERT_TRUE(again.has_value());
    // The token has not changed since the start of this round, so true shows that the clearing was
    // complete. It also leaves the next status with an installed client.
    EXPECT_TRUE(*again);
  }
}

// An error that carries a code or an HTTP status is judged by it alone; only an error nobody
// classified is judged by the words of its outermost message.
TEST_F(AuthFailureTest, TheStatusDecidesAndWordsOnlyWithoutOne) {
  struct Case {
    base::Error error;
    bool clears;
  };
  // With a status or code, digits in an address do not count: "v=20240403" contains 403 and
  // "v=1401" contains 401, yet both keep the client. Without one, words decide regardless of case,
  // so "Forbidden zone" clears it despite the 500 in the text. The last case has its 401 in an
  // inner message, behind "Failed to fetch config", and is not matched; the first has the same
  // context but is recognised by its status.
  const Case cases[] = {
      {base::Error(base::Code::Unauthenticated, "Request to x failed with status 401 Unauthorized: a")
           .with_http_status(401)
           .context("Failed to fetch config"),
       true},
      {base::Error(base::Code::PermissionDenied, "status 403").with_http_status(403), true},
      {base::Error(base::Code::Internal,
                   "Request to https://h/p?v=20240403 failed with status 500 Internal Server Error: x")
           .with_http_status(500),
       false},
      {base::Error(base::Code::Unavailable,
                   "Request to x failed with status 502 Bad Gateway: forbidden")
           .with_http_status(502),
       false},
      {base::Error(base::Code::DeadlineExceeded,
                   "Failed to send GET request to https://h/p?v=1401: Timeout was reached"),
       false},
      {base::Error("Request to x failed with status 500 Internal Server Error: Forbidden zone"), true},
      {base::Error("GET https://h/p?v=401 went wrong"), true},
      {base::Error("UNAUTHORIZED"), true},
      {base::Error("Request to x failed with status 500 Internal Server Error: boom"), false},
      {base::Error("401 Unauthorized").context("Failed to fetch config"), false},
  };
  for (const auto& c : cases) {
    // Restores the client if the previous case cleared it; if it was kept, the same credentials
    // change nothing. Each case thus starts with an installed client.
    ASSERT_TRUE(update(portal_.base_url()).has_value());
    // No agent connected: the client is still cleared (a WARN is logged).
    rt_.run(notification_app::handle_auth_failure(app_, c.error));
    auto g = rt_.run(client_->http_client.lock());
    // The guard g ends with each round, which frees the lock before the next update and reaction.
    EXPECT_EQ(g->has_value(), !c.clears) << c.error.chain();
  }
}

// Marker words in the URL or the body of a reply that is no authorisation failure change nothing.
TEST_F(AuthFailureTest, MarkerWordsOutsideTheStatusKeepTheClient) {
  ASSERT_TRUE(update(portal_.base_url()).has_value());
  portal_.push_reply(FakePortal::CONFIG_PATH, {500, "boom"});
  portal_.push_reply(FakePortal::CONFIG_PATH, {502, "forbidden"});
  // The versions go into the address as "v=20240403" and "v=1401", so the real messages contain
  // 403 and 401. The first meets the 500 reply, the second the 502 whose body says "forbidden".
  for (std::uint64_t version : {20240403u, 1401u}) {
    auto r = fetch_config(version);
    ASSERT_FALSE(r.has_value());
    rt_.run(notification_app::handle_auth_failure(app_, r.error()));
    auto g = rt_.run(client_->http_client.lock());
    EXPECT_TRUE(g->has_value()) << r.error().message();
  }
}

TEST_F(AuthFailureTest, AFullAgentQueueDoesNotBlockTheReaction) {
  // Room for a single frame, which the next line fills. Nobody reads this queue, so a reaction
  // that waited for space would keep rt_.run from returning.
  auto queue = std::make_shared<notification_app::FrameQueue>(rt_.executor(), 1);
  ASSERT_TRUE(queue->try_send(ipc_client::IpcMessage{}));
  rt_.run([](notification_app::NotificationAppRef app,
             notification_app::FrameQueueRef q) -> asio::awaitable<void> {
    auto g = co_await app->vantor_sender.lock();
    *g = q;
  }(app_, queue));
  ASSERT_TRUE(update(portal_.base_url()).has_value());
  rt_.run(notification_app::handle_auth_failure(
      app_, base::Error(base::Code::Unauthenticated, "status 401 Unauthorized").with_http_status(401)));
  auto g = rt_.run(client_->http_client.lock());
  // The client is cleared even though the agent's queue had no room: dropping refused credentials
  // must not depend on the agent being reachable.
  EXPECT_FALSE(g->has_value());
}

}  // namespace

int main(int argc, char** argv) {
  // WRONG_HOST needs its own entry among the hosts. Without it the name would not resolve, and the
  // certificate test could pass on a failed lookup without having reached the certificate.
  return test_support::run_portal_tests(
      argc, argv,
      {.name = "quenlow-portal-test", .more_hosts = {WRONG_HOST}},
      g_env);
}
