#pragma once
// Signal handlers as C++ callables that own what they capture.
//
//   gtk::connect(button, "clicked", [target](GtkButton*) { ... });
//   conn_ = gtk::connect_scoped(window, "notify::fullscreened",
//                               [](GObject*, GParamSpec*) { ... });
//
// The handler's parameters are the signal's C parameters without the
// trailing user data: the instance first, then the signal's own. The
// callable is moved into the closure and destroyed when the handler goes:
//   - connect(): when the instance is disposed (or the handler disconnected
//     by id); the usual form for handlers a widget carries for its life;
//   - connect_scoped(): as above, or when the returned Connection is
//     destroyed or disconnected, whichever comes first.
//
// A handler that captures a strong reference to an ancestor of the widget
// it is connected to makes a cycle that keeps both alive; capture a WeakPtr
// there instead.

#include <tuple>
#include <type_traits>
#include <utility>

#include <glib-object.h>

namespace lumivar::client::gtk {

namespace detail {

template <typename F>
struct HandlerSignature : HandlerSignature<decltype(&std::remove_cvref_t<F>::operator())> {};
template <typename C, typename R, typename... A>
struct HandlerSignature<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct HandlerSignature<R (C::*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

template <typename F, typename R, typename Args>
struct Trampoline;
template <typename F, typename R, typename... A>
struct Trampoline<F, R, std::tuple<A...>> {
  static R call(A... args, gpointer data) { return (*static_cast<F*>(data))(args...); }
};

template <typename F>
void destroy_handler(gpointer data, GClosure*) {
  delete static_cast<F*>(data);
}

template <typename F>
gulong connect_handler(gpointer instance, const char* signal, F&& handler, GConnectFlags flags) {
  using Handler = std::remove_cvref_t<F>;
  using Sig = HandlerSignature<Handler>;
  auto* owned = new Handler(std::forward<F>(handler));
  // GCallback is the generic function type that every handler is passed as.
  const auto callback = reinterpret_cast<GCallback>(&Trampoline<Handler, typename Sig::Result, typename Sig::Args>::call);
  return g_signal_connect_data(instance, signal, callback, owned, &destroy_handler<Handler>, flags);
}

}  // namespace detail

// Connects a handler that lives as long as the instance. Returns the handler id.
template <typename F>
gulong connect(gpointer instance, const char* signal, F&& handler) {
  return detail::connect_handler(instance, signal, std::forward<F>(handler), GConnectFlags{});
}

// Like connect(), run after the signal's default handler.
template <typename F>
gulong connect_after(gpointer instance, const char* signal, F&& handler) {
  return detail::connect_handler(instance, signal, std::forward<F>(handler), G_CONNECT_AFTER);
}

// A handler that is disconnected when this goes (or earlier by disconnect()).
// It holds only a weak reference to the instance: an instance finalized first
// has taken its handlers with it, and disconnecting is then a no-op.
class Connection {
 public:
  Connection();
  Connection(gpointer instance, gulong handler_id);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  void disconnect();
  // True while the instance lives and the handler is still connected.
  bool connected() const;

 private:
  mutable GWeakRef instance_;
  gulong id_ = 0;
};

template <typename F>
[[nodiscard]] Connection connect_scoped(gpointer instance, const char* signal, F&& handler) {
  return Connection(instance, connect(instance, signal, std::forward<F>(handler)));
}

}  // namespace lumivar::client::gtk
