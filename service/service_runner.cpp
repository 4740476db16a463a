#include "service/service_runner.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/run_blocking.h"
#include "logger/logger.h"
#include "service/config.h"
#include "service/db.h"
#include "service/event_handler.h"
#include "service/exemption.h"
#include "service/ui_client.h"
#include "service/vantor_client.h"

namespace service_runner {

// ---- Interrupt channel -------------------------------------------------------------------------

std::pair<InterruptSender, InterruptReceiver> interrupt_channel() {
  auto state = std::make_shared<detail::InterruptState>();
  return {InterruptSender(state), InterruptReceiver(state)};
}

InterruptSender::~InterruptSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  state_->cv.notify_all();
}

bool InterruptSender::send() const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    ++state_->pending;
  }
  state_->cv.notify_all();
  return true;
}

InterruptReceiver::~InterruptReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

base::Status InterruptReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->pending > 0 || !state_->sender_alive; });
  if (state_->pending > 0) {
    --state_->pending;
    return {};
  }
  return base::Error("receiving on a closed channel");
}

// ---- Runtime -----------------------------------------------------------------------------------

namespace {

// A group of named threads running one io_context until it runs out of work or is stopped.
class ThreadGroup {
 public:
  explicit ThreadGroup(int concurrency_hint) : ctx(concurrency_hint), guard(ctx.get_executor()) {}

  base::Status start(std::size_t count) {
    try {
      for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([this] {
          pthread_setname_np(pthread_self(), THREAD_NAME);
          ctx.run();
          std::lock_guard lock(mutex);
          ++exited;
          cv.notify_all();
        });
      }
    } catch (const std::exception& e) {
      return base::Error(fmt::format("failed to start a runtime thread: {}", e.what()));
    }
    return {};
  }

  // Lets the threads end once their work is done; waits at most `timeout`. Returns whether
  // every thread ended (and was joined).
  bool finish(std::chrono::steady_clock::duration timeout) {
    guard.reset();
    std::unique_lock lock(mutex);
    bool all = cv.wait_for(lock, timeout, [&] { return exited == threads.size(); });
    lock.unlock();
    if (all) {
      for (auto& t : threads) t.join();
    } else {
      for (auto& t : threads) t.detach();
    }
    threads.clear();
    return all;
  }

  void stop_and_join() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t exited = 0;
};

struct Runtime {
  // Run by the calling thread: the top-level task. Threads of the other groups may still touch
  // it briefly after its last work (a completion handed back to it), so it goes with them.
  std::unique_ptr<asio::io_context> main = std::make_unique<asio::io_context>(1);
  std::unique_ptr<ThreadGroup> workers = std::make_unique<ThreadGroup>(static_cast<int>(WORKER_THREADS));
  std::unique_ptr<ThreadGroup> blocking = std::make_unique<ThreadGroup>(1);

  // Worker tasks still pending are dropped (never resumed again); blocking threads get at most
  // `timeout` to finish what they run, and any still busy then is left behind.
  void shutdown(std::chrono::steady_clock::duration timeout) {
    workers->stop_and_join();
    if (blocking->finish(timeout)) {
      blocking.reset();
      workers.reset();  // destroys the dropped tasks
      main.reset();
    } else {
      // A thread left behind may still complete into any context: keep them all alive for the
      // rest of the process.
      (void)blocking.release();
      (void)workers.release();
      (void)main.release();
    }
  }
};

std::atomic<asio::io_context*> g_blocking_ctx{nullptr};
std::atomic<asio::io_context*> g_worker_ctx{nullptr};

asio::any_io_executor worker_executor() {
  asio::io_context* ctx = g_worker_ctx.load();
  if (ctx == nullptr) return {};
  return ctx->get_executor();
}

// Starts one background task with its own reference to the state and its own shutdown
// receiver, subscribed just before it starts.
using TaskFunction = asio::awaitable<void> (*)(notification_app::NotificationAppRef,
                                               svc::ShutdownReceiver);
// Returns once the task has taken its first step, so that the tasks' start records stand in the
// log in the order the tasks are started.
asio::awaitable<void> start_task(std::vector<svc::TaskHandle>& handles,
                                 const notification_app::NotificationAppRef& app,
                                 const svc::ShutdownSender& sender, TaskFunction task,
                                 std::string name) {
  handles.push_back(svc::spawn_task(app->executor(), task(app, sender.subscribe()), name,
                                    [](const std::string& text) { QLOG_ERROR("{}", text); }));
  co_await handles.back().first_step_done();
}

}  // namespace

asio::any_io_executor blocking_executor() {
  asio::io_context* ctx = g_blocking_ctx.load();
  if (ctx == nullptr) return {};
  return ctx->get_executor();
}

base::Status run(InterruptReceiver interrupt, std::optional<std::filesystem::path> database_path) {
  // The calling thread drives the top-level task: it is one of the service's threads too.
  pthread_setname_np(pthread_self(), THREAD_NAME);
  QLOG_INFO("Notification Service Starting");
  Runtime runtime;
  if (base::Status s = runtime.workers->start(WORKER_THREADS); !s) {
    runtime.shutdown(std::chrono::seconds(0));
    return s;
  }
  if (base::Status s = runtime.blocking->start(BLOCKING_THREADS); !s) {
    runtime.shutdown(std::chrono::seconds(0));
    return s;
  }
  g_blocking_ctx.store(&runtime.blocking->ctx);
  g_worker_ctx.store(&runtime.workers->ctx);
  QLOG_INFO("Async runtime created with {} worker threads", WORKER_THREADS);

  // The top-level task runs here, on the calling thread; everything it starts runs on the
  // workers. The context runs out of work when the task has ended.
  base::Status result;
  {
    std::optional<base::Status> outcome;
    asio::co_spawn(*runtime.main, run_async(std::move(interrupt), std::move(database_path)),
                   [&outcome](std::exception_ptr e, base::Status status) {
                     if (!e) {
                       outcome = std::move(status);
                       return;
                     }
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       outcome = base::Error(fmt::format("Service task failed: {}", ex.what()));
                     } catch (...) {
                       outcome = base::Error("Service task failed");
                     }
                   });
    runtime.main->run();
    result = outcome ? std::move(*outcome) : base::Error("Service task failed: it did not end");
  }

  QLOG_INFO("Shutting down async runtime (waiting at most {} seconds for blocking tasks)",
            SHUTDOWN_TIMEOUT.count());
  g_worker_ctx.store(nullptr);
  runtime.shutdown(SHUTDOWN_TIMEOUT);
  g_blocking_ctx.store(nullptr);
  QLOG_INFO("Async runtime shutdown complete");
  return result;
}

asio::awaitable<base::Status> run_async(InterruptReceiver interrupt,
                                        std::optional<std::filesystem::path> database_path) {
  QLOG_INFO("Starting async service initialization");
  base::Result<ServiceComponents> components = co_await init_components(std::move(database_path));
  if (!components) {
    QLOG_ERROR("Failed to initialize service components: {}", components.error().message());
    { InterruptReceiver dropped = std::move(interrupt); }
    co_return std::move(components).error();
  }
  QLOG_INFO("Service components initialized successfully");
  QLOG_INFO("Service running, waiting for shutdown signal...");

  try {
    auto wait = [interrupt = std::move(interrupt)]() mutable {
      wait_for_shutdown(std::move(interrupt));
    };
    co_await base::run_blocking(blocking_executor(), std::move(wait));
  } catch (const std::exception& e) {
    // The components are released without the ordered shutdown.
    co_return base::Error(fmt::format("Shutdown task error: {}", e.what()));
  }

  co_await cleanup(std::move(*components));
  QLOG_INFO("Notification Service Shutdown Complete");
  co_return base::Status{};
}

void wait_for_shutdown(InterruptReceiver interrupt) {
  base::Status received = interrupt.recv();
  if (!received) {
    QLOG_ERROR("Shutdown channel error: {}", received.error().message());
  }
  QLOG_INFO("Shutdown signal received");
}

asio::awaitable<base::Result<ServiceComponents>> init_components(
    std::optional<std::filesystem::path> database_path) {
  QLOG_INFO("Initializing service components...");
  // The shared state lives on the workers (this task itself runs on the calling thread).
  asio::any_io_executor ex = worker_executor();
  std::filesystem::path path = database_path ? *database_path : db::default_database_path();
  QLOG_INFO("Initializing database at: {}", path.string());

  // Opening may wait for the file; it runs on the blocking pool.
  auto open = [path] {
    return db::initialize(path, db::DefaultLoaders{[] { return config::load_default_templates(); },
                                                   [] { return config::load_default_brand_profile(); }});
  };
  CO_ASSIGN_OR_RETURN(db::Database opened,
                      co_await base::run_blocking(blocking_executor(), std::move(open)));
  auto database = std::make_shared<svc::AsyncLock<db::Database>>(ex, std::move(opened));
  QLOG_INFO("Database initialized successfully");

  QLOG_INFO("Initializing Portal client");
  auto portal = std::make_shared<portal_client::PortalClient>(ex, blocking_executor());
  QLOG_INFO("Portal client initialized - waiting for PortalAuthInfo from Vantor");

  auto app = std::make_shared<notification_app::NotificationApp>(ex, database, portal);
  QLOG_INFO("NotificationApp initialized");

  // The broadcast's own first receiver is not needed: every task subscribes its own.
  svc::ShutdownSender shutdown(ex);
  {
    auto g = co_await app->shutdown_sender.lock();
    *g = shutdown;
  }

  ServiceComponents components;
  // The six background tasks, in this order; each later module adds its start here:
  //   1. configuration sync           config::run_config_sync
  //   2. exemption status checker     exemption::run_exemption_status_checker
  //   3. exemption expiry monitor     exemption::start_exemption_expiry_monitor, then its abort
  //                                   handle goes into app->expiry_monitor (a handle already
  //                                   stored there is released without aborting it)
  //   4. event plug-in server         event_handler::run_server
  //   5. agent link                   vantor_client::run
  //   6. user-interface server        ui_client::run_server
  co_await start_task(components.task_handles, app, shutdown, &config::run_config_sync,
                      "configuration sync");
  exemption::log_status_checker_start();
  co_await start_task(components.task_handles, app, shutdown,
                      static_cast<TaskFunction>(&exemption::run_exemption_status_checker),
                      "exemption status checker");
  {
    svc::TaskHandle monitor = exemption::start_exemption_expiry_monitor(app, shutdown.subscribe());
    *(co_await app->expiry_monitor.lock()) = monitor;
    components.task_handles.push_back(std::move(monitor));
  }
  co_await start_task(components.task_handles, app, shutdown,
                      static_cast<TaskFunction>(&event_handler::run_server),
                      "event plug-in server");
  co_await start_task(components.task_handles, app, shutdown, &vantor_client::run, "agent link");
  co_await start_task(components.task_handles, app, shutdown, &ui_client::run_server,
                      "user-interface server");

  QLOG_INFO("Background tasks started");
  app.reset();

  components.portal = std::move(portal);
  components.database = std::move(database);
  components.shutdown_sender = std::move(shutdown);
  co_return components;
}

asio::awaitable<void> cleanup(ServiceComponents components) {
  QLOG_INFO("Cleaning up service components...");
  std::size_t count = components.task_handles.size();
  QLOG_INFO("Sending shutdown signal to {} background tasks", count);
  if (components.shutdown_sender) (void)components.shutdown_sender->send();
  QLOG_INFO("Waiting for {} background tasks to complete", count);
  for (const svc::TaskHandle& handle : components.task_handles) {
    (void)co_await handle.join();
  }
  components.task_handles.clear();
  QLOG_INFO("Background tasks completed");

  if (components.database && components.database.use_count() == 1) {
    // Closing waits for borrowed connections: blocking pool.
    auto close = [database = std::move(components.database)] {
      db::close(std::move(database->unsafe_value()));
    };
    co_await base::run_blocking(blocking_executor(), std::move(close));
    QLOG_INFO("Database closed");
  } else {
    QLOG_WARN("Database has multiple references, dropping without explicit close");
    components.database.reset();
  }

  components.portal.reset();
  QLOG_INFO("Portal client closed");
  QLOG_INFO("Service components cleanup complete");
}

}  // namespace service_runner
