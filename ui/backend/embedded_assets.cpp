#include "ui/backend/embedded_assets.h"

#include "ui/backend/shell/shell_impl.h"

namespace embedded_assets {

std::string_view window_icon_png() { return shell::embedded_shell_file("icon.png").value_or(""); }

}  // namespace embedded_assets
