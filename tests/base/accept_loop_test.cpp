// The accept loop on a real listening socket, run by four worker threads like the service's
// runtime: each accepted connection gets a strand of its own, on which the steps a connection's
// tasks hand each other stay with the thread that runs them instead of waking another worker.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/accept_loop.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_runtime.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Hop = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

constexpr int kHops = 400;

// Which thread ran each step of a ping-pong between two tasks of one strand.
struct Steps {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  void record() {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  }
  // How often a step ran on another thread than the step before it.
  std::size_t thread_changes() {
    std::lock_guard lock(mutex);
    std::size_t changes = 0;
    for (std::size_t i = 1; i < threads.size(); ++i) changes += threads[i] != threads[i - 1];
    return changes;
  }
};

// Sends on `out`, waits on `in`, `kHops` times (each wait is completed by the other task's send,
// which the channel hands over through the strand, as a session's queues do).
asio::awaitable<void> bounce(Hop& out, Hop& in, Steps& steps, bool starts) {
  for (int i = 0; i < kHops; ++i) {
    if (starts) co_await out.async_send(boost::system::error_code{}, i, asio::use_awaitable);
    (void)co_await in.async_receive(asio::use_awaitable);
    steps.record();
    if (!starts) co_await out.async_send(boost::system::error_code{}, i, asio::use_awaitable);
  }
}

std::string socket_path(const fixtures::TempDir& dir) { return (dir.path() / "accept.sock").string(); }

TEST(AcceptLoopTest, ConnectionStepsStayOnTheThreadThatRunsThem) {
  const fixtures::TempDir dir("quenlow-accept-loop");
  test_support::TestRuntime rt(4, 1);
  auto listener = ipc_client::create_ipc_listener(rt.executor(), socket_path(dir), false);
  ASSERT_TRUE(listener.has_value()) << listener.error().chain();
  svc::ShutdownSender shutdown(rt.executor());

  std::promise<asio::any_io_executor> accepted_strand;
  std::optional<ipc_client::IpcSocket> accepted_socket;
  auto loop = [&](svc::ShutdownReceiver receiver) -> asio::awaitable<void> {
    (void)co_await svc::accept_each(
        *listener, receiver, rt.executor(),
        [&](ipc_client::IpcSocket socket, const asio::any_io_executor& strand) {
          accepted_socket.emplace(std::move(socket));
          accepted_strand.set_value(strand);
        },
        [](const base::Error&) {});
  };
  auto done = asio::co_spawn(rt.executor(), loop(shutdown.subscribe()), asio::use_future);

  auto client = fixtures::DesktopClient::connect(socket_path(dir), 10s);
  ASSERT_TRUE(client.has_value());
  auto strand_future = accepted_strand.get_future();
  ASSERT_EQ(strand_future.wait_for(10s), std::future_status::ready);
  const asio::any_io_executor strand = strand_future.get();

  Steps steps;
  Hop ping(strand, 0);
  Hop pong(strand, 0);
  auto first = asio::co_spawn(strand, bounce(ping, pong, steps, true), asio::use_future);
  auto second = asio::co_spawn(strand, bounce(pong, ping, steps, false), asio::use_future);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);

  // Three workers sleep meanwhile; were each hand-over to wake one, the steps would wander
  // between the threads at nearly every hop.
  EXPECT_EQ(steps.threads.size(), static_cast<std::size_t>(2 * kHops));
  EXPECT_LT(steps.thread_changes(), static_cast<std::size_t>(kHops / 10));

  shutdown.send();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  accepted_socket.reset();
}

// While a worker runs a step of one connection, the step it hands another connection (a frame
// on a queue that connection's task waits on) waits for that worker to finish, rather than
// waking an idle worker to run it at once. (An explicit post is new work and wakes a worker.)
TEST(AcceptLoopTest, StepQueuedFromAWorkerWaitsForThatWorker) {
  const fixtures::TempDir dir("quenlow-accept-loop");
  test_support::TestRuntime rt(4, 1);
  auto listener = ipc_client::create_ipc_listener(rt.executor(), socket_path(dir), false);
  ASSERT_TRUE(listener.has_value()) << listener.error().chain();
  svc::ShutdownSender shutdown(rt.executor());

  std::mutex mutex;
  std::vector<asio::any_io_executor> strands;
  std::vector<ipc_client::IpcSocket> sockets;
  std::promise<void> both_accepted;
  auto loop = [&](svc::ShutdownReceiver receiver) -> asio::awaitable<void> {
    (void)co_await svc::accept_each(
        *listener, receiver, rt.executor(),
        [&](ipc_client::IpcSocket socket, const asio::any_io_executor& strand) {
          std::lock_guard lock(mutex);
          sockets.push_back(std::move(socket));
          strands.push_back(strand);
          if (strands.size() == 2) both_accepted.set_value();
        },
        [](const base::Error&) {});
  };
  auto done = asio::co_spawn(rt.executor(), loop(shutdown.subscribe()), asio::use_future);
  auto first_client = fixtures::DesktopClient::connect(socket_path(dir), 10s);
  auto second_client = fixtures::DesktopClient::connect(socket_path(dir), 10s);
  ASSERT_TRUE(first_client.has_value() && second_client.has_value());
  ASSERT_EQ(both_accepted.get_future().wait_for(10s), std::future_status::ready);

  // The second connection's task waits on a queue, as a session's handler and writer do.
  std::atomic<bool> ran{false};
  std::promise<void> finished;
  Hop queue(strands[1], 0);
  auto wait_for_frame = [&]() -> asio::awaitable<void> {
    (void)co_await queue.async_receive(asio::use_awaitable);
    ran = true;
    finished.set_value();
  };
  asio::co_spawn(strands[1], wait_for_frame(), asio::detached);

  // A step of the first connection hands it a frame, then keeps its worker busy for a while;
  // three other workers sleep meanwhile.
  std::atomic<bool> ran_while_busy{true};
  asio::post(strands[0], [&] {
    while (!queue.try_send(boost::system::error_code{}, 1)) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until && !ran.load()) std::this_thread::yield();
    ran_while_busy = ran.load();
  });
  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran_while_busy.load());

  shutdown.send();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  sockets.clear();
}

}  // namespace
