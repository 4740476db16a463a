/*
 * Keeps a non-owning pointer to the main io_context, which must be set before it is fetched.
 */
#include "ui/backend/main_runtime.h"

namespace view_main {

namespace {
boost::asio::io_context* runtime = nullptr;
}

boost::asio::io_context& main_runtime() { return *runtime; }

void set_main_runtime(boost::asio::io_context* io) { runtime = io; }

}  // namespace view_main
