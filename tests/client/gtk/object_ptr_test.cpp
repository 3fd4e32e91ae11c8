/*
 * Follows the GObject reference count through the smart pointers by reading ref_count directly,
 * with a WeakPtr kept beside the object. A lock that comes back empty stands as proof of
 * finalization, since the raw pointer must not be read once the last owner is gone.
 */
#include <gtest/gtest.h>

#include "client/gtk/object_ptr.h"

namespace lumivar::client::gtk {
namespace {

guint refs(gpointer object) { return static_cast<GObject*>(object)->ref_count; }

TEST(ObjectPtr, FloatingAndFullReferencesEndWithTheLastOwner) {
  // A floating object (what gtk_*_new gives for widgets): both helpers sink
  // it, so the smart pointer holds the only reference.
  for (const bool use_adopt : {true, false}) {
    SCOPED_TRACE(use_adopt ? "adopt" : "retain");
    // The object starts with one reference, marked floating. Sinking turns that reference into an
    // owned one, so the count stays 1 instead of rising to 2.
    auto* raw = static_cast<GObject*>(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
    ASSERT_TRUE(g_object_is_floating(raw));
    WeakPtr<GObject> weak(raw);
    {
      ObjectPtr<GObject> owner = use_adopt ? adopt(raw) : retain(raw);
      EXPECT_FALSE(g_object_is_floating(raw));
      EXPECT_EQ(refs(raw), 1u);
      ObjectPtr<GObject> copy = owner;
      EXPECT_EQ(refs(raw), 2u);
      ObjectPtr<GObject> moved = std::move(copy);
      EXPECT_EQ(refs(raw), 2u);
      EXPECT_FALSE(copy);
    }
    EXPECT_FALSE(weak.lock()) << "the last owner should have finalized it";
  }
}

TEST(ObjectPtr, AdoptTakesOverRetainAdds) {
  auto* raw = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  WeakPtr<GObject> weak(raw);
  {
    ObjectPtr<GObject> borrowed = retain(raw);  // the caller keeps its own reference
    EXPECT_EQ(refs(raw), 2u);
    ObjectPtr<GObject> owned = adopt(raw);  // ... and hands it over here
    EXPECT_EQ(refs(raw), 2u);
    owned.reset();
    EXPECT_EQ(refs(raw), 1u);
    // release gives the pointer up without dropping its reference, so the count is still 1 and the
    // g_object_unref below is what finalizes the object.
    GObject* given = borrowed.release();
    EXPECT_FALSE(borrowed);
    g_object_unref(given);
  }
  EXPECT_FALSE(weak.lock());
}

TEST(WeakPtr, LocksWhileAliveAndCopiesStayWeak) {
  ObjectPtr<GObject> owner = adopt(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
  WeakPtr<GObject> weak(owner);
  WeakPtr<GObject> copy = weak;
  WeakPtr<GObject> assigned;
  EXPECT_FALSE(assigned.lock());
  assigned = copy;
  EXPECT_EQ(refs(owner.get()), 1u) << "weak references must not count";
  // The pointer that lock returns is a temporary owner that ends with the statement, so the reset
  // below still drops the last reference.
  EXPECT_EQ(weak.lock(), owner);
  EXPECT_EQ(assigned.lock(), owner);
  owner.reset();
  EXPECT_FALSE(weak.lock());
  EXPECT_FALSE(copy.lock());
  EXPECT_FALSE(assigned.lock());
}

}  // namespace
}  // namespace lumivar::client::gtk
