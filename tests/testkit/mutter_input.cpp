/*
 * Sends input to mutter through blocking D-Bus calls on a connection of its own. The constructor
 * opens the connection, creates a remote-desktop session, reads its id, links a screen cast to
 * that id, records the monitor to get a stream path, and starts the session. Each step needs the
 * result of the one before, so the first failure stores its message and ends the setup. The input
 * methods then call the session by the saved path, and work only once that setup has succeeded.
 */
#include "tests/testkit/mutter_input.h"

#include <gio/gio.h>

namespace lumivar::testkit {

namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
// Applies to each call on its own, so a tap, which makes two, can block for nearly twice as long.
constexpr int kCallTimeoutMs = 5000;

// Takes over `error` and frees it, so the text is copied first and the caller's pointer must not
// be used again. The fallback covers a call that failed without setting an error.
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

// Filled in the order of the fields as setup proceeds; the destructor reads from the empty ones
// how far it got.
struct MutterInput::Impl {
  GDBusConnection* bus = nullptr;
  std::string session;  // the remote-desktop session's object path
  std::string stream;   // the linked screen cast's stream object path

  ~Impl() {
    if (bus == nullptr) return;
    if (!session.empty()) {
      // Also runs when a later setup step failed. The outcome is ignored, as nothing is left to
      // report it to.
      GVariant* reply = g_dbus_connection_call_sync(bus, kRemoteDesktop, session.c_str(), kRemoteDesktopSession, "Stop",
                                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                    nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    // The connection was opened for this object alone, so closing it cuts off no other user in the
    // process.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  // The reply of one call (the caller unrefs it), or nullptr with `error` set.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args, const char* reply_type,
                 std::string& error) const {
    GError* e = nullptr;
    // The bus name is chosen by comparing pointers, not text, so `interface` has to be one of the
    // constants above. Both screen-cast interfaces go to the screen-cast service, everything else
    // to the remote-desktop one.
    GVariant* reply = g_dbus_connection_call_sync(bus, interface == kScreenCast || interface == kScreenCastSession
                                                           ? kScreenCast
                                                           : kRemoteDesktop,
                                                  path, interface, method, args,
                                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
    // Written only on failure; a later success leaves the earlier message in place.
    if (reply == nullptr) error = std::string(method) + ": " + take_message(e);
    return reply;
  }

  bool notify(const char* method, GVariant* args, std::string& error) const {
    GVariant* reply = call(session.c_str(), kRemoteDesktopSession, method, args, nullptr, error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // Consumes the reply. The "&o" format lends a pointer into it, so the path is copied before the
  // unref.
  static std::string object_path_of(GVariant* reply) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(reply);
    return out;
  }
};

MutterInput::MutterInput(const std::string& bus, const std::string& monitor) : impl_(std::make_unique<Impl>()) {
  GError* e = nullptr;
  // Both flags are needed: one makes this end the client in the authentication, the other has GLib
  // register with the message bus, which an address-only connection does not do.
  impl_->bus = g_dbus_connection_new_for_address_sync(
      bus.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (impl_->bus == nullptr) {
    error_ = "session bus: " + take_message(e);
    return;
  }
  GVariant* reply = impl_->call("/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop, "CreateSession", nullptr, "(o)", error_);
  if (reply == nullptr) return;
  impl_->session = Impl::object_path_of(reply);

  // The screen cast joins the remote-desktop session by its id.
  GError* pe = nullptr;
  GVariant* id = g_dbus_connection_call_sync(
      impl_->bus, kRemoteDesktop, impl_->session.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kRemoteDesktopSession, "SessionId"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &pe);
  if (id == nullptr) {
    error_ = "SessionId: " + take_message(pe);
    return;
  }
  GVariant* value = nullptr;
  // "v" hands out a new reference to the inner value, so both it and the outer reply are
  // unreferenced, after the string has been copied.
  g_variant_get(id, "(v)", &value);
  const std::string session_id = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(id);

  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", g_variant_new_string(session_id.c_str()));
  // Building the tuple empties the builder, and the call takes the floating tuple, so neither
  // needs freeing here.
  reply = impl_->call("/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession", g_variant_new("(a{sv})", &props),
                      "(o)", error_);
  if (reply == nullptr) return;
  // Kept only locally: starting and stopping go through the remote-desktop session, and later
  // calls need just the stream path.
  const std::string cast = Impl::object_path_of(reply);

  GVariantBuilder stream_props;
  g_variant_builder_init(&stream_props, G_VARIANT_TYPE("a{sv}"));
  reply = impl_->call(cast.c_str(), kScreenCastSession, "RecordMonitor",
                      g_variant_new("(sa{sv})", monitor.c_str(), &stream_props), "(o)", error_);
  if (reply == nullptr) return;
  impl_->stream = Impl::object_path_of(reply);

  // Starting the remote-desktop session starts the linked cast too.
  if (!impl_->notify("Start", nullptr, error_)) return;
}

MutterInput::~MutterInput() = default;

bool MutterInput::key(std::uint32_t evdev_code, bool pressed) {
  return impl_->notify("NotifyKeyboardKeycode", g_variant_new("(ub)", evdev_code, pressed), error_);
}

// The release is sent only if the press was accepted. False can therefore also mean that the press
// went through and the release did not.
bool MutterInput::tap(std::uint32_t evdev_code) { return key(evdev_code, true) && key(evdev_code, false); }

bool MutterInput::button(std::int32_t evdev_button, bool pressed) {
  return impl_->notify("NotifyPointerButton", g_variant_new("(ib)", evdev_button, pressed), error_);
}

bool MutterInput::move_to(double x, double y) {
  return impl_->notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", impl_->stream.c_str(), x, y), error_);
}

bool MutterInput::scroll(std::uint32_t axis, std::int32_t steps) {
  return impl_->notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps), error_);
}

}  // namespace lumivar::testkit
