#include "client/scenes/shot_scene.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <format>

#include <glib.h>
#include <gtk/gtk.h>

#include "client/gtk/signal.h"
#include "client/preferences/open_preferences.h"
#include "client/trust/pin_dialog.h"
#include "client/trust/trust_dialogs.h"
#include "client/utf8.h"
#include "core/support/debug_text.h"
#include "core/support/log.h"

namespace lumivar::client::scenes {

namespace {

constexpr std::string_view kLog = "lumivar_client::app";

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void open_scene(const window::AppStatePtr& state, Scene scene) {
  switch (scene) {
    case Scene::Hosts:
      return;
    case Scene::Settings:
      preferences::open_preferences(*state);
      return;
    case Scene::Trust:
      trust::show_new_host_dialog(state, demo_host());
      return;
    case Scene::Pair:
      trust::show_pin_dialog(state, demo_host());
      return;
  }
}

void start_settle_timer(const std::string& scene) {
  // GLib counts timer intervals in 32 bits of milliseconds (about 49 days).
  const std::uint64_t delay = std::min<std::uint64_t>(settle_delay_from_env().count(), G_MAXUINT);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay),
      [](gpointer name) -> gboolean {
        print_shot_ready(*static_cast<std::string*>(name));
        return G_SOURCE_REMOVE;
      },
      new std::string(scene), [](gpointer name) { delete static_cast<std::string*>(name); });
}

}  // namespace

std::optional<Scene> scene_named(std::string_view name) {
  if (name == "hosts" || name == "02-hosts") return Scene::Hosts;
  if (name == "settings" || name == "03-settings") return Scene::Settings;
  if (name == "trust" || name == "04-trust") return Scene::Trust;
  if (name == "pair" || name == "05-pair") return Scene::Pair;
  return std::nullopt;
}

SettleDelay settle_delay(std::optional<std::string_view> value) {
  if (!value) return kDefaultSettle;
  const auto ms = parse_u64(*value);
  return ms ? SettleDelay(*ms) : kDefaultSettle;
}

SettleDelay settle_delay_from_env() {
  const char* value = std::getenv("LUMIVAR_SHOT_SETTLE_MS");
  if (value == nullptr || !is_valid_utf8(value)) return settle_delay(std::nullopt);
  return settle_delay(std::string_view(value));
}

HostTarget demo_host() {
  return HostTarget{
      .name = "Living Room PC",
      .addr = "192.168.1.42",
      .fp_hex = "622959304d039cacdfe89923d29c61a071f8ded50f4b56268517052a9fdcad8c",
      .port = 9777,
      .pairing_optional = true,
  };
}

void run_shot_scene(const window::AppStatePtr& state, const std::string& scene) {
  const auto known = scene_named(scene);
  if (!known) {
    log::warn(kLog, std::format("unknown LUMIVAR_SHOT_SCENE={}; showing hosts only", core::debug_quote(scene)));
  }
  // A picture is of one fixed state: no dialog caught halfway through its
  // opening animation, however slowly frames are drawn.
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
  GtkWidget* window = state->window ? GTK_WIDGET(state->window.get()) : nullptr;
  if (window == nullptr) {
    start_settle_timer(scene);
    return;
  }
  // Start-up has only asked for the window to be presented. A dialog
  // presented into a window that is not mapped yet stays undrawn when
  // drawing is slow, so what the scene names opens once the window is on
  // screen, and the settle delay counts from the first frame painted after
  // that: the ready line never comes before the picture it announces.
  const auto open_then_settle = [weak = std::weak_ptr<window::AppState>(state), known, scene](GtkWidget* shown) {
    auto s = weak.lock();
    if (!s) return;
    if (known) open_scene(s, *known);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(shown);
    if (clock == nullptr) {
      start_settle_timer(scene);
      return;
    }
    auto painted = std::make_shared<gulong>(0);
    *painted = gtk::connect(clock, "after-paint", [painted, scene](GdkFrameClock* self) {
      g_signal_handler_disconnect(self, *painted);  // once; frees this closure after it returns
      start_settle_timer(scene);
    });
    gtk_widget_queue_draw(shown);
  };
  if (gtk_widget_get_mapped(window)) {
    open_then_settle(window);
    return;
  }
  auto mapped = std::make_shared<gulong>(0);
  *mapped = gtk::connect(window, "map", [mapped, open_then_settle](GtkWidget* self) {
    g_signal_handler_disconnect(self, *mapped);  // once; frees this closure after it returns
    open_then_settle(self);
  });
}

void print_shot_ready(const std::string& scene) {
  const std::string line = std::format("LV_SHOT_READY scene={}\n", scene);
  std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);  // an outside tool waits for this line; a failed flush is not ours to report
}

}  // namespace lumivar::client::scenes
