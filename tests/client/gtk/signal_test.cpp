/*
 * Drives connect and connect_scoped with real GLib objects and emissions. Most checks pair two
 * observations: whether the handler ran, and whether the closure's captures were freed, which a
 * counted Token inside the lambda reveals. Together they pin down who ends a connection: the
 * instance, the Connection object, or the handler itself while it is running.
 */
#include <memory>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "client/gtk/object_ptr.h"
#include "client/gtk/signal.h"

namespace lumivar::client::gtk {
namespace {

// GSimpleAction's "activate" carries a parameter, which shows that the
// handler gets the signal's arguments in order.
ObjectPtr<GSimpleAction> make_action() { return adopt(g_simple_action_new("go", G_VARIANT_TYPE_STRING)); }

// The new variant is floating and the activation consumes it, so there is nothing to unref here.
void activate(const ObjectPtr<GSimpleAction>& action, const char* text) {
  g_action_activate(G_ACTION(action.get()), g_variant_new_string(text));
}

// Counts how many copies of a capture are alive.
struct Tracker {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  struct Token {
    std::shared_ptr<int> count;
    explicit Token(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
    Token(const Token& o) : count(o.count) { ++*count; }
    // The shared_ptr is copied even on a move, because the moved-from token still runs its
    // destructor and that dereferences count. Each construction adds one and each destruction
    // takes one away, so moves balance out.
    Token(Token&& o) noexcept : count(o.count) { ++*count; }
    ~Token() { --*count; }
  };
  Token token() const { return Token(alive); }
};

TEST(Signal, HandlerGetsTheArgumentsAndDiesWithTheInstance) {
  Tracker tracker;
  std::string seen;
  auto action = make_action();
  GSimpleAction* expected = action.get();
  connect(action.get(), "activate", [token = tracker.token(), &seen, expected](GSimpleAction* self, GVariant* parameter) {
    EXPECT_EQ(self, expected);
    seen += g_variant_get_string(parameter, nullptr);
  });
  EXPECT_EQ(*tracker.alive, 1) << "the closure holds exactly one copy of what it captured";
  activate(action, "a");
  activate(action, "b");
  EXPECT_EQ(seen, "ab");
  action.reset();
  EXPECT_EQ(*tracker.alive, 0) << "finalizing the instance frees the closure";
}

TEST(Signal, ScopedConnectionDisconnectsWithItsOwner) {
  Tracker tracker;
  int calls = 0;
  auto action = make_action();
  {
    Connection conn = connect_scoped(action.get(), "activate", [token = tracker.token(), &calls](GSimpleAction*, GVariant*) { ++calls; });
    EXPECT_TRUE(conn.connected());
    activate(action, "x");
    Connection moved = std::move(conn);
    // From here the handler belongs to moved, whose destruction at the end of the block
    // disconnects it. The activations before and after the move make calls 2, and the one after
    // the block adds nothing.
    EXPECT_FALSE(conn.connected());
    EXPECT_TRUE(moved.connected());
    activate(action, "x");
  }
  EXPECT_EQ(*tracker.alive, 0);
  activate(action, "x");
  EXPECT_EQ(calls, 2);
}

TEST(Signal, ConnectionOutlivingItsInstanceIsHarmless) {
  Tracker tracker;
  auto action = make_action();
  Connection conn = connect_scoped(action.get(), "activate", [token = tracker.token()](GSimpleAction*, GVariant*) {});
  action.reset();
  EXPECT_EQ(*tracker.alive, 0);
  EXPECT_FALSE(conn.connected());
  conn.disconnect();  // no instance any more: nothing to do, no critical from GLib
  // The temporary action dies at the end of this statement, so the move assignment below has a
  // dead instance on both sides.
  Connection reassigned = connect_scoped(make_action().get(), "activate", [](GSimpleAction*, GVariant*) {});
  reassigned = std::move(conn);
  EXPECT_FALSE(reassigned.connected());
}

TEST(Signal, HandlerMayDropItsOwnConnection) {
  auto action = make_action();
  auto conn = std::make_unique<Connection>();
  Tracker tracker;
  int calls = 0;
  *conn = connect_scoped(action.get(), "activate", [&conn, &calls, token = tracker.token()](GSimpleAction*, GVariant*) {
    ++calls;
    conn.reset();  // the closure is freed only after this call returns
    // The capture is read after its connection is gone, so the token must still count as 1 here.
    // It drops to 0 once the emission has finished.
    EXPECT_EQ(*token.count, 1);
  });
  activate(action, "x");
  activate(action, "x");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*tracker.alive, 0);
}

TEST(Signal, ReturnValuesReachTheEmitter) {
  // "query-tooltip"-style handlers return a gboolean; a GApplication's
  // "handle-local-options" returns gint: a plain value handler serves.
  auto app = adopt(g_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
  // A non-negative result from this signal ends g_application_run with that value as the exit
  // status, so the 7 comes back without the application being activated.
  connect(app.get(), "handle-local-options", [](GApplication*, GVariantDict*) -> gint { return 7; });
  const char* argv[] = {"test", nullptr};
  EXPECT_EQ(g_application_run(app.get(), 1, const_cast<char**>(argv)), 7);
}

}  // namespace
}  // namespace lumivar::client::gtk
