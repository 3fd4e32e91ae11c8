#pragma once
// Owning and weak references to GObjects (widgets, dialogs, list models).
//
//   auto row = gtk::retain(adw_action_row_new());   // a new widget: sinks its floating ref
//   auto list = gtk::adopt(gtk_string_list_new(nullptr));  // a full ref we already own
//   gtk::WeakPtr<GtkListBox> weak(list_box);         // does not keep it alive
//   if (auto strong = weak.lock()) ...
//
// Both helpers are safe on floating objects: adopt() turns a floating
// reference into a normal one without adding a count, retain() sinks it or
// adds a count. Only use these on the thread that owns the objects (the GTK
// main thread for widgets); the reference counts themselves are atomic.

#include <cstddef>
#include <utility>

#include <glib-object.h>

namespace lumivar::client::gtk {

template <typename T>
class ObjectPtr {
 public:
  ObjectPtr() = default;
  ObjectPtr(std::nullptr_t) {}  // NOLINT: a null reference reads naturally
  ObjectPtr(const ObjectPtr& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  ObjectPtr(ObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectPtr& operator=(ObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ObjectPtr() { reset(); }

  // Takes over a reference the caller owns (a "transfer full" result).
  static ObjectPtr adopt(T* object) {
    ObjectPtr p;
    p.object_ = object;
    if (object != nullptr && g_object_is_floating(object)) g_object_ref_sink(object);
    return p;
  }
  // Adds a reference of our own (a borrowed pointer, or a new floating widget).
  static ObjectPtr retain(T* object) {
    ObjectPtr p;
    p.object_ = object;
    if (object != nullptr) g_object_ref_sink(object);
    return p;
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }
  // Gives the reference up to the caller (for "transfer full" parameters).
  T* release() { return std::exchange(object_, nullptr); }

  friend bool operator==(const ObjectPtr& a, const ObjectPtr& b) { return a.object_ == b.object_; }

 private:
  T* object_ = nullptr;
};

template <typename T>
ObjectPtr<T> adopt(T* object) {
  return ObjectPtr<T>::adopt(object);
}
template <typename T>
ObjectPtr<T> retain(T* object) {
  return ObjectPtr<T>::retain(object);
}

// A reference that does not keep the object alive and reads as empty once
// the object is finalized.
template <typename T>
class WeakPtr {
 public:
  WeakPtr() { g_weak_ref_init(&ref_, nullptr); }
  explicit WeakPtr(T* object) { g_weak_ref_init(&ref_, object); }
  explicit WeakPtr(const ObjectPtr<T>& object) : WeakPtr(object.get()) {}
  WeakPtr(const WeakPtr& other) : WeakPtr(other.lock().get()) {}
  WeakPtr& operator=(const WeakPtr& other) {
    if (this != &other) g_weak_ref_set(&ref_, other.lock().get());
    return *this;
  }
  ~WeakPtr() { g_weak_ref_clear(&ref_); }

  // A strong reference, or null when the object is gone.
  ObjectPtr<T> lock() const {
    return ObjectPtr<T>::adopt(static_cast<T*>(g_weak_ref_get(&ref_)));
  }

 private:
  mutable GWeakRef ref_;  // GLib's getter takes it non-const
};

}  // namespace lumivar::client::gtk
