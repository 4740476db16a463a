// QuenlowView: the desktop program. Builds the main runtime, then runs the start-up on the
// process's main thread, where the shell's event loop stays for the life of the process.
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ui/backend/app.h"
#include "ui/backend/main_runtime.h"

int main(int argc, char** argv) {
  std::unique_ptr<boost::asio::io_context> io;
  std::vector<std::thread> workers;
  try {
    io = std::make_unique<boost::asio::io_context>();
    auto work = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io->get_executor());
    unsigned n = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([ctx = io.get(), work]() { ctx->run(); });
      workers.back().detach();
    }
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 101;
  }
  view_main::set_main_runtime(io.get());
  int code = view_main::async_main(argc, argv);
  std::fflush(stdout);
  // The workers are detached and still hold the runtime: leave without running destructors.
  std::_Exit(code);
}
