/*
 * Adapts the application handle to the ShellHooks interface: events leave as serialized JSON text,
 * tray calls look the icon up again by its identifier each time, and steps that can fail hand
 * their error back as a status.
 */
#include "ui/backend/shell_hooks.h"

#include <string>

#include "ui/backend/windows.h"

namespace app {

namespace {

class AppHooks : public ShellHooks {
 public:
  explicit AppHooks(shell::App app) : app_(std::move(app)) {}

  base::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::string text;
    try {
      // The replace handler puts U+FFFD in place of invalid UTF-8, so a stray byte in a text does
      // not make dump throw; indent -1 keeps the JSON on one line.
      text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::ordered_json::exception& e) {
      return base::Error(base::Code::InvalidArgument, e.what());
    }
    return app_.emit_json_text(std::string(event), std::move(text));
  }

  bool has_tray_icon(std::string_view id) override {
    return app_.tray_by_id(std::string(id)).has_value();
  }

  base::Status set_tray_visible(std::string_view id, bool visible) override {
    std::optional<shell::Tray> tray = app_.tray_by_id(std::string(id));
    if (!tray) return base::Error(base::Code::NotFound, "tray not found");
    return tray->set_visible(visible);
  }

  base::Status set_tray_image(std::string_view id, const mac::icon::Image& image) override {
    std::optional<shell::Tray> tray = app_.tray_by_id(std::string(id));
    if (!tray) return base::Error(base::Code::NotFound, "tray not found");
    // Encoding follows the lookup, so a missing icon costs no PNG work, and an encoding error
    // returns before the icon is touched.
    ASSIGN_OR_RETURN(std::string png, mac::icon::encode_png(image));
    return tray->set_icon(std::move(png));
  }

  void show_main_app_window_home() override { windows::show_main_app_window_home(app_); }

 private:
  shell::App app_;
};

}  // namespace

std::shared_ptr<ShellHooks> make_shell_hooks(shell::App app) {
  return std::make_shared<AppHooks>(std::move(app));
}

}  // namespace app
