// The user-interface server in this process, on its real socket (inside a private /Library),
// with a real database file, the fake portal over TLS and a desktop client that speaks the
// frames: history pages, deletions, exemption requests, the display language, chart history.
// The session's user is recorded directly, as the agent's credentials would.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <future>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/paths.h"
#include "pellis/exemption.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "proto/names.h"
#include "service/config.h"
#include "service/incident.h"
#include "service/notification_app.h"
#include "service/portal_client.h"
#include "service/ui_client.h"
#include "service/vantor_client.h"
#include "tests/db/test_support.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/test_runtime.h"
#include "tests/service/portal_test_main.h"
#include "ui.pb.h"

namespace {

namespace asio = boost::asio;
namespace vantor = pellis::vantor;
using namespace std::chrono_literals;
using fixtures::DesktopClient;
using fixtures::FakePortal;

constexpr auto LIMIT = 10s;
using fixtures::until;
fixtures::TestPki* g_pki = nullptr;

// A request handler that holds the first request until `release`, and counts what it handled.
struct HeldHandler {
  explicit HeldHandler(const asio::any_io_executor& ex) : gate(ex, 1) {}
  svc::SignalChannel gate;
  std::atomic<int> entered{0};
  std::atomic<int> handled{0};
  std::atomic<bool> cancelled{false};
  void release() { gate.try_send(boost::system::error_code{}); }
};

asio::awaitable<base::Status> hold_first(std::shared_ptr<HeldHandler> held) {
  if (held->entered++ == 0) {
    auto [ec] = co_await held->gate.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) held->cancelled = true;
  }
  ++held->handled;
  co_return base::Status{};
}

ui_client::MessageHandler holding(std::shared_ptr<HeldHandler> held) {
  return [held](notification_app::NotificationAppRef, std::uint32_t, ipc_client::IpcMessage) {
    return hold_first(held);
  };
}

class UiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "Assets");
    auto opened = db::initialize(dir_.path() / "Data" / "pellis.db", config::load_default_templates(dir_.path() / "Assets"),
                               config::load_default_brand_profile(dir_.path() / "Assets"));
    ASSERT_TRUE(opened) << opened.error().chain();
    database_ = std::make_shared<svc::AsyncLock<db::Database>>(rt_.executor(), std::move(*opened));
    portal_ = std::make_shared<portal_client::PortalClient>(rt_.executor(), rt_.blocking());
    app_ = std::make_shared<notification_app::NotificationApp>(rt_.executor(), database_, portal_);
    server_ = svc::spawn_task(rt_.executor(), ui_client::run_server(app_, shutdown_.subscribe()),
                              "user-interface server", {});
  }
  void TearDown() override {
    client_.reset();
    shutdown_.send();
    rt_.run(server_.join());
    for (int i = 0; i < 500 && ui_client::live_connections().value() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // Connects and takes the first frame, which must be the feature bits.
  DesktopClient& connect() {
    auto client = DesktopClient::connect(paths::ipc_socket_path(paths::UI_ENDPOINT_ID), LIMIT);
    EXPECT_TRUE(client);
    client_.emplace(std::move(*client));
    auto first = client_->read(LIMIT);
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(first->type, vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO);
    }
    return *client_;
  }
  // A connection served with `held` as its handler, over a socket pair, once the handler holds
  // its first request (an empty SetLocaleRequest).
  struct HeldConnection {
    std::unique_ptr<ipc_client::IpcSocket> peer;
    std::future<void> ended;
  };
  HeldConnection serve_holding(const std::shared_ptr<HeldHandler>& held) {
    auto strand = asio::make_strand(rt_.executor());
    HeldConnection connection{std::make_unique<ipc_client::IpcSocket>(strand), {}};
    ipc_client::IpcSocket served(strand);
    asio::local::connect_pair(*connection.peer, served);
    connection.ended = asio::co_spawn(
        strand, ui_client::handle_connection(std::move(served), app_, holding(held)),
        asio::use_future);
    const std::string frame("\x01\x00\x00\x00\x1d", 5);
    EXPECT_EQ(asio::write(*connection.peer, asio::buffer(frame)), frame.size());
    EXPECT_TRUE(until([&] { return held->entered.load() == 1; }));
    return connection;
  }
  void login(const std::string& user) {
    rt_.run([](notification_app::NotificationAppRef app, std::string u) -> asio::awaitable<void> {
      auto g = co_await app->session_users.lock();
      (*g)[0] = u;
    }(app_, user));
  }
  // Rows are written before the request that reads them; the pool is safe across threads.
  db::Database& database() { return database_->unsafe_value(); }
  void store_template(const std::string& id = "tpl-1",
                      const std::string& title = "Blocked {file_name}",
                      std::optional<int> max_feedback_length = std::nullopt) {
    pellis::EventConfig config;
    config.mutable_message_content()->set_title(title);
    if (max_feedback_length) {
      config.mutable_feedback_config()->set_max_feedback_length(*max_feedback_length);
    }
    auto* fr = config.mutable_message_content()->add_localizations();
    fr->set_locale(pellis::LOCALE_FR_FR);
    fr->set_title("Bloqué {file_name}");
    config.mutable_exemption_config()->set_exemption_requests(pellis::USER_ACTION_TYPE_ALLOWED);
    auto connection = database().connection();
    ASSERT_TRUE(connection);
    auto stmt = (*connection)->prepare(
        "INSERT INTO event_templates (template_id, brand_profile_id, product_type, event_type, "
        "enabled, event_config_data, version) VALUES (?2, 'bp', 1, "
        "'DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE', 1, ?1, 1)");
    ASSERT_TRUE(stmt);
    stmt->bind_blob(1, config.SerializeAsString());
    stmt->bind(2, id);
    ASSERT_TRUE(stmt->execute());
  }
  void store(const db::EventDetails& e) { ASSERT_TRUE(db::store_event_details(database(), e)); }
  // Sends a request and reads the answer of `answer_type`.
  template <class Answer, class Request>
  Answer ask(int type, const Request& request, int answer_type,
             std::chrono::milliseconds limit = LIMIT) {
    EXPECT_TRUE(client_->send_message(type, request));
    auto answer = client_->read_message<Answer>(answer_type, limit);
    EXPECT_TRUE(answer);
    return answer.value_or(Answer{});
  }
  ui::GetEventsResponse page(std::int64_t min, std::int64_t max,
                             std::chrono::milliseconds limit = LIMIT) {
    ui::GetEventsRequest request;
    request.set_min_timestamp(min);
    request.set_max_timestamp(max);
    return ask<ui::GetEventsResponse>(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, request,
                                      vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, limit);
  }
  bool remove(const std::string& id, bool all) {
    ui::DeleteIncidentsRequest request;
    request.set_incident_id(id);
    request.set_delete_all(all);
    return ask<ui::DeleteIncidentsResponse>(vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_REQUEST,
                                            request,
                                            vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE)
        .success();
  }
  ui::ExemptionResponse exempt(const std::string& id, int product_type,
                               const std::string& justification =
                                   "Needed for the Q3 audit \xe2\x80\x94 ok?") {
    return ask<ui::ExemptionResponse>(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST,
                                      exemption_request(id, product_type, justification),
                                      vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE);
  }
  static ui::ExemptionRequest exemption_request(const std::string& id, int product_type,
                                                const std::string& justification) {
    ui::ExemptionRequest request;
    request.set_incident_id(id);
    request.set_product_type(product_type);
    request.set_justification(justification);
    return request;
  }
  // The exemption status stored for `id` (-1 when there is no such row).
  int stored_status(const std::string& id) {
    auto row = db::get_event(database(), id);
    return row && *row ? static_cast<int>((*row)->exemption_status) : -1;
  }
  // The first history page, asked for on the current connection, with every frame on the way
  // to its answer checked: none may be of `stray_type` (an answer to another program's request).
  ui::GetEventsResponse page_without(int stray_type) {
    EXPECT_TRUE(client_->send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST,
                                      ui::GetEventsRequest{}));
    for (;;) {
      std::optional<fixtures::Frame> frame = client_->read(LIMIT);
      if (!frame) {
        ADD_FAILURE() << "no history answer";
        return {};
      }
      EXPECT_NE(frame->type, stray_type) << "an answer to an earlier program's request";
      if (frame->type != vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE) continue;
      ui::GetEventsResponse history;
      EXPECT_TRUE(history.ParseFromString(frame->payload));
      return history;
    }
  }
  // jdoe logged in with his incident "mine", and a client for `portal`, whose first exemption
  // request is held until the promise returned is set (or for far longer than any wait here).
  std::promise<void> hold_first_exemption_post(FakePortal& portal) {
    std::promise<void> release;
    fixtures::ScriptedReply held;
    held.before_reply = [released = release.get_future().share()] {
      released.wait_for(6 * LIMIT);
    };
    portal.push_reply(FakePortal::EXEMPTION_REQUEST_PATH, held);
    store_template();
    store(storage_test::make_event("mine", "jdoe", 1, 100));
    login("jdoe");
    EXPECT_TRUE(
        rt_.run(portal_client::update_credentials(portal_, portal.base_url(), "tok", "id")));
    return release;
  }
  // The ways a desktop connection ends: its program closes, a frame written to it fails (the
  // program reads nothing more), or a stalled queue stops it.
  enum class End { PeerCloses, WriteFails, Stopped };
  static constexpr End EVERY_END[] = {End::PeerCloses, End::WriteFails, End::Stopped};
  static const char* name(End end) {
    return end == End::PeerCloses ? "peer closes" : end == End::WriteFails ? "write fails"
                                                                           : "stopped";
  }
  // Ends the registered connection, whose program holds `fd`, that way; `close` closes `fd`.
  void end_connection(End end, int fd, const std::function<void()>& close) {
    switch (end) {
      case End::PeerCloses:
        close();
        break;
      case End::WriteFails: {
        ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
        ui::AlertDisplayInfo notice;
        rt_.run(ui_client::broadcast(app_, vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, notice));
        break;
      }
      case End::Stopped: {
        auto sessions = rt_.run(app_->ui_sessions.lock());
        ASSERT_EQ(sessions->size(), 1u);
        sessions->begin()->second.stop();
        break;
      }
    }
  }
  // How often the log holds `text` now.
  std::size_t logged(const std::string& text) const { return fixtures::count_of(log_.text(), text); }

  // The outgoing queue of the registered connection (none when there is none).
  notification_app::FrameQueueRef session_queue() {
    return rt_.run([](notification_app::NotificationAppRef app)
                       -> asio::awaitable<notification_app::FrameQueueRef> {
      auto sessions = co_await app->ui_sessions.lock();
      auto it = sessions->find(0);
      co_return it == sessions->end() ? nullptr : it->second.sender;
    }(app_));
  }
  // A template whose title repeats its file name a thousand times, then the application name:
  // large titles from small rows.
  void store_large_template() {
    std::string title;
    for (int i = 0; i < 1000; ++i) title += "{file_name}";
    store_template("tpl-large", title + "{app_name}");
  }
  // A notice of jdoe whose title is `size` bytes (after store_large_template).
  void store_large(const std::string& id, std::int64_t timestamp, std::size_t size) {
    auto e = storage_test::make_event(id, "jdoe", 1, timestamp);
    e.template_id = "tpl-large";
    e.parameters["file_name"] = std::string(size / 1000, 'f');
    e.parameters["app_name"] = std::string(size % 1000, 'a');
    store(e);
  }

  storage_test::LogCapture log_;
  test_support::TestRuntime rt_{4, 4};
  fixtures::TempDir dir_{"quenlow-ui-server"};
  notification_app::DatabaseRef database_;
  portal_client::PortalClientRef portal_;
  notification_app::NotificationAppRef app_;
  svc::ShutdownSender shutdown_{rt_.executor()};
  svc::TaskHandle server_;
  std::optional<DesktopClient> client_;
};

TEST_F(UiServerTest, HistoryPagesWithBothBoundsInTheCurrentLocale) {
  store_template();
  for (int i = 1; i <= 24; ++i) store(storage_test::make_event("own-" + std::to_string(i), "jdoe@corp", 1, 1000 + i));
  store(storage_test::make_event("other", "bob", 1, 5000));
  store(storage_test::make_event("cpu", "bob", 3, 900));  // monitoring: every user's
  auto& client = connect();

  ui::GetEventsResponse anonymous = page(0, 0);
  EXPECT_FALSE(anonymous.success());
  EXPECT_EQ(anonymous.error(), "User not logged in");
  EXPECT_EQ(anonymous.events_size(), 0);

  login("JDoe");
  ui::GetEventsResponse first = page(0, 0);
  ASSERT_TRUE(first.success()) << first.error();
  EXPECT_TRUE(first.has_more());
  ASSERT_EQ(first.events_size(), 20);
  EXPECT_EQ(first.events(0).incident_id(), "own-24");
  EXPECT_EQ(first.events(19).incident_id(), "own-5");
  EXPECT_EQ(first.events(0).message_title(), "Blocked report.pdf");
  EXPECT_TRUE(first.events(0).exemption_allowed());

  // The highest bound is inclusive, the lowest exclusive.
  ui::GetEventsResponse rest = page(1001, 1004);
  ASSERT_TRUE(rest.success());
  EXPECT_FALSE(rest.has_more());
  ASSERT_EQ(rest.events_size(), 3);
  EXPECT_EQ(rest.events(0).incident_id(), "own-4");
  EXPECT_EQ(rest.events(2).incident_id(), "own-2");

  ui::SetLocaleRequest locale;
  locale.set_locale("fr-FR");
  ASSERT_TRUE(client.send_message(vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST, locale));
  ui::GetEventsResponse french = page(0, 901);
  ASSERT_EQ(french.events_size(), 1);
  EXPECT_EQ(french.events(0).incident_id(), "cpu");
  EXPECT_EQ(page(1000, 1001).events(0).message_title(), "Bloqué report.pdf");
  EXPECT_TRUE(log_.contains("Locale updated to: FrFr (from 'fr-FR')"));

  // A row whose template is gone is left out; the page holds the rest.
  auto orphan = storage_test::make_event("orphan", "jdoe", 1, 2000);
  orphan.template_id = "gone";
  orphan.event_name = "NO_SUCH_EVENT";
  store(orphan);
  ui::GetEventsResponse skipped = page(0, 0);
  ASSERT_TRUE(skipped.success()) << skipped.error();
  EXPECT_TRUE(skipped.has_more());
  ASSERT_EQ(skipped.events_size(), 19);
  EXPECT_EQ(skipped.events(0).incident_id(), "own-24");
  EXPECT_TRUE(
      log_.contains("Skipping incident orphan in history: Default event template not "
                    "found: event_type=NO_SUCH_EVENT"));
}

// More notices than a page share one timestamp: the page takes all of them, and
// paging on from one below the oldest timestamp held reaches every older
// notice.
TEST_F(UiServerTest, PagingReachesEveryNoticeWhenManyShareATimestamp) {
  store_template();
  for (int i = 0; i < 30; ++i)
    store(storage_test::make_event(fmt::format("same-{}", i), "jdoe", 1, 5000));
  for (int i = 0; i < 3; ++i)
    store(storage_test::make_event(fmt::format("newer-{}", i), "jdoe", 1, 6000 + i));
  for (int i = 0; i < 25; ++i)
    store(storage_test::make_event(fmt::format("older-{}", i), "jdoe", 1, 1000 + i));
  connect();
  login("jdoe");

  std::set<std::string> seen;
  std::int64_t max = 0;
  int pages = 0;
  for (;;) {
    ui::GetEventsResponse got = page(0, max);
    ASSERT_TRUE(got.success()) << got.error();
    ++pages;
    for (const auto& e : got.events())
      EXPECT_TRUE(seen.insert(e.incident_id()).second) << e.incident_id();
    if (pages == 1) {
      EXPECT_EQ(got.events_size(),
                33);  // the three newer ones and the whole group of 30
      EXPECT_TRUE(got.has_more());
    }
    if (!got.has_more() || got.events_size() == 0) break;
    max = got.events(got.events_size() - 1).timestamp() - 1;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(seen.size(), 58u);
  EXPECT_TRUE(seen.contains("same-29"));
  EXPECT_TRUE(seen.contains("older-0"));
}

// Every history answer fits the frame the desktop program reads (the client here refuses larger
// ones as it does). A page stops before the entry that would not fit and ends with a whole
// timestamp group, so paging on from one below the oldest timestamp held reaches every notice
// that fits at all; an entry too large for any answer is skipped with a WARN.
TEST_F(UiServerTest, HistoryAnswersFitTheDesktopFrameAndPagingReachesTheRest) {
  store_template();
  store_large_template();
  constexpr std::size_t MB = 1'500'000;
  store_large("a", 6003, MB);  // three of these made one answer of 4.5 MB
  store_large("b", 6002, MB);
  store_large("c", 6001, MB);
  store_large("g-1", 5000, MB);  // a group that fits a page only on its own
  store_large("g-2", 5000, MB);
  store_large("huge", 4000, ipc_client::MAX_MESSAGE_SIZE);  // fits no answer
  for (int i = 0; i < 3; ++i) store(storage_test::make_event(fmt::format("s-{}", i), "jdoe", 1, 1000 + i));
  connect();
  login("jdoe");

  std::vector<std::vector<std::string>> pages;
  std::int64_t max = 0;
  for (;;) {
    ui::GetEventsResponse got = page(0, max);  // a frame over the limit would not be read
    ASSERT_TRUE(got.success()) << got.error();
    ASSERT_LE(got.ByteSizeLong(), incident::HISTORY_ANSWER_BYTES);
    pages.emplace_back();
    for (const auto& e : got.events()) pages.back().push_back(e.incident_id());
    std::sort(pages.back().begin(), pages.back().end());  // one second's notices in any order
    if (!got.has_more() || got.events_size() == 0) break;
    max = got.events(got.events_size() - 1).timestamp() - 1;
    ASSERT_LT(pages.size(), 10u);
  }
  const std::vector<std::vector<std::string>> expected = {
      {"a", "b"},  // c would not fit
      {"c"},       // g-2 would not fit, so g-1 waits for the next page with it
      {"g-1", "g-2", "s-0", "s-1", "s-2"},
  };
  EXPECT_EQ(pages, expected);
  EXPECT_TRUE(log_.contains("Skipping incident huge in history: its entry of "));
  EXPECT_TRUE(log_.contains("bytes does not fit in an answer of 4194303 bytes"));
}

// Notices too large for any answer fill more than a page above ordinary ones. The History page
// asks for the next page below the oldest notice it holds and stops at an answer that brings
// nothing new, so an answer that says more exist must carry notices: paging as it does reaches
// every ordinary one.
TEST_F(UiServerTest, PagingAsTheHistoryPageDoesReachesNoticesBelowSkippedOnes) {
  store_template();
  store_large_template();
  for (int i = 0; i < 25; ++i) store_large(fmt::format("huge-{}", i), 5000 + i, ipc_client::MAX_MESSAGE_SIZE);
  for (int i = 0; i < 30; ++i) store(storage_test::make_event(fmt::format("s-{}", i), "jdoe", 1, 1000 + i));
  connect();
  login("jdoe");

  std::set<std::string> seen;
  std::int64_t max = 0;
  for (int pages = 1;; ++pages) {
    ASSERT_LT(pages, 10);
    // The first answer reads and sizes every oversized entry before it skips it: under the
    // sanitizers that may take a while.
    ui::GetEventsResponse got = page(0, max, 120s);
    ASSERT_TRUE(got.success()) << got.error();
    std::size_t added = 0;
    for (const auto& e : got.events()) added += seen.insert(e.incident_id()).second ? 1 : 0;
    if (got.has_more()) {
      EXPECT_GT(got.events_size(), 0) << "page " << pages;
    }
    if (!got.has_more() || added == 0) break;
    std::int64_t oldest = got.events(0).timestamp();
    for (const auto& e : got.events()) oldest = std::min(oldest, e.timestamp());
    max = oldest - 1;
  }
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_TRUE(seen.contains("s-29"));
  EXPECT_TRUE(seen.contains("s-0"));
  EXPECT_TRUE(log_.contains("Skipping incident huge-0 in history: its entry of "));
}

// At the exact limit: an entry whose answer takes exactly the bytes the desktop program reads is
// sent (a frame of 4,194,304 bytes), one a byte larger is skipped.
TEST_F(UiServerTest, HistoryAnswerOfExactlyTheLimitIsSentOneByteMoreIsNot) {
  store_large_template();
  store_large("probe", 1000, 1010);
  connect();
  login("jdoe");
  ui::GetEventsResponse probe = page(0, 1000);
  ASSERT_EQ(probe.events_size(), 1);
  // The file name length that makes the one-entry answer of "edge" exactly the limit, by the
  // encoding's own count.
  probe.mutable_events(0)->set_incident_id("edge");
  probe.mutable_events(0)->set_timestamp(2000);
  std::size_t size = 10;
  for (int round = 0; round < 5; ++round) {
    probe.mutable_events(0)->set_message_title(std::string(size, 't'));
    const std::size_t bytes = probe.ByteSizeLong();
    if (bytes == incident::HISTORY_ANSWER_BYTES) break;
    size = size + incident::HISTORY_ANSWER_BYTES - bytes;
  }
  ASSERT_EQ(probe.ByteSizeLong(), incident::HISTORY_ANSWER_BYTES);
  store_large("edge", 2000, size);
  store_large("over", 3000, size + 1);

  ui::GetEventsResponse edge = page(1000, 2000);
  ASSERT_TRUE(edge.success());
  ASSERT_EQ(edge.events_size(), 1);
  EXPECT_EQ(edge.events(0).incident_id(), "edge");
  EXPECT_EQ(edge.ByteSizeLong(), incident::HISTORY_ANSWER_BYTES);

  ui::GetEventsResponse over = page(2000, 3000);
  ASSERT_TRUE(over.success());
  EXPECT_EQ(over.events_size(), 0);
  EXPECT_TRUE(log_.contains("Skipping incident over in history: its entry of"));
  // Both in one page: the larger one is skipped, the other still fits.
  ui::GetEventsResponse both = page(1000, 3000);
  ASSERT_EQ(both.events_size(), 1);
  EXPECT_EQ(both.events(0).incident_id(), "edge");
}

// Counts of one kind of refusal in a log: the refusals written in full, and the summaries with
// the refusals they sum up.
struct RefusalCounts {
  std::size_t full = 0;
  std::size_t summaries = 0;
  std::size_t summed = 0;
};

RefusalCounts count_refusals(const std::string& log, const std::string& full,
                             const std::regex& summary) {
  RefusalCounts counts;
  for (auto at = log.find(full); at != std::string::npos; at = log.find(full, at + 1)) {
    ++counts.full;
  }
  for (auto it = std::sregex_iterator(log.begin(), log.end(), summary); it != std::sregex_iterator();
       ++it) {
    ++counts.summaries;
    counts.summed += std::stoul((*it)[1].str());
  }
  return counts;
}


// Connects to the socket `name` in the working folder and closes at once, `count` times; false
// when a connection failed. Plain system calls only: it also runs in a forked child.
bool connect_and_close(const char* name, int count) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, name, sizeof(address.sun_path) - 1);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (!connected) return false;
  }
  return true;
}

// connect_and_close from a child running as uid 65534, a user the peer check refuses.
void connect_and_close_as_nobody(const char* name, int count) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    ::_exit(connect_and_close(name, count) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no uid change, 3: no connection";
}

// A peer that connects and closes as fast as it can, refused every time (a second desktop
// program while one is connected, or a user without a seat), makes the service write a bounded
// number of records: one refusal in full per interval, and one summary with the count of the
// others. The records of the connection that was let in stay as they are.
TEST_F(UiServerTest, RefusedConnectionsWriteABoundedNumberOfRecordsWithTheirCount) {
  constexpr auto INTERVAL = 2s;
  constexpr int CONNECTIONS = 400;
  ui_client::set_refusal_record_interval(INTERVAL);
  connect();  // holds session 0
  const std::filesystem::path socket = paths::ipc_socket_path(paths::UI_ENDPOINT_ID);
  const std::string name = socket.filename().string();
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(socket.parent_path());  // the child reaches it without /Library

  struct Case {
    const char* name;
    std::function<void()> flood;
    std::string full;
    std::regex summary;
  };
  const std::vector<Case> cases = {
      {"second desktop program",
       [&] { ASSERT_TRUE(connect_and_close(name.c_str(), CONNECTIONS)); },
       "Rejecting UI connection: session 0 already has a connection",
       std::regex(R"(Rejected (\d+) more UI connections for session 0 in the last 2 s)")},
      {"user without a seat",
       [&] { connect_and_close_as_nobody(name.c_str(), CONNECTIONS); },
       "Refusing UI connection from uid 65534 (pid ",
       std::regex(R"(Refused (\d+) more UI connections from uid 65534 in the last 2 s)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    c.flood();
    // Every refusal is accounted for: written in full or counted in a summary.
    RefusalCounts counts;
    EXPECT_TRUE(until(
        [&] {
          counts = count_refusals(log_.text(), c.full, c.summary);
          return counts.full + counts.summed >= CONNECTIONS;
        },
        60s))
        << counts.full << " in full, " << counts.summed << " summed up";
    const auto intervals = static_cast<std::size_t>(
        (std::chrono::steady_clock::now() - start) / INTERVAL + 1);
    EXPECT_EQ(counts.full + counts.summed, static_cast<std::size_t>(CONNECTIONS));
    EXPECT_GE(counts.full, 1u);
    EXPECT_LE(counts.full, intervals) << "not bounded per interval";
    EXPECT_LE(counts.summaries, counts.full);
  }
  std::filesystem::current_path(previous);
  ui_client::set_refusal_record_interval(ui_client::REFUSAL_RECORD_INTERVAL);

  // Each record that comes with a refusal, and the admitted connection's own, as often as the
  // refusals written in full.
  const std::string log = log_.text();
  const std::size_t rejections = fixtures::count_of(log, "Rejecting UI connection: session 0");
  const std::size_t refusals = fixtures::count_of(log, "Refusing UI connection from uid 65534");
  EXPECT_EQ(fixtures::count_of(log, "New UI client connected"), 1 + rejections + refusals);
  EXPECT_EQ(fixtures::count_of(log, "UI connection from session 0"), 1 + rejections);
  EXPECT_EQ(fixtures::count_of(log, "UI client connection established for session 0"), 1 + rejections);
  EXPECT_EQ(fixtures::count_of(log, "Error handling UI connection: UI already connected for session 0"),
            rejections);
  EXPECT_EQ(fixtures::count_of(log, "Registered UI connection for session 0"), 1u);
}

// Refusals counted in an interval that the server's stop cuts short are summed up as it stops.
TEST_F(UiServerTest, CountedRefusalsAreSummedUpWhenTheServerStops) {
  // The child connects once per try: the server must be listening before it does.
  ASSERT_TRUE(until([&] { return log_.contains("UI IPC server listening for connections at"); }));
  const std::filesystem::path socket = paths::ipc_socket_path(paths::UI_ENDPOINT_ID);
  const std::string name = socket.filename().string();
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(socket.parent_path());  // the child reaches it without /Library
  connect_and_close_as_nobody(name.c_str(), 5);
  std::filesystem::current_path(previous);
  // Accepted after the refused ones: once this one is served and the others' tasks are gone,
  // every refusal has been decided.
  connect();
  ASSERT_TRUE(until([] { return ui_client::live_connections().value() == 1; }));
  EXPECT_EQ(fixtures::count_of(log_.text(), "Refusing UI connection from uid 65534 (pid "), 1u);

  shutdown_.send();
  rt_.run(server_.join());
  EXPECT_TRUE(log_.contains("Refused 4 more UI connections from uid 65534 in the last 60 s"));
}

// Nothing the service queues for the desktop program exceeds the frame it reads (the client here
// refuses larger frames as it does, and a refused frame would end the stream): a message one byte
// over is not sent, with a record naming its incident, the send reports false and the connection
// goes on; a message of exactly the limit arrives.
TEST_F(UiServerTest, NoFrameExceedsTheDesktopFrameAndTheConnectionGoesOn) {
  auto& client = connect();
  login("jdoe@corp");
  ui::AlertDisplayInfo alert;
  ui::ExemptionResponse answer;
  ui::GetEventsResponse update;
  update.set_success(true);
  update.set_incremental(true);
  update.add_events();
  // The send's result; a broadcast has none.
  using Send = std::function<std::optional<bool>(const google::protobuf::Message&)>;
  struct Case {
    const char* name;
    google::protobuf::Message* message;
    std::string* incident;
    std::string* filler;
    int type;
    Send send;
  };
  const std::vector<Case> cases = {
      {"notice to its user", &alert, alert.mutable_incident_id(), alert.mutable_message_body(),
       vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
       [&](const auto& m) {
         return std::optional<bool>(rt_.run(ui_client::send_alert_to_user(app_, "JDoe", m)));
       }},
      {"notice to every session", &alert, alert.mutable_incident_id(),
       alert.mutable_message_title(), vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
       [&](const auto& m) {
         rt_.run(ui_client::broadcast(app_, vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, m));
         return std::optional<bool>();
       }},
      {"history update of one entry", &update, update.mutable_events(0)->mutable_incident_id(),
       update.mutable_events(0)->mutable_message_body(), vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE,
       [&](const auto& m) {
         return std::optional<bool>(rt_.run(ui_client::send_events_response(app_, "jdoe", m)));
       }},
      {"exemption answer", &answer, answer.mutable_incident_id(), answer.mutable_error_message(),
       vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE,
       [&](const auto& m) {
         return std::optional<bool>(rt_.run(ui_client::send_to_session(
             app_, 0, vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, m)));
       }},
  };
  // A long incident id with a line break: the record shows its first 64 characters, escaped.
  const std::string long_id = "inc-\n" + std::string(2'000'000, 'i');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alert.Clear();
    answer.Clear();
    update.mutable_events(0)->Clear();
    // Fills the message up to `bytes` by the encoding's own count.
    const auto fill_to = [&](std::size_t bytes) {
      std::size_t size = 0;
      for (int round = 0; round < 5 && c.message->ByteSizeLong() != bytes; ++round) {
        size = size + bytes - c.message->ByteSizeLong();
        c.filler->assign(size, 'f');
      }
      ASSERT_EQ(c.message->ByteSizeLong(), bytes);
    };
    *c.incident = long_id;
    fill_to(ipc_client::MAX_PAYLOAD_SIZE + 1);
    EXPECT_NE(c.send(*c.message), std::optional<bool>(true));
    EXPECT_TRUE(log_.contains(fmt::format(
        "Not sending {} for incident inc-\\n{}... (2000005 bytes) to UI session 0: its 4194304 "
        "bytes exceed the frame limit of 4194303 bytes",
        proto::ipc_message_type_name(c.type), std::string(59, 'i'))));

    *c.incident = "inc-edge";
    fill_to(ipc_client::MAX_PAYLOAD_SIZE);
    EXPECT_NE(c.send(*c.message), std::optional<bool>(false));
    auto frame = client.read(LIMIT);
    ASSERT_TRUE(frame) << "the connection did not go on";
    EXPECT_EQ(frame->type, c.type);
    EXPECT_EQ(frame->payload.size(), ipc_client::MAX_PAYLOAD_SIZE);
  }

  // The chart history the agent answers: one too large for a frame is not passed on either.
  vantor::GetAnalyticsDataResponse history;
  history.add_items()->set_timestamp(1);
  history.GetReflection()->MutableUnknownFields(&history)->AddLengthDelimited(
      15, std::string(ipc_client::MAX_PAYLOAD_SIZE, 'u'));
  rt_.run(notification_app::handle_analytics_response(app_, history));
  vantor::GetAnalyticsDataResponse small;
  small.add_items()->set_timestamp(2);
  rt_.run(notification_app::handle_analytics_response(app_, small));
  auto chart = client.read_message<vantor::GetAnalyticsDataResponse>(
      vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, LIMIT);
  ASSERT_TRUE(chart) << "the connection did not go on";
  ASSERT_EQ(chart->items_size(), 1);
  EXPECT_EQ(chart->items(0).timestamp(), 2);
  EXPECT_FALSE(log_.contains("Unregistered UI connection"));
}

// A desktop program that asks for page after page and reads nothing: its connection holds at
// most QUEUE_BYTES queued, far fewer frames than QUEUE_CAPACITY of pages this large, and is
// then ended as a stalled one.
TEST_F(UiServerTest, AClientThatStopsReadingHoldsAtMostTheQueuesBytes) {
  store_large_template();
  for (int i = 0; i < 20; ++i) store_large(fmt::format("row-{}", i), 1000 + i, 200'000);
  auto& client = connect();
  login("jdoe");
  const notification_app::FrameQueueRef queue = session_queue();
  ASSERT_TRUE(queue);
  ui::GetEventsRequest request;
  // Pages of about 4 MB each; the service may hang up before all are written.
  for (int i = 0; i < 150; ++i) {
    if (!client.send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, request)) break;
  }
  const std::string stalled = "UI session 0 has read no message for 1000 ms with ";
  std::size_t most = 0;
  // Slow under the sanitizers: every page is built in full before it is queued.
  ASSERT_TRUE(until(
      [&] {
        most = std::max(most, queue->bytes());
        return log_.contains("Unregistered UI connection for session 0");
      },
      60s));
  EXPECT_LE(most, notification_app::QUEUE_BYTES);
  const std::string log = log_.text();
  const std::size_t at = log.find(stalled);
  ASSERT_NE(at, std::string::npos) << "not ended as a stalled connection";
  const int waiting = std::stoi(log.substr(at + stalled.size()));
  EXPECT_GT(waiting, 0);
  EXPECT_LT(static_cast<std::size_t>(waiting), notification_app::QUEUE_CAPACITY / 4)
      << "bounded in frames only";
}

// A send waiting for room in a desktop connection's queue when the connection ends: the wait ends
// with it, as a closed channel, not a second later as a stalled connection.
TEST_F(UiServerTest, ASendWaitingForRoomEndsWithTheConnection) {
  auto& client = connect();
  const notification_app::FrameQueueRef queue = session_queue();
  ASSERT_TRUE(queue);
  ui::AlertDisplayInfo large;  // outlives every send of it
  large.set_message_body(std::string(1 << 20, 'b'));
  // The client reads nothing: sends go in until one has to wait.
  std::future<bool> pending;
  for (int i = 0; i < 100; ++i) {
    pending = asio::co_spawn(rt_.executor(),
                             ui_client::send_to_session(app_, 0,
                                                        vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                                        large),
                             asio::use_future);
    ASSERT_TRUE(until([&] {
      return queue->waiting() > 0 ||
             pending.wait_for(0s) == std::future_status::ready;
    }));
    if (queue->waiting() > 0) break;
    ASSERT_TRUE(pending.get());
  }
  ASSERT_EQ(queue->waiting(), 1u);
  client.close();
  ASSERT_EQ(pending.wait_for(LIMIT), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(log_.contains("Failed to send message to UI session 0: channel closed"));
  EXPECT_FALSE(log_.contains("has read no message"));
}

// A write that fails ends the connection with that failure's record, and no record of a read
// side that did not end it.
TEST_F(UiServerTest, AFailedWriteEndsTheConnectionWithItsOwnRecordOnly) {
  auto& client = connect();
  ASSERT_EQ(::shutdown(client.fd(), SHUT_RD), 0);
  // Answered at once (no agent): that write fails.
  ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
  ASSERT_TRUE(until([&] { return log_.contains("Unregistered UI connection for session 0"); }));
  EXPECT_TRUE(log_.contains("Failed to send message to UI session 0: Failed to write message"));
  EXPECT_FALSE(log_.contains("Read channel closed for session 0"));
}

// A session user whose id normalises to nothing still gets the answers to its
// own requests.
TEST_F(UiServerTest, AnswersReachTheAskingSessionWhateverItsUserNormalisesTo) {
  store_template();
  store(storage_test::make_event("corp-1", "@corp", 1, 100));
  store(storage_test::make_event("corp-2", "@corp", 1, 101));
  connect();
  for (const std::string user : {"@corp", "DOMAIN\\"}) {
    SCOPED_TRACE(user);
    login(user);
    ui::GetEventsResponse got = page(0, 0);
    EXPECT_TRUE(got.success()) << got.error();
    EXPECT_EQ(exempt("corp-1", 1).error_message(), "i18n::errors.exemption_processing_failed");
  }
  login("@corp");
  EXPECT_EQ(page(0, 0).events_size(), 2);
  EXPECT_TRUE(remove("corp-2", false));
  EXPECT_FALSE(*db::event_exists(database(), "corp-2"));
}

TEST_F(UiServerTest, DeletionOfOneOfAllAndOfAnotherUsersNotice) {
  store_template();
  store(storage_test::make_event("mine-1", "jdoe", 1, 100));
  store(storage_test::make_event("mine-2", "DOMAIN\\jdoe", 1, 101));
  store(storage_test::make_event("bobs", "bob", 1, 102));
  store(storage_test::make_event("cpu", "bob", 3, 103));
  connect();
  EXPECT_FALSE(remove("mine-1", false));  // not logged in
  EXPECT_TRUE(*db::event_exists(database(), "mine-1"));

  login("jdoe");
  EXPECT_FALSE(remove("bobs", false));
  EXPECT_TRUE(*db::event_exists(database(), "bobs"));
  EXPECT_TRUE(log_.contains("No incident found with incident_id: bobs for user_id: jdoe"));
  EXPECT_TRUE(remove("mine-1", false));
  EXPECT_FALSE(*db::event_exists(database(), "mine-1"));
  EXPECT_FALSE(remove("", false));
  EXPECT_TRUE(log_.contains("Neither delete_all nor incident_id specified"));

  EXPECT_TRUE(remove("bobs", true));  // all: the id is not looked at
  EXPECT_FALSE(*db::event_exists(database(), "mine-2"));
  EXPECT_FALSE(*db::event_exists(database(), "cpu"));
  EXPECT_TRUE(*db::event_exists(database(), "bobs"));
  EXPECT_TRUE(remove("", true));  // nothing left of the user: still a success
}

TEST_F(UiServerTest, ExemptionRequestsReachThePortalAndAuthorisationFailuresDropTheClient) {
  FakePortal portal(*g_pki);
  store_template();
  auto mine = storage_test::make_event("mine", "jdoe@corp", 1, 100);
  mine.product_context = {{"policy", "p-9"}, {"rule", "r"}};
  store(mine);
  store(storage_test::make_event("bobs", "bob", 1, 101));
  connect();

  ui::ExemptionResponse anonymous = exempt("mine", 1);
  EXPECT_FALSE(anonymous.success());
  EXPECT_EQ(anonymous.error_message(), "User not logged in");
  EXPECT_EQ(anonymous.incident_id(), "mine");

  login("CORP\\jdoe");
  // No HTTP client yet: a failure without any traffic.
  EXPECT_EQ(exempt("mine", 1).error_message(), "i18n::errors.exemption_processing_failed");
  ASSERT_TRUE(rt_.run(portal_client::update_credentials(portal_, portal.base_url(), "tok", "id")));

  ui::ExemptionResponse foreign = exempt("bobs", 1);
  EXPECT_FALSE(foreign.success());
  EXPECT_EQ(exempt("unknown", 1).error_message(), "i18n::errors.exemption_processing_failed");
  EXPECT_TRUE(portal.requests().empty());

  ui::ExemptionResponse ok = exempt("mine", 2);
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.exemption_status(), pellis::EXEMPTION_STATUS_PENDING);
  EXPECT_EQ(ok.error_message(), "");
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, FakePortal::EXEMPTION_REQUEST_PATH);
  pellis::ExemptionRequest body;
  ASSERT_TRUE(body.ParseFromString(requests[0].body));
  EXPECT_EQ(body.incident_id(), "mine");
  EXPECT_EQ(body.product_type(), 2);  // the request's, not the stored one
  EXPECT_EQ(body.user_id(), "jdoe@corp");
  EXPECT_EQ(body.justification(), "Needed for the Q3 audit \xe2\x80\x94 ok?");
  EXPECT_EQ(body.product_context().at("policy"), "p-9");
  EXPECT_EQ(body.product_context().size(), 2u);
  auto row = *db::get_event(database(), "mine");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->exemption_status, pellis::EXEMPTION_STATUS_PENDING);
  EXPECT_EQ(row->exemption_justification, "Needed for the Q3 audit \xe2\x80\x94 ok?");

  // 401: failure, the HTTP client is dropped and a connected agent is asked for credentials.
  auto agent = notification_app::make_frame_queue(rt_.executor());
  rt_.run([](notification_app::NotificationAppRef app,
             notification_app::FrameQueueRef q) -> asio::awaitable<void> {
    auto g = co_await app->vantor_sender.lock();
    *g = q;
  }(app_, agent));
  portal.push_reply(FakePortal::EXEMPTION_REQUEST_PATH, {401, "Unauthorized"});
  ui::ExemptionResponse refused = exempt("mine", 1);
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.exemption_status(), 0);
  EXPECT_EQ(refused.error_message(), "i18n::errors.exemption_processing_failed");
  EXPECT_FALSE(rt_.run(portal_->http_client.lock())->has_value());
  std::optional<ipc_client::IpcMessage> asked = agent->try_receive();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->message_type, vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST);
}

// A connection that ends while its exemption request is with the portal: a request the portal has
// accepted is still marked pending.
TEST_F(UiServerTest, AnExemptionThePortalAcceptedIsMarkedPendingAfterTheConnectionEnds) {
  FakePortal portal(*g_pki);
  portal.push_reply(FakePortal::EXEMPTION_REQUEST_PATH, {.status = 200, .delay = 500ms});
  store_template();
  store(storage_test::make_event("mine", "jdoe", 1, 100));
  auto& client = connect();
  login("jdoe");
  ASSERT_TRUE(rt_.run(portal_client::update_credentials(portal_, portal.base_url(), "tok", "id")));
  ui::ExemptionRequest request;
  request.set_incident_id("mine");
  request.set_product_type(1);
  request.set_justification("needed");
  ASSERT_TRUE(client.send_message(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST, request));
  ASSERT_TRUE(until([&] { return !portal.requests().empty(); }));
  {
    auto sessions = rt_.run(app_->ui_sessions.lock());
    ASSERT_EQ(sessions->size(), 1u);
    sessions->begin()->second.stop();
  }
  ASSERT_TRUE(until([&] { return log_.contains("Unregistered UI connection for session 0"); }));
  EXPECT_TRUE(until([&] {
    auto row = db::get_event(database(), "mine");
    return row && *row && (*row)->exemption_status == pellis::EXEMPTION_STATUS_PENDING;
  })) << "the accepted request was not marked pending";
}

// What the portal was asked, in order, as "METHOD path".
std::vector<std::string> portal_calls(const FakePortal& portal) {
  std::vector<std::string> calls;
  for (const auto& request : portal.requests()) calls.push_back(request.method + " " + request.path);
  return calls;
}

// The service's own portal work: a configuration fetch that goes ahead of desktop requests
// arriving after it, as the daily sync and the credentials handling do.
asio::awaitable<bool> fetch_as_the_service_does(portal_client::PortalClientRef portal) {
  svc::PriorityGate::Pass pass = portal->service_calls.enter();
  auto fetched = co_await portal_client::fetch_config(portal, std::nullopt);
  co_return fetched.has_value();
}

// A desktop program that ends its session while its exemption request waits for the portal (it
// reads nothing, so the next frame written to it fails), reconnects at once and asks again, round
// after round: however many rounds, one desktop request is with the portal or waiting for it.
// The others, for the same incident, get the failure answer at once and are not posted, and the
// service's own fetch, started after them, waits behind that one request alone.
TEST_F(UiServerTest, AProgramThatReconnectsInALoopHasOneExemptionPostAtThePortal) {
  FakePortal portal(*g_pki);
  std::promise<void> release = hold_first_exemption_post(portal);

  constexpr std::size_t ROUNDS = 8;
  const ui::ExemptionRequest request = exemption_request("mine", 1, std::string(400, 'j'));
  for (std::size_t round = 1; round <= ROUNDS; ++round) {
    SCOPED_TRACE(round);
    auto& client = connect();
    ASSERT_EQ(::shutdown(client.fd(), SHUT_RD), 0);
    ASSERT_TRUE(client.send_message(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST, request));
    ASSERT_TRUE(until([&] { return logged("Received ExemptionRequest") == round; }));
    if (round == 1) {
      ASSERT_TRUE(until([&] { return !portal.requests().empty(); }));
    }
    // A notice for the program: its write fails, if the answer's has not already.
    ui::AlertDisplayInfo notice;
    rt_.run(ui_client::broadcast(app_, vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, notice));
    client.close();
    ASSERT_TRUE(until([&] { return logged("Unregistered UI connection for session 0") == round; }));
  }
  auto fetched = asio::co_spawn(rt_.executor(), fetch_as_the_service_does(portal_),
                                asio::use_future);
  ASSERT_TRUE(until([&] { return log_.contains("Fetching pellis config"); }));
  release.set_value();
  ASSERT_EQ(fetched.wait_for(LIMIT), std::future_status::ready);
  EXPECT_TRUE(fetched.get());
  EXPECT_TRUE(until([&] { return stored_status("mine") == pellis::EXEMPTION_STATUS_PENDING; }))
      << "the request the portal took was not marked pending";

  const std::string post = std::string("POST ") + FakePortal::EXEMPTION_REQUEST_PATH;
  EXPECT_EQ(portal_calls(portal),
            (std::vector<std::string>{post, std::string("GET ") + FakePortal::CONFIG_PATH}));
  EXPECT_EQ(logged("Not posting exemption request for incident mine: another exemption request "
                   "is still with the portal"),
            ROUNDS - 1);
}

// A desktop program restarted while its exemption request is with the portal is registered and
// served at once. Its own request for the same incident is not posted again while the first is
// under way: it gets the failure answer at once. The first request's answer goes nowhere; the
// new program sees the incident pending in its history.
TEST_F(UiServerTest, ARestartedProgramIsServedWhileTheOldOnesRequestIsWithThePortal) {
  FakePortal portal(*g_pki);
  std::promise<void> release = hold_first_exemption_post(portal);
  auto& old_program = connect();
  ASSERT_TRUE(old_program.send_message(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST,
                                       exemption_request("mine", 1, "needed")));
  ASSERT_TRUE(until([&] { return !portal.requests().empty(); }));
  old_program.close();
  const bool unregistered =
      until([&] { return log_.contains("Unregistered UI connection for session 0"); }, LIMIT);
  if (!unregistered) release.set_value();
  ASSERT_TRUE(unregistered) << "the closed program's session waits for the portal";

  connect();
  const ui::ExemptionResponse again = exempt("mine", 1);
  EXPECT_FALSE(again.success());
  EXPECT_EQ(again.error_message(), "i18n::errors.exemption_processing_failed");
  EXPECT_EQ(portal.requests().size(), 1u) << "posted again while the first is under way";
  const ui::GetEventsResponse listed = page(0, 0);
  EXPECT_TRUE(listed.success()) << listed.error();
  EXPECT_EQ(listed.events_size(), 1);

  release.set_value();
  ASSERT_TRUE(until([&] { return stored_status("mine") == pellis::EXEMPTION_STATUS_PENDING; }));
  const ui::GetEventsResponse history = page_without(vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE);
  ASSERT_EQ(history.events_size(), 1);
  EXPECT_EQ(history.events(0).exemption_status(), pellis::EXEMPTION_STATUS_PENDING);
  EXPECT_EQ(portal.requests().size(), 1u);
}

// A justification longer than the limit the incident's page holds it to (its template's
// max_feedback_length when 1 or more, else 512), counted as the page counts it (UTF-16 code
// units), gets the failure answer and is not posted; one at the limit is posted.
TEST_F(UiServerTest, AJustificationLongerThanItsIncidentsLimitIsNotPosted) {
  FakePortal portal(*g_pki);
  store_template("tpl-1");
  store_template("tpl-300", "Blocked {file_name}", 300);
  store_template("tpl-0", "Blocked {file_name}", 0);
  connect();
  login("jdoe");
  ASSERT_TRUE(rt_.run(portal_client::update_credentials(portal_, portal.base_url(), "tok", "id")));
  const auto times = [](const std::string& text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::string two_bytes = "\xc3\xa9";          // U+00E9: one unit
  const std::string four_bytes = "\xf0\x9f\x98\x80";  // U+1F600: two units
  struct Case {
    const char* label;
    const char* template_id;
    std::string justification;
    bool posted;
  };
  const std::vector<Case> cases = {
      {"no feedback configuration: 512", "tpl-1", std::string(512, 'a'), true},
      {"no feedback configuration: 513", "tpl-1", std::string(513, 'a'), false},
      {"configured 300: 300", "tpl-300", std::string(300, 'a'), true},
      {"configured 300: 301", "tpl-300", std::string(301, 'a'), false},
      {"configured 0 means 512: 512", "tpl-0", std::string(512, 'a'), true},
      {"configured 0 means 512: 513", "tpl-0", std::string(513, 'a'), false},
      {"two-byte characters count once", "tpl-300", times(two_bytes, 300), true},
      {"characters above U+FFFF count twice", "tpl-300", times(four_bytes, 150), true},
      {"characters above U+FFFF, one unit over", "tpl-300", times(four_bytes, 150) + "a", false},
      {"a 4 MB justification", "tpl-1", std::string(4'000'000, 'a'), false},
  };
  int timestamp = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = fmt::format("incident-{}", timestamp);
    auto event = storage_test::make_event(id, "jdoe", 1, ++timestamp);
    event.template_id = c.template_id;
    store(event);
    const std::size_t before = portal.requests().size();
    const ui::ExemptionResponse answer = exempt(id, 1, c.justification);
    EXPECT_EQ(answer.success(), c.posted) << answer.error_message();
    const auto requests = portal.requests();
    ASSERT_EQ(requests.size(), before + (c.posted ? 1 : 0));
    if (c.posted) {
      pellis::ExemptionRequest body;
      ASSERT_TRUE(body.ParseFromString(requests.back().body));
      EXPECT_EQ(body.justification(), c.justification);
      EXPECT_EQ(stored_status(id), pellis::EXEMPTION_STATUS_PENDING);
    } else {
      EXPECT_EQ(answer.error_message(), "i18n::errors.exemption_processing_failed");
      EXPECT_EQ(answer.incident_id(), id);
      EXPECT_EQ(stored_status(id), pellis::EXEMPTION_STATUS_UNSPECIFIED);
      EXPECT_TRUE(log_.contains(fmt::format("Not posting exemption request for incident {}: its "
                                            "justification of ",
                                            id)));
    }
  }
}

// A deletion the program sent just before it ended, still waiting for the database, is carried
// out after its session has ended, whether the program closed, a write to it failed or a
// stalled queue stopped it. The next program is registered meanwhile, and the deletion's answer
// does not reach it.
TEST_F(UiServerTest, ADeletionSentJustBeforeTheProgramEndsIsCarriedOut) {
  store_template();
  login("jdoe");
  std::size_t round = 0;
  std::size_t ended = 0;
  for (const End end : EVERY_END) {
    SCOPED_TRACE(name(end));
    const std::string id = fmt::format("gone-{}", ++round);
    store(storage_test::make_event(id, "jdoe", 1, 100));
    auto& program = connect();
    std::optional<svc::AsyncLock<db::Database>::Guard> busy(rt_.run(database_->lock()));
    ui::DeleteIncidentsRequest request;
    request.set_incident_id(id);
    ASSERT_TRUE(program.send_message(vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_REQUEST, request));
    ASSERT_TRUE(until([&] { return logged("Received DeleteIncidentsRequest") == round; }));
    end_connection(end, program.fd(), [&] { program.close(); });
    ASSERT_TRUE(until([&] {
      return logged("Unregistered UI connection for session 0") == ended + 1;
    })) << "the session waits for the database";
    ++ended;
    auto& next = connect();
    busy.reset();
    EXPECT_TRUE(until([&] { return !*db::event_exists(database(), id); }))
        << "the deletion was dropped";
    EXPECT_TRUE(page_without(vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE).success());
    next.close();
    ++ended;
    ASSERT_TRUE(until([&] { return logged("Unregistered UI connection for session 0") == ended; }));
  }
}

// A fault that escapes a connection's loops ends that connection and still gives up its session:
// the next desktop program is registered as session 0 again.
TEST_F(UiServerTest, AFaultInAConnectionStillUnregistersItsSession) {
  ui_client::MessageHandler faulty = [](notification_app::NotificationAppRef, std::uint32_t,
                                        ipc_client::IpcMessage) -> asio::awaitable<base::Status> {
    throw std::runtime_error("handler fault");
    co_return base::Status{};
  };
  auto strand = asio::make_strand(rt_.executor());
  ipc_client::IpcSocket peer(strand);
  ipc_client::IpcSocket served(strand);
  asio::local::connect_pair(peer, served);
  auto ended = asio::co_spawn(strand, ui_client::handle_connection(std::move(served), app_, faulty),
                              asio::use_future);
  const std::string frame("\x01\x00\x00\x00\x1d", 5);  // an empty SetLocaleRequest
  ASSERT_EQ(asio::write(peer, asio::buffer(frame)), frame.size());
  ASSERT_EQ(ended.wait_for(LIMIT), std::future_status::ready);
  EXPECT_THROW(ended.get(), std::runtime_error);
  EXPECT_TRUE(rt_.run(app_->ui_sessions.lock())->empty());
  connect();  // session 0 is free: the first frame is the feature bits
}

// An agent that stops reading, and a desktop program that asks for the chart history again and
// again: the program is never held up (one of its requests waits for the agent at a time, the
// others are answered empty at once), and once a write to the agent has waited for the write
// limit, the agent's connection is ended. When the program then closes in the middle of such
// requests, its session is given up and the next program is served.
TEST_F(UiServerTest, AnAgentThatStopsReadingLocksNoDesktopProgramOut) {
  fixtures::FakeAgent agent(dir_.path() / "agent" / "agent.sock");
  svc::ShutdownSender link_shutdown(rt_.executor());
  svc::TaskHandle link = svc::spawn_task(
      rt_.executor(),
      vantor_client::run_at(app_, link_shutdown.subscribe(), agent.path().string(), 20ms),
      "agent link", {});
  ASSERT_TRUE(agent.accept(LIMIT));  // and reads nothing from now on
  ASSERT_TRUE(until([&] { return rt_.run(app_->vantor_sender.lock())->has_value(); }));

  // Each turn a chart request and a history request, whose answer comes back: the agent's socket
  // fills with the requests it does not read until a write to it waits, and is ended.
  auto& client = connect();
  const auto stuck = [&] {
    return log_.contains("VANTOR has read no message for 1000 ms with ");
  };
  for (int turn = 0; turn < 20000 && !stuck(); ++turn) {
    ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
    ASSERT_TRUE(client.send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST,
                                    ui::GetEventsRequest{}));
    ASSERT_TRUE(client.read_type(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT))
        << "the history request waits behind the chart requests (turn " << turn << ")";
  }
  ASSERT_TRUE(until(stuck)) << "the agent's stuck connection was not ended";
  EXPECT_TRUE(agent.wait_closed(LIMIT));

  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
  }
  client.close();
  // (Its records are left out by now: the turns above wrote more than a user's share.)
  ASSERT_TRUE(until([&] { return session_queue() == nullptr; }))
      << "the closed program's session is still registered";
  auto& next = connect();
  EXPECT_FALSE(log_.contains("Rejecting UI connection"));
  ui::AlertDisplayInfo notice;
  notice.set_message_title("After the stalled agent");
  rt_.run(ui_client::broadcast(app_, vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, notice));
  auto got = next.read_message<ui::AlertDisplayInfo>(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                                     LIMIT);
  ASSERT_TRUE(got) << "the notice reached nobody";
  EXPECT_EQ(got->message_title(), "After the stalled agent");

  link_shutdown.send();
  rt_.run(link.join());
}

// The agent's session writes nothing while it handles a frame (here held, as a credentials
// message is while its configuration fetch waits for a slow portal). A program asking for the
// chart history again and again meanwhile has one request waiting for the agent and the rest
// answered empty at once; the agent's queue does not fill, its link stays open, and once the
// session goes on the agent gets that one request.
TEST_F(UiServerTest, AChartFloodWhileTheAgentsSessionIsBusyClosesNoAgentLink) {
  fixtures::FakeAgent agent(dir_.path() / "agent" / "agent.sock");
  auto busy = std::make_shared<HeldHandler>(rt_.executor());
  vantor_client::FrameHandler hold = [busy](notification_app::NotificationAppRef,
                                            ipc_client::IpcMessage) -> asio::awaitable<void> {
    (void)co_await hold_first(busy);
  };
  svc::ShutdownSender link_shutdown(rt_.executor());
  svc::TaskHandle link = svc::spawn_task(
      rt_.executor(),
      vantor_client::run_at(app_, link_shutdown.subscribe(), agent.path().string(), 20ms, hold),
      "agent link", {});
  ASSERT_TRUE(agent.accept(LIMIT));
  ASSERT_TRUE(until([&] { return rt_.run(app_->vantor_sender.lock())->has_value(); }));
  ASSERT_TRUE(agent.send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, ""));
  ASSERT_TRUE(until([&] { return busy->entered.load() == 1; }));

  constexpr int CHART_REQUESTS = 110;
  auto& client = connect();
  for (int i = 0; i < CHART_REQUESTS; ++i) {
    ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
  }
  for (int i = 1; i < CHART_REQUESTS; ++i) {
    auto empty = client.read_message<vantor::GetAnalyticsDataResponse>(
        vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, LIMIT);
    ASSERT_TRUE(empty) << "only " << i - 1 << " requests were answered at once";
    EXPECT_EQ(empty->items_size(), 0);
  }
  EXPECT_EQ(fixtures::count_of(log_.text(), "Failed to send analytics request to VANTOR: an "
                                            "earlier request is still waiting to be sent"),
            CHART_REQUESTS - 1);

  busy->release();
  auto forwarded = agent.read(LIMIT);
  ASSERT_TRUE(forwarded) << "the agent's link was closed";
  EXPECT_EQ(forwarded->type, vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST);
  // Written, the request frees its place: the next one goes to the agent too.
  ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
  auto next = agent.read(LIMIT);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST);
  EXPECT_FALSE(log_.contains("VANTOR has read no message"));

  link_shutdown.send();
  rt_.run(link.join());
}

// A connection that ends while a request is being handled gives its session up at once, whether
// its peer closed, a write failed or a stalled queue stopped it: the next desktop program is
// registered. What the ended one asked is still carried out: the request in progress is not
// cancelled, and the frames read behind it are handled after it. The next program's requests
// wait for them: it reads none before its turn.
TEST_F(UiServerTest, AConnectionThatEndsCarriesOutWhatItReadAndTheNextWaitsItsTurn) {
  for (const End end : EVERY_END) {
    SCOPED_TRACE(name(end));
    auto held = std::make_shared<HeldHandler>(rt_.executor());
    HeldConnection held_connection = serve_holding(held);
    ipc_client::IpcSocket& peer = *held_connection.peer;
    std::future<void>& ended = held_connection.ended;
    std::optional<notification_app::UiSession> session;
    {
      auto sessions = rt_.run(app_->ui_sessions.lock());
      ASSERT_EQ(sessions->size(), 1u);
      session = sessions->begin()->second;
    }
    constexpr int BEHIND = 3;
    const std::string frame("\x01\x00\x00\x00\x1d", 5);  // an empty SetLocaleRequest
    for (int i = 0; i < BEHIND; ++i) {
      ASSERT_EQ(asio::write(peer, asio::buffer(frame)), frame.size());
    }
    ASSERT_TRUE(until([&] { return session->read_ahead().bytes == BEHIND * frame.size(); }));
    end_connection(end, peer.native_handle(), [&] { peer.close(); });
    ASSERT_TRUE(until([&] { return rt_.run(app_->ui_sessions.lock())->empty(); }))
        << "the session waits for its handler";

    auto& next = connect();  // registered: the first frame is the feature bits
    std::optional<notification_app::UiSession> next_session;
    {
      auto sessions = rt_.run(app_->ui_sessions.lock());
      ASSERT_EQ(sessions->size(), 1u);
      next_session = sessions->begin()->second;
    }
    ASSERT_TRUE(next.send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST,
                                  ui::GetEventsRequest{}));
    ASSERT_TRUE(until([&] { return next_session->read_ahead().awaiting_turn; }))
        << "the next program reads before the ended one's requests are done";
    EXPECT_EQ(held->handled.load(), 0);

    held->release();
    ASSERT_TRUE(next.read_type(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT))
        << "the next program is not served once they are";
    EXPECT_EQ(held->handled.load(), 1 + BEHIND);
    EXPECT_FALSE(held->cancelled.load());
    ASSERT_EQ(ended.wait_for(LIMIT), std::future_status::ready);
    ended.get();
    next.close();
    ASSERT_TRUE(until([&] { return rt_.run(app_->ui_sessions.lock())->empty(); }));
  }
}

// While one request is held, a program that keeps sending frames of the largest size is held
// back by the socket: the frames read ahead of the handler stay within the queue's bytes, and
// none is lost once the handler catches up.
TEST_F(UiServerTest, FramesReadAheadOfTheHandlerStayWithinTheQueuesBytes) {
  auto held = std::make_shared<HeldHandler>(rt_.executor());
  HeldConnection held_connection = serve_holding(held);
  ipc_client::IpcSocket& peer = *held_connection.peer;
  std::future<void>& ended = held_connection.ended;
  std::optional<notification_app::UiSession> session;
  {
    auto sessions = rt_.run(app_->ui_sessions.lock());
    ASSERT_EQ(sessions->size(), 1u);
    session = sessions->begin()->second;
  }
  ASSERT_TRUE(session->read_ahead);

  // Frames of the largest size a reader accepts: the length counts the type byte.
  constexpr int LARGE = 12;
  const std::size_t payload = ipc_client::MAX_MESSAGE_SIZE - 1;
  const auto header =
      ipc_client::detail::frame_header(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, payload);
  std::string large(reinterpret_cast<const char*>(header.data()), header.size());
  large += std::string(payload, 'x');
  std::atomic<int> written{0};
  std::thread writer([&] {
    boost::system::error_code ec;
    for (int i = 0; i < LARGE && !ec; ++i) {
      asio::write(peer, asio::buffer(large), ec);
      if (!ec) ++written;
    }
  });
  std::size_t most = 0;
  ASSERT_TRUE(until([&] {
    const ipc_client::ReadAhead now = session->read_ahead();
    most = std::max(most, now.bytes);
    return now.reader_waiting || written.load() == LARGE;
  }, 60s));
  EXPECT_LE(most, notification_app::QUEUE_BYTES);
  EXPECT_LE(session->read_ahead().bytes, notification_app::QUEUE_BYTES);
  EXPECT_LT(written.load(), LARGE) << "every frame was taken in while the handler was held";

  held->release();
  writer.join();
  EXPECT_EQ(written.load(), LARGE);
  ASSERT_TRUE(until([&] { return held->handled.load() == LARGE + 1; }, 60s))
      << held->handled.load() << " handled";
  peer.close();
  ASSERT_EQ(ended.wait_for(LIMIT), std::future_status::ready);
}

TEST_F(UiServerTest, ChartHistoryBadRequestsAndTypesWithoutHandling) {
  auto& client = connect();
  // No agent: an empty answer at once, also for a session without a user.
  ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
  auto empty = client.read_message<vantor::GetAnalyticsDataResponse>(
      vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, LIMIT);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->items_size(), 0);

  // An undecodable request is logged; the connection goes on.
  ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, "\xff\xff"));
  ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, ""));
  ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, ""));
  EXPECT_TRUE(client.read_message<ui::GetEventsResponse>(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE,
                                                         LIMIT));
  EXPECT_TRUE(log_.contains("Error processing UI message from session 0: Failed to decode "
                            "GetEventsRequest"));
  EXPECT_TRUE(log_.contains("Received unhandled message type: GetEventsResponse"));

  // With an agent: the request goes to the agent's queue, the answer comes from the agent.
  auto agent = notification_app::make_frame_queue(rt_.executor());
  rt_.run([](notification_app::NotificationAppRef app,
             notification_app::FrameQueueRef q) -> asio::awaitable<void> {
    auto g = co_await app->vantor_sender.lock();
    *g = q;
  }(app_, agent));
  ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
  // Requests are served in order: once the next one is answered, the first has been handled.
  ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, ""));
  ASSERT_TRUE(client.read_type(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT));
  std::optional<ipc_client::IpcMessage> forwarded = agent->try_receive();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->message_type, vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST);
  app_->chart_request.release(agent.get());  // as the agent's session does once it is written

  // The agent stops reading, its queue fills, and its session ends while a request waits for
  // room: the wait ends with the queue's close and the desktop gets its empty answer.
  while (agent->try_send(ipc_client::IpcMessage{})) {
  }
  ASSERT_TRUE(client.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
  const auto waiting = [&] {
    return fixtures::count_of(log_.text(), "VANTOR is connected, sending request") == 2;
  };
  for (auto until = std::chrono::steady_clock::now() + LIMIT;
       !waiting() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting());
  ASSERT_TRUE(until([&] { return agent->waiting() == 1; }));  // the handler waits for room
  agent->close();
  auto unanswered = client.read_message<vantor::GetAnalyticsDataResponse>(
      vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, LIMIT);
  ASSERT_TRUE(unanswered) << "the request still waits on the closed agent queue";
  EXPECT_EQ(unanswered->items_size(), 0);
  EXPECT_TRUE(log_.contains("Failed to send analytics request to VANTOR: channel closed"));
}

}  // namespace

int main(int argc, char** argv) {
  static test_support::PortalTestEnvironment env;
  g_pki = &env.pki;
  return test_support::run_portal_tests(
      argc, argv, {.name = "quenlow-ui-server-test", .start_log = false}, env);
}
