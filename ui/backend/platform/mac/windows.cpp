/*
 * Maps window behaviours onto GTK and X11 hints and reads them back. Setters store the requested
 * value on the GtkWindow itself and then apply the nearest hint; getters combine that record with
 * what GTK or the window manager reports. Because the record lives on the GtkWindow, separate
 * NativeWindow objects for the same window see the same values. Activation makes the program a
 * regular application first, then sets the behaviour, shows the window and focuses it.
 */
#include "ui/backend/platform/mac/windows.h"

#include <gdk/gdkx.h>
// X11 defines Status as a macro; this code means base::Status.
#undef Status
#include <gtk/gtk.h>

#include "logger/logger.h"
#include "ui/backend/platform/mac/icon.h"

namespace mac::windows {

namespace {

constexpr const char* BEHAVIOR_KEY = "quenlow-collection-behavior";
constexpr const char* STYLE_KEY = "quenlow-style-mask";
constexpr const char* LEVEL_KEY = "quenlow-level";
constexpr const char* STICKY_KEY = "quenlow-sticky";

GtkWindow* gtk_of(const shell::Window& w) { return static_cast<GtkWindow*>(w.native_handle()); }

// A key that was never stored reads as 0, the same as a stored 0.
std::uint64_t stored(GtkWindow* w, const char* key) {
  auto* value = static_cast<std::uint64_t*>(g_object_get_data(G_OBJECT(w), key));
  return value != nullptr ? *value : 0;
}

void store(GtkWindow* w, const char* key, std::uint64_t value) {
  // GObject owns the allocated number: it runs the deleter when the key is set again and when the
  // window is finalised.
  g_object_set_data_full(G_OBJECT(w), key, new std::uint64_t(value),
                         [](gpointer p) { delete static_cast<std::uint64_t*>(p); });
}

bool window_state(GtkWindow* w, GdkWindowState flag) {
  // The GdkWindow does not exist until the widget is realised; until then each state flag reads as
  // not set.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw != nullptr && (gdk_window_get_state(gw) & flag) != 0;
}

// On every workspace: the sticky state, or (some window managers' way) the desktop "all".
bool on_all_workspaces(GtkWindow* w) {
  if (window_state(w, GDK_WINDOW_STATE_STICKY)) return true;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw != nullptr && gdk_x11_window_get_desktop(gw) == 0xFFFFFFFFU;
}

}  // namespace

void NativeWindow::set_collection_behavior(std::uint64_t bits) {
  GtkWindow* w = gtk_of(window_);
  if (w == nullptr) return;
  // The full mask is recorded, including the bits without an equivalent here, because the getter
  // can get those from nowhere else.
  store(w, BEHAVIOR_KEY, bits);
  bool all_spaces = (bits & COLLECTION_CAN_JOIN_ALL_SPACES) != 0;
  store(w, STICKY_KEY, all_spaces ? 1 : 0);
  if (all_spaces) {
    gtk_window_stick(w);
  } else {
    gtk_window_unstick(w);
  }
  bool out_of_cycle = (bits & (COLLECTION_STATIONARY | COLLECTION_IGNORES_CYCLE)) != 0;
  if (out_of_cycle) {
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
  }
}

std::uint64_t NativeWindow::collection_behavior() const {
  GtkWindow* w = gtk_of(window_);
  if (w == nullptr) return 0;
  const std::uint64_t mapped = COLLECTION_CAN_JOIN_ALL_SPACES | COLLECTION_STATIONARY | COLLECTION_IGNORES_CYCLE;
  // Bits with an equivalent are dropped from the record and worked out again below. For example, a
  // stored 0x40101 leaves 0x40100, and bit 0 returns only if the window is sticky.
  std::uint64_t bits = stored(w, BEHAVIOR_KEY) & ~mapped;
  // Sticky is what the window manager reports once the window is shown; before that, what was
  // asked for (GTK applies it when the window maps).
  bool sticky = gtk_widget_get_mapped(GTK_WIDGET(w)) ? on_all_workspaces(w) : stored(w, STICKY_KEY) != 0;
  if (sticky) bits |= COLLECTION_CAN_JOIN_ALL_SPACES;
  // The two hints are the same for both bits, so the record decides which of them was asked for.
  if (gtk_window_get_skip_taskbar_hint(w) && gtk_window_get_skip_pager_hint(w))
    bits |= stored(w, BEHAVIOR_KEY) & (COLLECTION_STATIONARY | COLLECTION_IGNORES_CYCLE);
  return bits;
}

void NativeWindow::set_style_mask(std::uint64_t mask) {
  GtkWindow* w = gtk_of(window_);
  if (w == nullptr) return;
  store(w, STYLE_KEY, mask);
  bool panel = (mask & STYLE_NONACTIVATING_PANEL) != 0;
  // Set in both directions, so clearing the panel bit lets the window take focus on mapping again.
  gtk_window_set_focus_on_map(w, !panel);
  // The type hint can change only while the window is not shown.
  if (panel && !gtk_widget_get_mapped(GTK_WIDGET(w)))
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
}

std::uint64_t NativeWindow::style_mask() const {
  GtkWindow* w = gtk_of(window_);
  if (w == nullptr) return 0;
  std::uint64_t mask = stored(w, STYLE_KEY) & ~STYLE_NONACTIVATING_PANEL;
  // The panel bit follows GTK's current focus-on-map setting, while the other bits come from the
  // record.
  if (!gtk_window_get_focus_on_map(w)) mask |= STYLE_NONACTIVATING_PANEL;
  return mask;
}

void NativeWindow::set_level(std::int64_t level) {
  GtkWindow* w = gtk_of(window_);
  if (w == nullptr) return;
  // The record holds unsigned numbers; a negative level survives because level() casts it back.
  store(w, LEVEL_KEY, static_cast<std::uint64_t>(level));
  gtk_window_set_keep_above(w, level >= FLOATING_WINDOW_LEVEL);
}

std::int64_t NativeWindow::level() const {
  GtkWindow* w = gtk_of(window_);
  if (w == nullptr) return 0;
  // Once mapped, the window manager's state decides and only two answers are possible: a level set
  // to 5 reads as 3 while the window is kept above, otherwise 0.
  if (gtk_widget_get_mapped(GTK_WIDGET(w)))
    return window_state(w, GDK_WINDOW_STATE_ABOVE) ? FLOATING_WINDOW_LEVEL : NORMAL_WINDOW_LEVEL;
  return static_cast<std::int64_t>(stored(w, LEVEL_KEY));
}

void NativeWindow::make_key_and_order_front() {
  // The shell's show: mapped, raised and given the focus with the server's current time.
  (void)window_.show();
}

std::optional<NativeWindow> ns_window_handle(const shell::Window& window) {
  if (!window) {
    QLOG_WARN("Failed to get NSWindow handle for window '{}': {}", window.label(), "window not found");
    return std::nullopt;
  }
  if (window.native_handle() == nullptr) {
    QLOG_WARN("NSWindow handle is null for window '{}'", window.label());
    return std::nullopt;
  }
  return NativeWindow(window);
}

void activate_app_window(const shell::Window& window) {
  mac::icon::set_dock_icon_visible(true);
  if (auto native = ns_window_handle(window)) {
    // Set before the window is shown, so a window not yet mapped already carries the sticky
    // request when it appears.
    native->set_collection_behavior(COLLECTION_CAN_JOIN_ALL_SPACES | COLLECTION_FULL_SCREEN_AUXILIARY |
                                    COLLECTION_CAN_JOIN_ALL_APPLICATIONS);
    (void)window.show();
    native->make_key_and_order_front();
  } else {
    QLOG_WARN("Failed to get NSWindow handle for window '{}'", window.label());
  }
  (void)window.set_focus();
}

}  // namespace mac::windows
