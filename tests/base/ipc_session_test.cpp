// The IPC session on a real socket pair: the test plays the peer with plain blocking system calls
// on its end, the session runs on a strand of a two-thread pool.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/closable_queue.h"
#include "base/ipc_session.h"
#include "tests/fixtures/polling.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc_client::IpcMessage;
using ipc_client::SessionEnd;
using ipc_client::SessionOrder;
using ipc_client::SessionOutcome;
using Queue = base::ClosableQueue<IpcMessage>;
using Session = ipc_client::Session<Queue>;

constexpr auto REQUEST = pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST;
constexpr auto RESPONSE = pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE;

IpcMessage frame(std::string payload, pellis::vantor::IpcMessageType type = RESPONSE) {
  IpcMessage m;
  m.message_type = type;
  m.payload = std::move(payload);
  return m;
}

// A latch a handler can wait on from the session's strand without blocking it.
struct Gate {
  explicit Gate(const asio::any_io_executor& ex) : open(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> open;
  void release() { open.try_send(boost::system::error_code{}); }
};

class SessionTest : public ::testing::Test {
 protected:
  // A new socket pair: the session's end on a new strand, the peer's end for the test.
  void fresh() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    strand_ = asio::make_strand(pool_.get_executor());
    socket_.emplace(strand_, asio::local::stream_protocol(), fds[0]);
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
    if (HasFailure()) pool_.stop();  // a session that did not end must not hang the test
    pool_.join();
  }

  std::shared_ptr<Session> make(SessionOrder order, Session::Handler handle,
                                std::size_t queue_capacity = 8, std::size_t incoming = 100,
                                Session::Turn turn = {}) {
    outgoing_ = std::make_shared<Queue>(strand_, queue_capacity);
    Session::Options options;
    options.order = order;
    options.handle = std::move(handle);
    options.incoming_capacity = incoming;
    options.turn = std::move(turn);
    if (order == SessionOrder::OneAtATime) options.read_buffer = 0;
    return std::make_shared<Session>(strand_, std::move(*socket_), outgoing_, std::move(options));
  }

  std::future<SessionOutcome> start(std::shared_ptr<Session> session) {
    return asio::co_spawn(strand_, run(session), asio::use_future);
  }
  static asio::awaitable<SessionOutcome> run(std::shared_ptr<Session> session) {
    co_return co_await session->run();
  }

  void queue(IpcMessage m) {
    std::promise<bool> done;
    asio::co_spawn(strand_, send(outgoing_, std::move(m)),
                   [&](std::exception_ptr, bool queued) { done.set_value(queued); });
    ASSERT_TRUE(done.get_future().get());
  }
  static asio::awaitable<bool> send(std::shared_ptr<Queue> q, IpcMessage m) {
    co_return co_await q->send(std::move(m));
  }

  void peer_write(pellis::vantor::IpcMessageType type, const std::string& payload) {
    const auto header = ipc_client::detail::frame_header(type, payload.size());
    std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
    bytes += payload;
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool peer_readable(std::chrono::milliseconds wait) {
    pollfd p{peer_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  // The payload of the next frame the session wrote, nothing within `wait`.
  std::optional<std::string> peer_read(std::chrono::milliseconds wait = 5s) {
    std::array<unsigned char, 5> header{};
    if (!read_all(header.data(), header.size(), wait)) return std::nullopt;
    std::string payload(ipc_client::detail::decode_length(header.data()) - 1, '\0');
    if (!read_all(payload.data(), payload.size(), wait)) return std::nullopt;
    return payload;
  }
  bool read_all(void* to, std::size_t n, std::chrono::milliseconds wait) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
      if (!peer_readable(wait)) return false;
      const ssize_t got = ::read(peer_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Whether the session's end of the stream is closed (the peer reads an end of stream).
  bool peer_sees_end() {
    if (!peer_readable(5s)) return false;
    char c;
    return ::read(peer_, &c, 1) == 0;
  }

  asio::thread_pool pool_{2};
  asio::any_io_executor strand_;
  std::optional<ipc_client::IpcSocket> socket_;
  std::shared_ptr<Queue> outgoing_;
  int peer_ = -1;
};

// Once released, the gate stays open: every later wait passes at once.
asio::awaitable<void> wait_gate(std::shared_ptr<Gate> gate) {
  auto [ec] = co_await gate->open.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) gate->release();
}

asio::awaitable<void> wait_handled(std::shared_ptr<Session> session) {
  co_await session->handled();
}

// While the first frame is being handled, the peer sends a second one and a frame is queued for
// the peer. One at a time: neither the second frame is read nor the queued one written until the
// first is handled. Overlapped: the queued frame goes out meanwhile.
TEST_F(SessionTest, HandlerAndWriterOrder) {
  for (const SessionOrder order : {SessionOrder::OneAtATime, SessionOrder::Overlapped}) {
    SCOPED_TRACE(order == SessionOrder::OneAtATime ? "one at a time" : "overlapped");
    fresh();
    auto gate = std::make_shared<Gate>(strand_);
    std::atomic<bool> busy{false};
    std::atomic<int> handled{0};
    auto session = make(order, [&, gate](IpcMessage m) -> asio::awaitable<void> {
      const bool first = std::string_view(m.payload) == "first";
      return [](std::shared_ptr<Gate> g, bool wait, std::atomic<bool>* b,
                std::atomic<int>* n) -> asio::awaitable<void> {
        if (wait) {
          *b = true;
          co_await wait_gate(g);
        }
        ++*n;
      }(gate, first, &busy, &handled);
    });
    auto ended = start(session);

    peer_write(REQUEST, "first");
    (void)fixtures::until([&] { return busy.load(); }, 5000ms);
    ASSERT_TRUE(busy.load());
    peer_write(REQUEST, "second");
    queue(frame("queued"));
    if (order == SessionOrder::OneAtATime) {
      EXPECT_FALSE(peer_readable(300ms)) << "written while a frame was being handled";
      int unread = 0;
      ASSERT_EQ(::ioctl(session->socket().native_handle(), FIONREAD, &unread), 0);
      EXPECT_EQ(unread, 5 + 6) << "the next frame was read before the first was handled";
      EXPECT_EQ(handled.load(), 0);
    } else {
      EXPECT_EQ(peer_read(), "queued");
    }
    gate->release();
    if (order == SessionOrder::OneAtATime) {
      EXPECT_EQ(peer_read(), "queued");
    }
    (void)fixtures::until([&] { return handled.load() >= 2; }, 5000ms);
    EXPECT_EQ(handled.load(), 2);

    ::shutdown(peer_, SHUT_WR);  // the peer ends its stream
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    const SessionOutcome outcome = ended.get();
    EXPECT_EQ(outcome.why, SessionEnd::PeerEnded);
    EXPECT_EQ(outcome.error.message(), "Failed to read message length");
    ::close(peer_);
    peer_ = -1;
  }
}

// stop() from a thread outside the pool, twice: run() returns Stopped, the peer sees the end of
// the stream, and the outgoing queue refuses further frames.
TEST_F(SessionTest, StopFromAnotherThreadEndsEverything) {
  for (const SessionOrder order : {SessionOrder::OneAtATime, SessionOrder::Overlapped}) {
    SCOPED_TRACE(order == SessionOrder::OneAtATime ? "one at a time" : "overlapped");
    fresh();
    auto session = make(order, [](IpcMessage) -> asio::awaitable<void> { co_return; });
    auto ended = start(session);
    std::thread([session] {
      session->stop();
      session->stop();
    }).join();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ended.get().why, SessionEnd::Stopped);
    EXPECT_TRUE(peer_sees_end());
    std::promise<bool> refused;
    asio::co_spawn(strand_, send(outgoing_, frame("late")),
                   [&](std::exception_ptr, bool queued) { refused.set_value(queued); });
    EXPECT_FALSE(refused.get_future().get());
    session->stop();  // after the end: nothing happens
    ::close(peer_);
    peer_ = -1;
  }
}

// The peer stops reading (but keeps its stream open): the write fails and the session ends with
// that error, not with the end of a stream it never saw.
TEST_F(SessionTest, WriteErrorEndsTheSession) {
  for (const SessionOrder order : {SessionOrder::OneAtATime, SessionOrder::Overlapped}) {
    SCOPED_TRACE(order == SessionOrder::OneAtATime ? "one at a time" : "overlapped");
    fresh();
    auto session = make(order, [](IpcMessage) -> asio::awaitable<void> { co_return; });
    auto ended = start(session);
    ASSERT_EQ(::shutdown(peer_, SHUT_RD), 0);
    queue(frame("lost"));
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    const SessionOutcome outcome = ended.get();
    EXPECT_EQ(outcome.why, SessionEnd::WriteFailed);
    EXPECT_NE(outcome.error.message().find("Failed to write message"), std::string::npos)
        << outcome.error.message();
    ::close(peer_);
    peer_ = -1;
  }
}

asio::awaitable<SessionOutcome> run_for(std::shared_ptr<Session> session,
                                        std::shared_ptr<asio::cancellation_signal> signal) {
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor, session->run(),
                                    asio::bind_cancellation_slot(signal->slot(),
                                                                 asio::use_awaitable));
}

// Cancelling the wait on run() while a handler is waiting stops the session: run() leaves with
// the cancellation, the socket and the queue are closed. A handler's exception does the same.
TEST_F(SessionTest, CancellationAndHandlerFaultStopTheSession) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "handler fault" : "cancellation");
    fresh();
    auto gate = std::make_shared<Gate>(strand_);
    // Set once the handler has the frame: the session has read it, so closing the socket now
    // ends the stream in order (an unread frame would reach the peer as a reset).
    auto entered = std::make_shared<std::promise<void>>();
    auto session = make(SessionOrder::OneAtATime, [gate, fault, entered](IpcMessage) {
      entered->set_value();
      return [](std::shared_ptr<Gate> g, bool f) -> asio::awaitable<void> {
        if (f) throw std::runtime_error("handler fault");
        co_await wait_gate(g);
      }(gate, fault);
    });
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto ended = asio::co_spawn(strand_, run_for(session, signal), asio::use_future);
    peer_write(REQUEST, "held");
    ASSERT_EQ(entered->get_future().wait_for(5s), std::future_status::ready);
    if (!fault) {
      // The signal is not thread-safe: emitted on the session's strand.
      asio::post(strand_, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_ANY_THROW(ended.get());
    EXPECT_TRUE(peer_sees_end());
    ::close(peer_);
    peer_ = -1;
  }
}

// A full outgoing queue with a sender waiting for room, and a reader waiting for room in the
// incoming queue behind a handler that is still busy: stop() wakes both, and run() returns.
TEST_F(SessionTest, StopWakesWaitingSendersOfBothQueues) {
  fresh();
  auto gate = std::make_shared<Gate>(strand_);
  auto session = make(SessionOrder::Overlapped,
                      [gate](IpcMessage) { return wait_gate(gate); }, /*queue_capacity=*/1,
                      /*incoming=*/1);
  auto ended = start(session);
  // The peer reads nothing: a large frame fills the socket and holds the writer.
  const std::string big(4 << 20, 'x');
  queue(frame(big));
  for (int i = 0; i < 3; ++i) peer_write(REQUEST, "in");  // handled, queued, and one waiting
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(asio::co_spawn(strand_, send(outgoing_, frame("more")), asio::use_future));
  }
  (void)fixtures::until([&] { return outgoing_->waiting() >= 2; }, 5000ms);
  ASSERT_GE(outgoing_->waiting(), 1u);

  session->stop();
  gate->release();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "a waiting sender was not woken";
  EXPECT_EQ(ended.get().why, SessionEnd::Stopped);
  int failed = 0;
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    if (!w.get()) ++failed;
  }
  EXPECT_GE(failed, 1);
  EXPECT_EQ(outgoing_->waiting(), 0u);
}

// However an overlapped session ends, what the peer asked is carried out: run() returns while
// the handler in progress still waits, that handler is not cancelled, and the frames read behind
// it are handled after it, in order; handled() returns once they all are. A peer that closes its
// end ends the session at once, not after the frames it sent before.
TEST_F(SessionTest, WhatThePeerAskedIsCarriedOutHoweverTheSessionEnds) {
  enum class End { PeerCloses, Stop, WriteFails, QueueClosed };
  for (const End end : {End::PeerCloses, End::Stop, End::WriteFails, End::QueueClosed}) {
    SCOPED_TRACE(static_cast<int>(end));
    fresh();
    auto gate = std::make_shared<Gate>(strand_);
    auto entered = std::make_shared<std::promise<void>>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto handled = std::make_shared<std::vector<std::string>>();  // on the strand
    auto session = make(SessionOrder::Overlapped, [=](IpcMessage m) {
      const bool first = handled->empty() && m.payload == "held";
      if (first) entered->set_value();
      return [](std::shared_ptr<Gate> g, bool wait, std::string payload,
                std::shared_ptr<std::atomic<bool>> c,
                std::shared_ptr<std::vector<std::string>> h) -> asio::awaitable<void> {
        if (wait) {
          try {
            co_await g->open.async_receive(asio::use_awaitable);
          } catch (const boost::system::system_error&) {
            *c = true;  // the wait was cancelled
            throw;
          }
        }
        h->push_back(std::move(payload));
      }(gate, first, m.payload, cancelled, handled);
    });
    auto ended = start(session);
    peer_write(REQUEST, "held");
    ASSERT_EQ(entered->get_future().wait_for(5s), std::future_status::ready);
    peer_write(REQUEST, "second");
    peer_write(REQUEST, "third");
    ASSERT_TRUE(fixtures::until(
        [&] { return session->read_ahead().bytes == (5 + 6) + (5 + 5); }, 5000ms))
        << "the frames behind the held one were not read";
    switch (end) {
      case End::PeerCloses:
        ::close(peer_);
        peer_ = -1;
        break;
      case End::Stop:
        session->stop();
        break;
      case End::WriteFails:
        ASSERT_EQ(::shutdown(peer_, SHUT_RD), 0);
        queue(frame("lost"));
        break;
      case End::QueueClosed:
        outgoing_->close();
        break;
    }
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "run() waits for the handler";
    const SessionEnd expected = end == End::PeerCloses   ? SessionEnd::PeerEnded
                                : end == End::Stop       ? SessionEnd::Stopped
                                : end == End::WriteFails ? SessionEnd::WriteFailed
                                                         : SessionEnd::QueueClosed;
    EXPECT_EQ(ended.get().why, expected);
    auto all_handled = asio::co_spawn(strand_, wait_handled(session), asio::use_future);
    EXPECT_EQ(all_handled.wait_for(0s), std::future_status::timeout);
    gate->release();
    ASSERT_EQ(all_handled.wait_for(5s), std::future_status::ready);
    all_handled.get();
    EXPECT_FALSE(cancelled->load());
    EXPECT_EQ(*handled, (std::vector<std::string>{"held", "second", "third"}));
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
}

// The turn of the test's sessions: given once the gate opens, and held as `token`, which `held`
// then watches.
asio::awaitable<std::shared_ptr<void>> turn_after(std::shared_ptr<Gate> gate,
                                                  std::shared_ptr<std::atomic<bool>> given_up,
                                                  std::shared_ptr<std::weak_ptr<int>> held) {
  try {
    co_await gate->open.async_receive(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    *given_up = true;
    throw;
  }
  auto token = std::make_shared<int>(0);
  *held = token;
  co_return token;
}

// A session with a turn reads nothing from its peer before the turn is given (it writes all the
// same), and holds the turn until every frame it read has been handled. A session that ends
// while it waits for its turn gives the wait up, having read and handled nothing.
TEST_F(SessionTest, NothingIsReadBeforeTheSessionsTurn) {
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "turn given" : "ended first");
    fresh();
    auto gate = std::make_shared<Gate>(strand_);
    auto given_up = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::weak_ptr<int>>();
    auto handled = std::make_shared<std::atomic<int>>(0);
    auto session = make(
        SessionOrder::Overlapped,
        [handled](IpcMessage) -> asio::awaitable<void> {
          ++*handled;
          co_return;
        },
        8, 100, [gate, given_up, held] { return turn_after(gate, given_up, held); });
    auto ended = start(session);
    peer_write(REQUEST, "early");
    ASSERT_TRUE(fixtures::until([&] { return session->read_ahead().awaiting_turn; }, 5000ms));
    int unread = 0;
    ASSERT_EQ(::ioctl(session->socket().native_handle(), FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 5 + 5) << "a frame was read before the session's turn";
    queue(frame("written"));
    EXPECT_EQ(peer_read(), "written");
    EXPECT_EQ(handled->load(), 0);

    if (given) {
      gate->release();
      ASSERT_TRUE(fixtures::until([&] { return handled->load() == 1; }, 5000ms));
      EXPECT_FALSE(session->read_ahead().awaiting_turn);
      EXPECT_FALSE(held->expired()) << "the turn was given back while the session runs";
      ::shutdown(peer_, SHUT_WR);
    } else {
      session->stop();
    }
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    auto all_handled = asio::co_spawn(strand_, wait_handled(session), asio::use_future);
    ASSERT_EQ(all_handled.wait_for(5s), std::future_status::ready);
    all_handled.get();
    EXPECT_TRUE(held->expired()) << "the turn is held after every frame was handled";
    EXPECT_EQ(given_up->load(), !given);
    EXPECT_EQ(handled->load(), given ? 1 : 0);
    ::close(peer_);
    peer_ = -1;
  }
}

// A peer that reads nothing holds a large write in progress; closing the outgoing queue from
// outside still ends the session, whichever the order.
TEST_F(SessionTest, ClosingTheOutgoingQueueEndsASessionWhoseWriteIsStuck) {
  for (const SessionOrder order : {SessionOrder::OneAtATime, SessionOrder::Overlapped}) {
    SCOPED_TRACE(order == SessionOrder::OneAtATime ? "one at a time" : "overlapped");
    fresh();
    auto session = make(order, [](IpcMessage) -> asio::awaitable<void> { co_return; });
    auto ended = start(session);
    queue(frame(std::string(4 << 20, 'x')));
    ASSERT_TRUE(peer_readable(5s));  // the write has begun and cannot finish
    outgoing_->close();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the stuck write held the session";
    EXPECT_EQ(ended.get().why, SessionEnd::QueueClosed);
    ::close(peer_);
    peer_ = -1;
  }
}

// The queue's own bounds. An item larger than the byte bound still goes into an empty queue, and
// the next one waits for it to be taken. A timed wait that runs out leaves the line, which lets
// a smaller item behind it in; a close ends a timed wait at once.
TEST(ClosableQueueTest, ByteBoundAndTimedWaits) {
  struct Length {
    std::size_t operator()(const std::string& s) const { return s.size(); }
  };
  using Strings = base::ClosableQueue<std::string, Length>;
  asio::thread_pool pool(1);
  auto q = std::make_shared<Strings>(pool.get_executor(), 10, 100);
  ASSERT_TRUE(q->try_send(std::string(150, 'a')));
  EXPECT_FALSE(q->try_send("b"));
  EXPECT_TRUE(q->is_open());
  EXPECT_EQ(q->try_receive(), std::string(150, 'a'));
  EXPECT_EQ(q->bytes(), 0u);

  ASSERT_TRUE(q->try_send(std::string(60, 'c')));
  auto timed = asio::co_spawn(pool, q->send_within(std::string(50, 'd'), 1s), asio::use_future);
  (void)fixtures::until([&] { return q->waiting() >= 1; }, 2500ms);
  ASSERT_EQ(q->waiting(), 1u);
  auto behind = asio::co_spawn(pool, q->send(std::string(30, 'e')), asio::use_future);
  (void)fixtures::until([&] { return q->waiting() >= 2; }, 500ms);
  ASSERT_EQ(q->waiting(), 2u);  // in line behind the larger one, which does not fit
  EXPECT_EQ(timed.get(), base::QueueSend::Full);
  ASSERT_EQ(behind.wait_for(5s), std::future_status::ready) << "the item behind was not let in";
  EXPECT_TRUE(behind.get());
  EXPECT_EQ(q->size(), 2u);
  EXPECT_EQ(q->bytes(), 90u);

  auto closing = asio::co_spawn(pool, q->send_within(std::string(50, 'f'), 1h), asio::use_future);
  (void)fixtures::until([&] { return q->waiting() >= 1; }, 2500ms);
  ASSERT_EQ(q->waiting(), 1u);
  q->close();
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "the close did not end the wait";
  EXPECT_EQ(closing.get(), base::QueueSend::Closed);
  EXPECT_FALSE(q->try_send("g"));
  EXPECT_FALSE(q->is_open());
}

// A send waiting for room whose awaiting coroutine is cancelled leaves the line: when room frees,
// its item is not delivered, and the item behind it is. Cancelled by its parent's signal while
// it waits, and raced with `||` against a wait that ends first.
TEST(ClosableQueueTest, ACancelledSendIsNeverDelivered) {
  using namespace asio::experimental::awaitable_operators;
  using Strings = base::ClosableQueue<std::string>;
  enum class How { Signal, Race };
  for (const How how : {How::Signal, How::Race}) {
    SCOPED_TRACE(how == How::Signal ? "signal" : "race");
    asio::thread_pool pool(1);
    auto q = std::make_shared<Strings>(pool.get_executor(), 1);
    ASSERT_TRUE(q->try_send("first"));
    auto stop = std::make_shared<Gate>(pool.get_executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::future<void> cancelled;
    if (how == How::Signal) {
      cancelled = asio::co_spawn(
          pool,
          [](std::shared_ptr<Strings> queue) -> asio::awaitable<void> {
            (void)co_await queue->send("cancelled");
          }(q),
          asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    } else {
      cancelled = asio::co_spawn(
          pool,
          [](std::shared_ptr<Strings> queue, std::shared_ptr<Gate> g) -> asio::awaitable<void> {
            (void)co_await (queue->send("cancelled") || wait_gate(g));
          }(q, stop),
          asio::use_future);
    }
    (void)fixtures::until([&] { return q->waiting() >= 1; }, 2500ms);
    ASSERT_EQ(q->waiting(), 1u);
    auto behind = asio::co_spawn(pool, q->send("behind"), asio::use_future);
    (void)fixtures::until([&] { return q->waiting() >= 2; }, 2500ms);
    ASSERT_EQ(q->waiting(), 2u);

    if (how == How::Signal) {
      asio::post(pool, [signal] { signal->emit(asio::cancellation_type::terminal); });
    } else {
      stop->release();
    }
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    if (how == How::Signal) {
      EXPECT_ANY_THROW(cancelled.get());
    } else {
      EXPECT_NO_THROW(cancelled.get());
    }
    EXPECT_EQ(q->waiting(), 1u) << "the cancelled send is still in line";

    EXPECT_EQ(q->try_receive(), "first");  // room frees
    ASSERT_EQ(behind.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(behind.get());
    EXPECT_EQ(q->try_receive(), "behind");
    EXPECT_EQ(q->try_receive(), std::nullopt);
    EXPECT_EQ(q->size(), 0u);
  }
}

}  // namespace
