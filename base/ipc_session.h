// One two-way IPC connection as an object: its socket, its frame reader, its outgoing queue, its
// handler and its writer, all run on one strand and ended by one `stop()` (overlapped, the
// frames already read are still handled after the end).
//
// The links differ only in how handling and writing are ordered (`SessionOrder`); what they log
// they log themselves, from what `run()` returns and from the handler and `on_sent` hooks.
//
// Asio 1.81 channels have two traps this object stays clear of: closing a channel does not wake
// a sender waiting for room, and a cancelled receive can leave a channel refusing later
// try_sends. So the reader hands frames over through a ClosableQueue (whose close wakes waiting
// senders), and receives on the outgoing queue are never raced against anything: they end only
// when the queue is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/closable_queue.h"
#include "base/error.h"
#include "base/ipc_client.h"

namespace ipc_client {

// How a session orders its handler and its writer.
enum class SessionOrder {
  // One thing at a time: each frame read is handled to its end before the next frame is read or
  // a queued frame is written; whichever is ready first, the peer's next frame or a queued one,
  // goes next.
  OneAtATime,
  // Reader, handler and writer go on by themselves: queued frames are written while a frame is
  // being handled, and the reader reads ahead into the incoming queue.
  Overlapped,
};

// Why a session ended: the first of these to happen.
enum class SessionEnd {
  PeerEnded,    // a read failed or the peer closed the stream (`error` says which)
  WriteFailed,  // a write failed (`error`)
  WriteStuck,   // a write did not complete within `Options::write_limit`
  QueueClosed,  // someone else closed the outgoing queue
  Stopped,      // `stop()` was called first
};

struct SessionOutcome {
  SessionEnd why = SessionEnd::Stopped;
  base::Error error;
  // WriteStuck: the frames that were waiting in the outgoing queue behind the stuck one.
  std::size_t waiting = 0;
};

// What the reader holds ahead of the handler (for tests and diagnostics).
struct ReadAhead {
  std::size_t bytes = 0;        // of the frames read and not yet handed to the handler
  bool reader_waiting = false;  // the reader waits for room before it reads on
  bool awaiting_turn = false;   // nothing is read yet: the session waits for its turn
};

template <class Outgoing>
class Session : public std::enable_shared_from_this<Session<Outgoing>> {
 public:
  // Handles one frame from the peer. Called on the session's strand; must not throw for an
  // ordinary failure (an exception ends the session and leaves `run()`, or else `handled()`,
  // with it). Overlapped: what the peer asked is carried out even when the session ends first:
  // the handler in progress goes on, and the frames already read are still handled after it, in
  // order. `run()` does not wait for them (`handled()` does), so a handler must hold what it
  // uses, and must not wait long for a connection that has ended (its sends fail at once).
  using Handler = std::function<asio::awaitable<void>(IpcMessage)>;
  // Overlapped: waits for the session's turn to handle frames and returns what stands for it,
  // which the session holds until every frame it read has been handled.
  using Turn = std::function<asio::awaitable<std::shared_ptr<void>>()>;
  // Told of each frame written.
  using Sent = std::function<void(const IpcMessage&)>;

  struct Options {
    SessionOrder order = SessionOrder::Overlapped;
    Handler handle;
    Sent on_sent;
    // Frames read ahead of the handler (Overlapped only), and the bytes they may hold (0: no
    // bound on bytes); when either is reached the reader stops reading from the socket until
    // the handler catches up.
    std::size_t incoming_capacity = 100;
    std::size_t incoming_bytes = 0;
    // The frame reader's buffer; 0 reads exactly one frame's bytes at a time.
    std::size_t read_buffer = FrameReader<IpcSocket>::DEFAULT_BUFFER_SIZE;
    // Writes the record of each frame read in place of the reader (empty: the reader writes
    // log_received's record itself).
    Sent log_received;
    // A write that has not completed after this long ends the session (WriteStuck): the peer
    // has stopped reading. Zero: a write may take as long as the peer lets it.
    std::chrono::milliseconds write_limit{0};
    // Overlapped: nothing is read from the peer before `turn` has returned (empty: read at
    // once). A session that ends while it waits gives its wait up, having read nothing.
    Turn turn;
  };

  // `strand` must be the executor `run()` is awaited on.
  Session(asio::any_io_executor strand, IpcSocket socket, std::shared_ptr<Outgoing> outgoing,
          Options options)
      : strand_(std::move(strand)),
        socket_(std::move(socket)),
        outgoing_(std::move(outgoing)),
        options_(std::move(options)),
        // One-at-a-time: the reader and the forwarder each hand over at most one event and wait
        // for it to be done, so two places never fill.
        events_(strand_,
                options_.order == SessionOrder::OneAtATime ? 2 : options_.incoming_capacity,
                options_.order == SessionOrder::OneAtATime ? 0 : options_.incoming_bytes),
        read_done_(strand_, 1),
        write_done_(strand_, 1),
        may_read_(strand_, 0),
        ended_(strand_, 0),
        all_handled_(strand_, 0) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::shared_ptr<Outgoing>& outgoing() const { return outgoing_; }
  IpcSocket& socket() { return socket_; }
  ReadAhead read_ahead() const {
    return ReadAhead{events_.bytes(), events_.waiting() != 0, awaiting_turn_.load()};
  }

  // Runs the connection until it ends, and returns why once the reader and the writer (and, one
  // at a time, the handler) have ended; overlapped, the handling of the frames already read goes
  // on (`handled()`). The session is stopped on every way out: an exception from the handler
  // and a cancellation of the caller's wait leave with that exception.
  asio::awaitable<SessionOutcome> run() {
    using namespace asio::experimental::awaitable_operators;
    struct StopOnExit {
      Session* session;
      ~StopOnExit() { session->stop_here(); }
    } stop_on_exit{this};
    try {
      if (options_.order == SessionOrder::OneAtATime) {
        co_await (feed_frames() && feed_queued() && handle_in_turn() && watch_outgoing());
        all_handled_.close();
      } else {
        asio::co_spawn(strand_, handle_all(),
                       [self = this->shared_from_this()](std::exception_ptr) {});
        co_await (feed_frames() && write_queued() && watch_outgoing());
      }
    } catch (const asio::multiple_exceptions& faults) {
      stop_here();
      std::rethrow_exception(faults.first_exception());  // the one that ended the others
    }
    take_fault();
    if (!outcome_) outcome_ = SessionOutcome{};  // Stopped
    co_return std::move(*outcome_);
  }

  // Returns once every frame read has been handled, after `run()` has returned; leaves with a
  // handler's exception that `run()` did not leave with. On the session's strand.
  asio::awaitable<void> handled() {
    (void)co_await all_handled_.async_receive(asio::as_tuple(asio::use_awaitable));
    take_fault();
  }

  // Ends the session from any thread; calling it again does nothing. The socket closes (a read
  // or write in progress fails), the outgoing queue closes (its waiting senders fail) and
  // `run()` returns once the reader and the writer have wound down (and, one at a time, the
  // handler in progress has finished). Closing the outgoing queue from outside ends the session
  // the same way, also while a write is stuck on a peer that does not read.
  void stop() {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->stop_here(); });
  }

 private:
  struct Event {
    enum Kind { FromPeer, PeerEnded, ForPeer };
    Kind kind = PeerEnded;
    IpcMessage frame;
  };
  // What one event costs the incoming queue: a frame's bytes on the wire.
  struct EventBytes {
    std::size_t operator()(const Event& event) const noexcept {
      return event.frame.payload.size() + 5;
    }
  };
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void stop_here() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(IpcSocket::shutdown_both, ignored);
    socket_.close(ignored);
    outgoing_->close();
    if (options_.order == SessionOrder::Overlapped) {
      // Frames read and not yet handled are still handled (closing the queue would drop them);
      // taking them out lets in a frame the reader was waiting to hand over.
      while (std::optional<Event> event = events_.try_receive()) {
        leftovers_.push_back(std::move(event->frame));
      }
    }
    events_.close();
    read_done_.close();
    write_done_.close();
    may_read_.close();
    ended_.close();
  }

  // Leaves with a handler's exception, once.
  void take_fault() {
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
  }

  // The first end counts; an end after `stop()` is the stop's doing.
  void finish(SessionEnd why, base::Error error = {}) {
    if (!outcome_) {
      outcome_ = stopped_ ? SessionOutcome{} : SessionOutcome{why, std::move(error)};
    }
    stop_here();
  }

  void finish_stuck() {
    if (!outcome_ && !stopped_) {
      outcome_ = SessionOutcome{SessionEnd::WriteStuck, base::Error("write did not complete"),
                                outgoing_->size()};
    }
    stop_here();
  }

  asio::awaitable<std::tuple<boost::system::error_code, IpcMessage>> take_queued() {
    if constexpr (requires(Outgoing& q) { q.receive(); }) {
      co_return co_await outgoing_->receive();
    } else {
      co_return co_await outgoing_->async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Reads frames and hands each to the handler; one at a time, the next read waits until the
  // frame has been handled. One at a time, the end of the stream is one PeerEnded event behind
  // the frames; overlapped, it ends the session at once (the frames read are handled all the
  // same), and nothing is read before the session's turn.
  asio::awaitable<void> feed_frames() {
    if (options_.order == SessionOrder::Overlapped) {
      (void)co_await may_read_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (stopped_) co_return;
    }
    FrameReader<IpcSocket> reader(socket_, options_.read_buffer,
                                  /*logged=*/!options_.log_received);
    for (;;) {
      base::Result<IpcMessage> frame = co_await reader.read_message();
      Event event;  // a named value: see the g++ 12 note in ipc_client.h
      if (!frame) {
        read_error_ = std::move(frame).error();
        if (options_.order == SessionOrder::Overlapped) {
          peer_ended();
        } else {
          (void)co_await events_.send(std::move(event));
        }
        co_return;
      }
      if (options_.log_received) options_.log_received(*frame);
      event.kind = Event::FromPeer;
      event.frame = std::move(*frame);
      if (!co_await events_.send(std::move(event))) co_return;
      if (options_.order == SessionOrder::OneAtATime) {
        auto [ec] = co_await read_done_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    }
  }

  // One-at-a-time: hands each queued frame to the session's loop and waits until it is written.
  asio::awaitable<void> feed_queued() {
    for (;;) {
      auto [ec, frame] = co_await take_queued();
      if (ec) {
        finish(SessionEnd::QueueClosed);
        co_return;
      }
      Event event;
      event.kind = Event::ForPeer;
      event.frame = std::move(frame);
      if (!co_await events_.send(std::move(event))) co_return;
      auto [done] = co_await write_done_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (done) co_return;
    }
  }

  asio::awaitable<bool> write(const IpcMessage& frame) {
    // A peer that reads nothing leaves the write waiting: the watch ends the session after the
    // limit, which closes the socket and so ends the write.
    std::optional<asio::steady_timer> watch;
    auto writing = std::make_shared<bool>(true);  // on the strand only
    if (options_.write_limit.count() > 0) {
      watch.emplace(strand_, options_.write_limit);
      watch->async_wait(
          [self = this->shared_from_this(), writing](const boost::system::error_code& ec) {
            if (!ec && *writing) self->finish_stuck();
          });
    }
    base::Status written = co_await write_message(socket_, frame.message_type, frame.payload);
    *writing = false;
    if (watch) watch->cancel();
    if (!written) {
      finish(SessionEnd::WriteFailed, std::move(written).error());
      co_return false;
    }
    if (options_.on_sent) options_.on_sent(frame);
    co_return true;
  }

  void peer_ended() {
    finish(SessionEnd::PeerEnded,
           read_error_ ? std::move(*read_error_) : base::Error("Failed to read message length"));
  }

  asio::awaitable<void> handle_in_turn() {
    for (;;) {
      auto [ec, event] = co_await events_.receive();
      if (ec) co_return;  // stopped
      switch (event.kind) {
        case Event::FromPeer:
          co_await options_.handle(std::move(event.frame));
          read_done_.try_send(boost::system::error_code{});
          break;
        case Event::PeerEnded:
          peer_ended();
          co_return;
        case Event::ForPeer:
          if (!co_await write(event.frame)) co_return;
          write_done_.try_send(boost::system::error_code{});
          break;
      }
    }
  }

  asio::awaitable<void> write_queued() {
    for (;;) {
      auto [ec, frame] = co_await take_queued();
      if (ec) {
        finish(SessionEnd::QueueClosed);
        co_return;
      }
      if (!co_await write(frame)) co_return;
    }
  }

  // Overlapped: a task of its own, which outlives `run()` when the session ends first. Waits for
  // the session's turn, lets the reader read, and handles the frames in order, each to its end:
  // while the session runs, and then the frames it had read when it ended. Nothing is
  // cancelled at the end: what the peer asked is carried out, and its answers go nowhere.
  asio::awaitable<void> handle_all() {
    using namespace asio::experimental::awaitable_operators;
    std::shared_ptr<void> turn;
    if (options_.turn) {
      awaiting_turn_ = true;
      try {
        std::variant<std::shared_ptr<void>, std::monostate> first =
            co_await (options_.turn() || wait_ended());
        if (first.index() == 0) turn = std::move(std::get<0>(first));
      } catch (...) {
        fault_ = std::current_exception();
        stop_here();
      }
      awaiting_turn_ = false;
    }
    may_read_.close();
    for (;;) {
      std::optional<IpcMessage> frame = co_await next_frame();
      if (!frame) break;
      try {
        co_await options_.handle(std::move(*frame));
      } catch (...) {
        fault_ = std::current_exception();
        stop_here();
        leftovers_.clear();
        break;
      }
    }
    turn.reset();
    all_handled_.close();
  }

  // The next frame to handle: from the incoming queue while the session runs, then those that
  // were in it when the session ended; nothing once all are handled.
  asio::awaitable<std::optional<IpcMessage>> next_frame() {
    if (!stopped_) {
      auto [ec, event] = co_await events_.receive();
      if (!ec) co_return std::move(event.frame);
    }
    if (leftovers_.empty()) co_return std::nullopt;
    IpcMessage frame = std::move(leftovers_.front());
    leftovers_.pop_front();
    co_return frame;
  }

  asio::awaitable<void> wait_ended() {
    (void)co_await ended_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // Ends the session when someone else closes the outgoing queue, whatever the writer is doing.
  asio::awaitable<void> watch_outgoing() {
    if constexpr (requires(Outgoing& q) { q.wait_closed(); }) {
      co_await outgoing_->wait_closed();
      if (!outgoing_->is_open()) finish(SessionEnd::QueueClosed);  // else the wait was cancelled
    }
    co_return;
  }

  asio::any_io_executor strand_;
  IpcSocket socket_;
  std::shared_ptr<Outgoing> outgoing_;
  Options options_;
  base::ClosableQueue<Event, EventBytes> events_;
  Done read_done_;
  Done write_done_;
  Done may_read_;     // closed when the reader may read (Overlapped), or at the end
  Done ended_;        // closed at the end
  Done all_handled_;  // closed when every frame read has been handled
  std::optional<base::Error> read_error_;
  std::optional<SessionOutcome> outcome_;
  // Overlapped: the frames read and not yet handled when the session ended, in order.
  std::deque<IpcMessage> leftovers_;
  std::exception_ptr fault_;  // a handler's, until `run()` or `handled()` leaves with it
  std::atomic<bool> awaiting_turn_{false};
  bool stopped_ = false;  // on the strand only
};

}  // namespace ipc_client
