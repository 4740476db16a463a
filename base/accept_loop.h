// The accept loop of the service's socket servers: accept, hand over, and on a failed accept
// pause briefly, until the shutdown broadcast or the listener's close. The servers write their
// own records from what it reports.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include "base/async_lock.h"
#include "base/error.h"
#include "base/ipc_client.h"

namespace svc {

enum class AcceptEnd {
  Shutdown,        // the shutdown broadcast came
  ListenerClosed,  // the listener's socket was closed under the loop
};

// A strand for one connection's tasks. Its work is handed on as a continuation of the work in
// hand: what a connection's task queues for itself (a lock it takes, a frame it passes from its
// reader to its handler or from its handler to its writer) waits on the queue of the thread that
// is running the task, which picks it up next, instead of waking an idle worker for each step;
// a wake-up costs more than the step. Work still spreads: a thread that finds more than one item
// queued wakes another worker as usual, and work queued from a thread outside the runtime (the
// blocking pool) wakes a worker too. The price: a worker must never block waiting for work it
// queued on such a strand, since no other thread would take it up meanwhile.
inline asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
}

// Accepts until the shutdown or the listener's close. Each accepted socket runs on a connection
// strand of its own made from `executor` and goes to `on_accepted(socket, strand)`, which must not wait;
// a failed accept goes to `on_failed(error)` and is followed by a pause of ACCEPT_RETRY_PAUSE.
template <class OnAccepted, class OnFailed>
asio::awaitable<AcceptEnd> accept_each(ipc_client::IpcListener& listener,
                                       ShutdownReceiver& shutdown,
                                       asio::any_io_executor executor, OnAccepted on_accepted,
                                       OnFailed on_failed) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    asio::any_io_executor strand = connection_strand(executor);
    auto next = co_await (shutdown.recv() || listener.accept(strand));
    if (next.index() == 0) co_return AcceptEnd::Shutdown;
    base::Result<ipc_client::IpcSocket> accepted = std::move(std::get<1>(next));
    if (!accepted) {
      if (!listener.acceptor().is_open()) co_return AcceptEnd::ListenerClosed;
      on_failed(accepted.error());
      if (co_await pause_unless_shutdown(shutdown, ACCEPT_RETRY_PAUSE)) co_return AcceptEnd::Shutdown;
      continue;
    }
    on_accepted(std::move(*accepted), strand);
  }
}

}  // namespace svc
