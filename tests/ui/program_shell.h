// Runs a test program's tests inside the shell with the program's own set-up, as the program
// starts it: on a private X display, with HOME and TMPDIR below temporary folders, a log of its
// own, the packaged configuration with the program's keeping of early notices, and the program's
// main runtime. The tests run on a thread of their own while the shell's loop runs on the main
// thread; exit requests are refused until they are done.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/ui/x_session.h"
#include "ui/backend/app.h"
#include "ui/backend/main_runtime.h"
#include "ui/backend/shell/shell.h"
#include "ui/backend/windows.h"

namespace ui_test {

struct ProgramShell {
  std::string name;  // names the temporary folders and the log file
  // Adjusts the configuration, then the application before it runs (both optional).
  std::function<void(shell::AppConfig&)> configure;
  std::function<void(shell::App&)> prepare;
  // Runs once the loop has ended, with the TMPDIR folder; returns false to fail the run.
  std::function<bool(const std::filesystem::path& tmp)> check_after;
};

// Runs RUN_ALL_TESTS as described above; `app` and `log` are set for the tests before they run.
inline int run_in_program_shell(const ProgramShell& run, shell::App** app, std::filesystem::path* log) {
  fixtures::TempDir home(run.name + "-home");
  setenv("HOME", home.path().c_str(), 1);
  fixtures::TempDir tmp(run.name + "-tmp");
  setenv("TMPDIR", tmp.path().c_str(), 1);
  std::unique_ptr<fixtures::XSession> x;
  try {
    x = std::make_unique<fixtures::XSession>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "X session: %s\n", e.what());
    return 1;
  }
  *log = home / (run.name + ".log");
  (void)logger::init(log->string(), 1, 50 * 1024 * 1024, logger::Level::Debug);

  auto config = shell::packaged_config();
  if (!config) {
    std::fprintf(stderr, "configuration: %s\n", config.error().message().c_str());
    return 1;
  }
  windows::keep_early_notices(*config);
  if (run.configure) run.configure(*config);
  shell::App shell_app(std::move(config).value());
  *app = &shell_app;
  if (run.prepare) run.prepare(shell_app);
  // The program's main runtime, on which the set-up starts its background tasks.
  boost::asio::io_context main_runtime;
  auto main_work = boost::asio::make_work_guard(main_runtime);
  std::thread main_runtime_thread([&] { main_runtime.run(); });
  view_main::set_main_runtime(&main_runtime);
  int result = 1;
  bool allow_exit = false;  // main thread only
  std::thread tests;
  int code = shell_app.run(
      [&](shell::App& a) -> base::Status {
        TRY(view_main::setup_app(a, "en-US", view_main::load_translations("en-US")));
        tests = std::thread([&] {
          result = RUN_ALL_TESTS();
          (void)shell_app.run_on_main([&allow_exit] { allow_exit = true; });
          shell_app.request_exit(0);
        });
        return {};
      },
      [&allow_exit](shell::App& a, shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::ExitRequested && allow_exit) return;
        view_main::on_run_event(a, event);
      });
  tests.join();
  if (run.check_after && !run.check_after(tmp.path())) result = 1;
  main_runtime.stop();
  main_runtime_thread.join();
  logger::flush();
  if (result != 0) std::fprintf(stderr, "--- program log ---\n%s\n", fixtures::read_file(*log).c_str());
  x.reset();
  return code == 0 ? result : code;
}

}  // namespace ui_test
