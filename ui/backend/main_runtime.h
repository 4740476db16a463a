// The program's main asynchronous runtime (worker threads started by `main`), on which the
// set-up starts its background tasks.
#pragma once

namespace boost::asio {
class io_context;
}

namespace view_main {

boost::asio::io_context& main_runtime();

}  // namespace view_main
