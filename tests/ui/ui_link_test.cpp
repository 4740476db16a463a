// The service link against a fake service that speaks the real frames on the real socket path
// (in a private /Library): retries while the service is away, the locale request as the first
// frame, every incoming type as its page event, requests going out, loss and reconnection.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async_lock.h"
#include "base/ipc_client.h"
#include "base/paths.h"
#include "fake_service.h"
#include "page_event_cases.h"
#include "pellis/vantor/analytics.pb.h"
#include "ui.pb.h"
#include "ui/backend/embedded_assets.h"
#include "ui/backend/svc_client.h"
#include "ui_test_support.h"

namespace {

namespace asio = boost::asio;
using pellis::vantor::IpcMessageType;
using ui_test::FakeService;
using fixtures::until;
using ui_test::LogFile;

// The desktop program's side: the link on a runtime of two threads.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFile::instance().mark();
    shell_ = std::make_shared<ui_test::RecordingShell>();
    state_ = ui_test::make_state(shell_);
    state_->shutdown_tx = std::make_shared<svc::ShutdownSender>(io_.get_executor());
  }
  void TearDown() override {
    if (state_->shutdown_tx) state_->shutdown_tx->send();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }

  void start_link() {
    asio::co_spawn(io_, svc_client::connection_loop(state_), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // send_request from a task of the link's runtime: "" on success, else the error text.
  std::string send(IpcMessageType type, std::string payload) {
    std::future<std::string> done = asio::co_spawn(
        io_, send_and_describe(state_, type, std::move(payload)), asio::use_future);
    return done.get();
  }
  static asio::awaitable<std::string> send_and_describe(std::shared_ptr<app::NotificationUI> state,
                                                        IpcMessageType type, std::string payload) {
    base::Status s = co_await svc_client::send_request(std::move(state), type, std::move(payload));
    co_return s ? std::string() : s.error().message();
  }

  bool connected() {
    std::lock_guard lock(state_->ipc_sender_mutex);
    return state_->ipc_sender != nullptr;
  }

  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ui_test::RecordingShell> shell_;
  std::shared_ptr<app::NotificationUI> state_;
};

std::string locale_of(const ipc_client::IpcMessage& m) {
  EXPECT_EQ(m.message_type, pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST);
  ui::SetLocaleRequest request;
  EXPECT_TRUE(request.ParseFromString(m.payload));
  return request.locale();
}

TEST_F(LinkTest, RetriesUntilTheServiceComesThenSendsTheLocaleFirstAndReconnectsAfterALoss) {
  state_->locale = "fr-FR";
  start_link();
  // Service away: an ERROR per attempt, the WARN only on the first.
  ASSERT_TRUE(until([] {
    return ui_test::count_of(LogFile::instance().since_mark(), "Failed to connect to service at ") >= 2;
  }));
  std::string log = LogFile::instance().since_mark();
  EXPECT_EQ(ui_test::count_of(log, "Failed to connect to service (attempt 1): Failed to connect "
                                   "to notification service. Retrying every 2 seconds..."),
            1u)
      << log;
  EXPECT_EQ(ui_test::count_of(log, "Failed to connect to service (attempt"), 1u) << log;
  EXPECT_NE(log.find("Connecting to service at: " + paths::ipc_socket_path(paths::UI_ENDPOINT_ID)),
            std::string::npos);
  EXPECT_EQ(send(pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, ""),
            "IPC sender not connected");

  FakeService service;
  service.accept();
  EXPECT_EQ(locale_of(service.read()), "fr-FR");
  ASSERT_TRUE(until([this] { return connected(); }));

  // Requests go out whole and in order behind the locale.
  EXPECT_EQ(send(pellis::vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""), "");
  std::future<base::Status> deleted = asio::co_spawn(
      io_, svc_client::send_delete_incidents(state_, "inc-9", false), asio::use_future);
  ASSERT_TRUE(deleted.get().has_value());
  EXPECT_EQ(service.read().message_type, pellis::vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST);
  ipc_client::IpcMessage del = service.read();
  EXPECT_EQ(del.message_type, pellis::vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_REQUEST);
  EXPECT_EQ(del.payload, std::string("\x0a\x05inc-9", 7)) << "delete_all false is not written";

  // The service goes: the handler ends, the slot empties, the link reconnects with the locale.
  service.close_connection();
  ASSERT_TRUE(until([] {
    return LogFile::instance().since_mark().find(
               "Connection to service lost, will attempt to reconnect in 2 seconds...") !=
           std::string::npos;
  }));
  log = LogFile::instance().since_mark();
  const std::size_t read_closed = log.find("Read channel closed, connection terminated");
  const std::size_t terminated = log.find("Connection handler terminated");
  ASSERT_NE(read_closed, std::string::npos) << log;
  ASSERT_NE(terminated, std::string::npos) << log;
  EXPECT_LT(read_closed, terminated);
  service.accept();
  EXPECT_EQ(locale_of(service.read()), "fr-FR");
  // The record is written by the log's own thread, possibly after the frame arrived.
  EXPECT_TRUE(until([] {
    return ui_test::count_of(LogFile::instance().since_mark(), "Service client connected successfully") == 2u;
  })) << LogFile::instance().since_mark();
}

TEST_F(LinkTest, EveryIncomingTypeReachesThePageAsItsEventWithTheExactPayload) {
  shell_->tray_visible = true;
  const std::vector<ui_test::EventCase> cases = ui_test::event_cases();
  start_link();
  FakeService service;
  service.accept();
  (void)service.read();  // the locale
  std::vector<const ui_test::EventCase*> expected;
  for (const ui_test::EventCase& c : cases) {
    service.write(c.type, c.payload);
    if (!c.event.empty()) expected.push_back(&c);
  }
  ASSERT_TRUE(until([&] { return shell_->event_count() >= expected.size(); }));
  const std::vector<ui_test::RecordedEvent> got = shell_->events();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i]->event + " #" + std::to_string(i));
    EXPECT_EQ(got[i].name, expected[i]->event);
    if (!expected[i]->json.empty()) {
      EXPECT_EQ(got[i].payload, expected[i]->json);
    }
  }
  // A key the table lacks comes back without its prefix; a missing icon file falls back to
  // nothing here but the embedded image of the same name.
  const nlohmann::json second_alert = nlohmann::json::parse(got[4].payload);
  EXPECT_EQ(second_alert["message_title"], "ui.no_such_key");
  EXPECT_EQ(second_alert["icon_path"], *embedded_assets::embedded_asset_data_url("approved.png"));

  EXPECT_EQ(state_->get_features(), 0);
  EXPECT_EQ(shell_->tray_visible, std::optional<bool>(false));
  const std::string log = LogFile::instance().since_mark();
  EXPECT_NE(log.find("Failed to handle AlertDisplayInfo: Failed to decode AlertDisplayInfo"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Unhandled message type: GetEventsRequest"), std::string::npos);
  EXPECT_EQ(log.find("First item: timestamp=7"), std::string::npos);
  EXPECT_NE(log.find("First item: timestamp=1734000000123, cpu=12, mem=34, wifi=4000000000, "
                     "internet=false"),
            std::string::npos);
  EXPECT_EQ(ui_test::count_of(log, "First item:"), 1u) << "an empty history logs no first item";
}

TEST_F(LinkTest, AnEmitThePageRefusesIsLoggedAndTheLinkGoesOn) {
  shell_->refuse_emit = true;
  start_link();
  FakeService service;
  service.accept();
  (void)service.read();
  ui::DeleteIncidentsResponse deleted;
  service.write(pellis::vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE, deleted);
  ASSERT_TRUE(until([] {
    return LogFile::instance().since_mark().find(
               "Failed to handle DeleteIncidentsResponse: Failed to emit delete-incidents-response "
               "event") != std::string::npos;
  }));
  // Still connected: a request goes out.
  EXPECT_EQ(send(pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, "x"), "");
  EXPECT_EQ(service.read().payload, "x");
}

}  // namespace

namespace {

// The service stops reading: the writer blocks on a frame the socket cannot take, the queue of 32
// fills, and further requests wait for room. When the service then goes, every request settles:
// the waiting ones with the channel error, none left waiting.
TEST_F(LinkTest, RequestsWaitingForRoomFailWhenTheConnectionDrops) {
  start_link();
  FakeService service;
  service.accept();
  (void)service.read();  // the locale
  ASSERT_TRUE(until([this] { return connected(); }));

  constexpr int REQUESTS = 40;
  const std::string big(1 << 20, 'x');  // far more than the socket buffers hold
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < REQUESTS; ++i) {
    results.push_back(asio::co_spawn(
        io_, send_and_describe(state_, pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, big),
        asio::use_future));
  }
  std::shared_ptr<svc_client::OutgoingQueue> queue;
  {
    std::lock_guard lock(state_->ipc_sender_mutex);
    queue = state_->ipc_sender;
  }
  ASSERT_TRUE(queue);
  // One frame in the writer, 32 queued, the rest waiting for room.
  ASSERT_TRUE(until([&] { return queue->waiting() == REQUESTS - 1 - 32; }))
      << "waiting: " << queue->waiting();

  service.close_connection();
  int failed = 0;
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a request was left waiting\n" << LogFile::instance().since_mark();
    const std::string error = r.get();
    if (!error.empty()) {
      EXPECT_EQ(error, "Failed to send GetEventsRequest to channel");
      ++failed;
    }
  }
  EXPECT_EQ(failed, REQUESTS - 1 - 32);
  EXPECT_EQ(queue->waiting(), 0u);
}

}  // namespace
