// The connection building block over a real socket pair: frames both ways, the end of the
// stream, one stop() for everything, and the live count.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "service/connection.h"
#include "tests/fixtures/test_runtime.h"

namespace {

namespace asio = boost::asio;
using ipc_client::IpcMessage;
using pellis::vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST;

asio::awaitable<bool> next_frame(std::shared_ptr<svc::Connection> c, IpcMessage* out) {
  auto [ec, m] = co_await c->incoming().async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  *out = std::move(m);
  co_return true;
}

asio::awaitable<base::Result<IpcMessage>> read_from(std::shared_ptr<ipc_client::IpcSocket> s) {
  co_return co_await ipc_client::read_message(*s);
}

asio::awaitable<base::Status> write_to(std::shared_ptr<ipc_client::IpcSocket> s, std::string p) {
  co_return co_await ipc_client::write_message(*s, IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST, p);
}

// The count drops when the connection's tasks have let go of it; they do so on their own.
void wait_until_zero(const svc::LiveCount& live) {
  for (int i = 0; i < 1000 && live.value() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A connection on one end of a socket pair, and the other end.
struct Pair {
  Pair() : peer(std::make_shared<ipc_client::IpcSocket>(rt.executor())) {
    ipc_client::IpcSocket ours(rt.executor());
    asio::local::connect_pair(ours, *peer);
    connection = svc::Connection::start(std::move(ours), live);
  }
  test_support::TestRuntime rt{2};
  std::shared_ptr<ipc_client::IpcSocket> peer;
  svc::LiveCount live;
  std::shared_ptr<svc::Connection> connection;
};

TEST(Connection, FramesBothWaysAndOneStopEndsEverything) {
  Pair p;
  auto& [rt, peer, live, connection] = p;
  EXPECT_EQ(live.value(), 1u);

  ASSERT_TRUE(rt.run(write_to(peer, "from the peer")));
  IpcMessage got;
  ASSERT_TRUE(rt.run(next_frame(connection, &got)));
  EXPECT_EQ(got.payload, "from the peer");

  ASSERT_TRUE(connection->try_send(IpcMessage{IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST, "to it"}));
  auto read = rt.run(read_from(peer));
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->payload, "to it");

  connection->stop();
  connection->stop();
  EXPECT_FALSE(connection->try_send(IpcMessage{}));
  EXPECT_FALSE(rt.run(read_from(peer))) << "the peer sees the end of the stream";
  connection.reset();
  wait_until_zero(live);
  EXPECT_EQ(live.value(), 0u);
}

// The peer going away ends the incoming frames after everything it sent.
TEST(Connection, PeerClosingEndsTheIncomingFramesAfterTheLastOne) {
  Pair p;
  auto& [rt, peer, live, connection] = p;
  ASSERT_TRUE(rt.run(write_to(peer, "one")));
  ASSERT_TRUE(rt.run(write_to(peer, "two")));
  peer->close();
  IpcMessage got;
  ASSERT_TRUE(rt.run(next_frame(connection, &got)));
  EXPECT_EQ(got.payload, "one");
  ASSERT_TRUE(rt.run(next_frame(connection, &got)));
  EXPECT_EQ(got.payload, "two");
  EXPECT_FALSE(rt.run(next_frame(connection, &got)));
  connection->stop();
  connection.reset();
  wait_until_zero(live);
  EXPECT_EQ(live.value(), 0u);
}

}  // namespace
