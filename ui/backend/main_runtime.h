// The program's main asynchronous runtime (worker threads started by `main`), on which the
// set-up starts its background tasks.
#pragma once

namespace boost::asio {
class io_context;
}

namespace view_main {

boost::asio::io_context& main_runtime();
// Set once by `main` before the start-up runs.
void set_main_runtime(boost::asio::io_context* runtime);

}  // namespace view_main
