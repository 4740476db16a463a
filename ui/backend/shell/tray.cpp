// The tray icon: an application indicator (a StatusNotifier item, or an XEmbed icon where no
// host is on the session bus). The indicator takes its image from a file, so each image is
// written as a PNG into a private folder of the process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "logger/logger.h"
#include "ui/backend/shell/shell_impl.h"

namespace shell {

namespace {

base::Status write_icon(TrayImpl& tray, const std::string& png, std::string* name) {
  if (png.empty()) return base::Error("empty tray image");
  if (tray.icon_dir.empty()) {
    std::string pattern = fmt::format("{}/quenlow-tray-XXXXXX", g_get_tmp_dir());
    if (mkdtemp(pattern.data()) == nullptr) return base::Error("could not create the tray image folder");
    tray.icon_dir = pattern;
  }
  // A new name per image: the indicator reloads only when the name changes.
  *name = fmt::format("{}-{}", tray.id, ++tray.icon_serial);
  std::string path = fmt::format("{}/{}.png", tray.icon_dir, *name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!out) return base::Error(fmt::format("could not write the tray image {}", path));
  if (tray.icon_serial > 1) {
    std::string old = fmt::format("{}/{}-{}.png", tray.icon_dir, tray.id, tray.icon_serial - 1);
    unlink(old.c_str());
  }
  return {};
}

// The menu item: a left click, released. (The tray lives as long as the application.)
void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* tray = static_cast<TrayImpl*>(data);
  if (!tray->on_event) return;
  TrayEvent event;
  event.id = tray->id;
  event.kind = TrayEventKind::Click;
  event.button = 1;
  event.button_down = false;
  tray->on_event(event);
}

template <class F>
auto tray_on_main(const std::shared_ptr<TrayImpl>& tray, AppImpl* app, F fn) -> decltype(fn()) {
  (void)tray;
  App handle(app->shared_from_this());
  decltype(fn()) result = base::Error("tray call did not run");
  base::Status ran = handle.run_on_main_sync([&]() { result = fn(); });
  if (!ran) return std::move(ran).error();
  return result;
}

}  // namespace

base::Result<Tray> App::create_tray(TrayOptions options) const {
  auto tray = std::make_shared<TrayImpl>();
  tray->app = impl_;
  tray->id = options.id;
  tray->on_event = std::move(options.on_event);
  base::Status built = run_on_main_sync([&]() {
    std::string name;
    if (base::Status s = write_icon(*tray, options.png, &name); !s) {
      built = std::move(s);
      return;
    }
    // Without a tray host the indicator falls back to a status icon and looks for its image
    // folder in the icon theme's search path; that search reads past the end of the list when
    // the folder is missing from it. With the folder added first, it stops on the match.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->icon_dir.c_str());
    AppIndicator* indicator =
        app_indicator_new_with_path(tray->id.c_str(), name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->icon_dir.c_str());
    if (indicator == nullptr) {
      built = base::Error("could not create the tray indicator");
      return;
    }
    // An indicator has no tooltip of its own: hosts show its title in that place.
    app_indicator_set_title(indicator,
                            (options.tooltip.empty() ? options.title : options.tooltip).c_str());
    // An indicator reports no clicks: its one menu item (also the target of the host's
    // secondary activation) stands for a click on the icon.
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label(
        (options.tooltip.empty() ? tray->id : options.tooltip).c_str());
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, item);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    tray->indicator = indicator;
    tray->visible = false;
  });
  if (!built) return std::move(built).error();
  if (tray->indicator == nullptr) return base::Error("could not create the tray indicator");
  {
    std::lock_guard lock(impl_->mutex);
    impl_->trays[tray->id] = tray;
  }
  return Tray(tray);
}

std::optional<Tray> App::tray_by_id(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return std::nullopt;
  return Tray(it->second);
}

const std::string& Tray::id() const {
  static const std::string empty;
  return impl_ ? impl_->id : empty;
}

base::Status Tray::set_visible(bool visible) const {
  auto app = impl_ ? impl_->app.lock() : nullptr;
  if (!impl_ || !app) return base::Error("tray not found");
  return tray_on_main(impl_, app.get(), [&]() -> base::Status {
    app_indicator_set_status(static_cast<AppIndicator*>(impl_->indicator),
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    impl_->visible = visible;
    return {};
  });
}

base::Result<bool> Tray::is_visible() const {
  auto app = impl_ ? impl_->app.lock() : nullptr;
  if (!impl_ || !app) return base::Error("tray not found");
  return tray_on_main(impl_, app.get(), [&]() -> base::Result<bool> { return impl_->visible; });
}

base::Status Tray::set_icon(std::string png) const {
  auto app = impl_ ? impl_->app.lock() : nullptr;
  if (!impl_ || !app) return base::Error("tray not found");
  return tray_on_main(impl_, app.get(), [&]() -> base::Status {
    std::string name;
    TRY(write_icon(*impl_, png, &name));
    app_indicator_set_icon_full(static_cast<AppIndicator*>(impl_->indicator), name.c_str(),
                                impl_->id.c_str());
    return {};
  });
}

}  // namespace shell
