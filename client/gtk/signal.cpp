/*
 * Ties a signal handler's life to a C++ object through a weak reference to the instance and the
 * handler id. Methods that need the instance first take a strong reference from the weak one,
 * which keeps it alive until they unref it.
 */
#include "client/gtk/signal.h"

namespace lumivar::client::gtk {

Connection::Connection() { g_weak_ref_init(&instance_, nullptr); }

Connection::Connection(gpointer instance, gulong handler_id) : id_(handler_id) {
  // An id of 0 means the connect failed, so no instance is tracked.
  g_weak_ref_init(&instance_, handler_id != 0 ? instance : nullptr);
}

Connection::Connection(Connection&& other) noexcept : id_(std::exchange(other.id_, 0)) {
  // GLib records the address of a GWeakRef, so it cannot be moved bytewise; the target is
  // registered anew and the old one cleared.
  gpointer instance = g_weak_ref_get(&other.instance_);
  g_weak_ref_init(&instance_, instance);
  g_weak_ref_set(&other.instance_, nullptr);
  if (instance != nullptr) g_object_unref(instance);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    disconnect();
    gpointer instance = g_weak_ref_get(&other.instance_);
    g_weak_ref_set(&instance_, instance);
    g_weak_ref_set(&other.instance_, nullptr);
    if (instance != nullptr) g_object_unref(instance);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Connection::~Connection() {
  disconnect();
  g_weak_ref_clear(&instance_);
}

void Connection::disconnect() {
  gpointer instance = g_weak_ref_get(&instance_);
  if (instance != nullptr) {
    // The handler may already be gone while the instance lives, for instance after disposal, and
    // GLib warns about disconnecting an unknown id.
    if (id_ != 0 && g_signal_handler_is_connected(instance, id_)) g_signal_handler_disconnect(instance, id_);
    g_object_unref(instance);
  }
  g_weak_ref_set(&instance_, nullptr);
  id_ = 0;
}

bool Connection::connected() const {
  gpointer instance = g_weak_ref_get(&instance_);
  if (instance == nullptr) return false;
  const bool still = id_ != 0 && g_signal_handler_is_connected(instance, id_);
  g_object_unref(instance);
  return still;
}

}  // namespace lumivar::client::gtk
