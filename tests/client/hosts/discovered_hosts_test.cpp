/*
 * Tests the list of discovered hosts from the queue to the connect callback. Reports go in through
 * a sender, a main-loop task takes them out, stores the latest for each id in a shared map and
 * keeps one row per id in the list box. Activating a row hands a HostTarget to the callback, which
 * the fixture collects in connects_. The remaining tests cover how the task ends: when the senders
 * are gone, or when the list widget is.
 */
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/hosts/discovered_hosts.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::client::hosts {
namespace {

using namespace std::chrono_literals;
using testkit::list_rows;
using testkit::row_subtitle;
using testkit::row_title;
using testkit::run_until;

const std::string kFp(64, 'c');

// The discovered list in a shown window, fed through a real queue by the
// test standing in for the discovery thread.
class DiscoveredList : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = gtk_window_new();
    // The fixture keeps its own reference beside the window's, so destroying the window alone does
    // not free the list.
    list_ = make_discovered_list();
    gtk_window_set_child(GTK_WINDOW(window_), GTK_WIDGET(list_.get()));
    gtk_window_present(GTK_WINDOW(window_));
    auto [tx, rx] = core::make_unbounded_queue<DiscoveredHost>();
    tx_ = std::move(tx);
    // The map is shared with the task: the task fills it, and announce reads it to see what has
    // arrived.
    rows_ = std::make_shared<DiscoveredRows::element_type>();
    task_ = spawn_discovered_hosts(gtk::MainLoopReceiver<DiscoveredHost>(std::move(rx)), rows_, list_.get(),
                                   [this](HostTarget t) { connects_.push_back(std::move(t)); });
  }
  void TearDown() override {
    // The task is cancelled before its widgets go. The final run_pending lets work still queued in
    // the loop finish inside this test.
    task_.cancel();
    // The pointer is null when a test has already destroyed the window itself.
    if (window_ != nullptr) gtk_window_destroy(GTK_WINDOW(window_));
    testkit::run_pending();
  }

  std::vector<GtkWidget*> rows() { return list_rows(list_.get()); }
  GtkWidget* placeholder() { return testkit::find_first(GTK_WIDGET(list_.get()), [](GtkWidget* w) {
    return testkit::label_text(w) == "Searching the LAN for hosts\u2026";
  }); }
  // Sends from another thread, like discovery does, and waits until the
  // task has taken every report (the latest of each id is stored).
  void announce(std::vector<DiscoveredHost> hosts) {
    std::map<std::string, DiscoveredHost> latest;
    // This copy has to be made before the thread's capture moves hosts away. A repeated id keeps
    // its last report, the one the map must end up with.
    for (const auto& h : hosts) latest[h.id] = h;
    // The thread gets its own copy of the sender, which is gone after the join, so tx_ is again
    // the only one the fixture holds.
    std::thread([tx = tx_, hosts = std::move(hosts)]() mutable {
      for (auto& h : hosts) tx.try_send(std::move(h));
    }).join();
    // A failed ASSERT leaves just this helper, and the calling test carries on.
    ASSERT_TRUE(run_until(
        [&] {
          return std::ranges::all_of(latest, [&](const auto& kv) {
            const auto it = rows_->find(kv.first);
            return it != rows_->end() && it->second.host == kv.second;
          });
        },
        5s));
  }

  GtkWidget* window_ = nullptr;
  gtk::ObjectPtr<GtkListBox> list_;
  core::Sender<DiscoveredHost> tx_;
  DiscoveredRows rows_;
  gtk::TaskHandle task_;
  std::vector<HostTarget> connects_;
};

TEST_F(DiscoveredList, PlaceholderUntilTheFirstHost) {
  testkit::run_pending();
  GtkWidget* label = placeholder();
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(label));
  // The list box hides its placeholder through child visibility and leaves the visible property
  // alone, so this is the flag that changes when a row arrives.
  EXPECT_TRUE(gtk_widget_get_child_visible(label));
  EXPECT_TRUE(gtk_widget_has_css_class(label, "dim-label"));
  EXPECT_EQ(gtk_widget_get_margin_top(label), 24);
  EXPECT_EQ(gtk_widget_get_margin_bottom(label), 24);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(list_.get()), "boxed-list"));
  EXPECT_EQ(gtk_list_box_get_selection_mode(list_.get()), GTK_SELECTION_NONE);

  announce({{"abc", "Study PC", "10.0.0.9", 9777, kFp, "optional"}});
  EXPECT_FALSE(gtk_widget_get_child_visible(placeholder())) << "the placeholder goes with the first row";
}

TEST_F(DiscoveredList, RowsAppearAndRepeatedReportsUpdateTheirRow) {
  announce({{"abc", "Study PC", "10.0.0.9", 9777, kFp, "optional"},
            {"Den._lumivar._udp.local.", "Den", "fe80::2%veth0", 9000, "", ""}});
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(row_title(r[0]), "Study PC");
  EXPECT_EQ(row_subtitle(r[0]), "10.0.0.9:9777 · pairing optional");
  EXPECT_EQ(row_title(r[1]), "Den");
  EXPECT_EQ(row_subtitle(r[1]), "fe80::2%veth0:9000 · pairing optional");
  for (GtkWidget* row : r) {
    EXPECT_TRUE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(row)));
    GtkWidget* arrow = testkit::find_first(row, [](GtkWidget* w) { return GTK_IS_IMAGE(w) && testkit::icon_name(w) == "go-next-symbolic"; });
    EXPECT_NE(arrow, nullptr);
  }

  // The same id again, with a new address and name: same row, same place.
  announce({{"abc", "Study PC (new)", "10.0.0.10", 9778, kFp, "required"}});
  const auto again = rows();
  ASSERT_EQ(again.size(), 2u);
  // Comparing widget pointers proves that the row was updated in place and not removed and built
  // again.
  EXPECT_EQ(again[0], r[0]);
  EXPECT_EQ(row_title(again[0]), "Study PC (new)");

  g_signal_emit_by_name(again[0], "activated");
  g_signal_emit_by_name(again[1], "activated");
  ASSERT_EQ(connects_.size(), 2u);
  EXPECT_EQ(connects_[0], (HostTarget{"Study PC (new)", "10.0.0.10", kFp, 9778, false})) << "the latest report counts";
  EXPECT_EQ(connects_[1], (HostTarget{"Den", "fe80::2%veth0", std::nullopt, 9000, false}));
}

TEST_F(DiscoveredList, NetworkNamesAreNotMarkup) {
  announce({{"x", "<b>Den</b> & co", "10.0.0.3", 9777, "", "<i>"}});
  GtkWidget* row = rows().at(0);
  EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row)));
  EXPECT_EQ(row_title(row), "<b>Den</b> & co");
  // The title property could hold the raw text while the label shows it parsed, so the labels
  // inside the row are checked as well.
  const auto texts = testkit::label_texts(row);
  EXPECT_NE(std::ranges::find(texts, "<b>Den</b> & co"), texts.end()) << "shown as typed";
  EXPECT_NE(std::ranges::find(texts, "10.0.0.3:9777 · pairing <i>"), texts.end());
}

TEST_F(DiscoveredList, RowsStayWhenDiscoveryEnds) {
  announce({{"abc", "Study PC", "10.0.0.9", 9777, kFp, "optional"}});
  // Assigning an empty sender drops the last real one, which closes the queue and lets the task
  // finish.
  tx_ = core::Sender<DiscoveredHost>();  // the discovery thread has ended
  ASSERT_TRUE(run_until([&] { return task_.finished(); }, 5s));
  ASSERT_EQ(rows().size(), 1u);
  g_signal_emit_by_name(rows()[0], "activated");
  EXPECT_EQ(connects_.size(), 1u) << "a row stays usable after the task ended";
}

TEST_F(DiscoveredList, TaskEndsWhenTheListGoes) {
  testkit::run_pending();
  gtk_window_destroy(GTK_WINDOW(window_));
  window_ = nullptr;
  // This drops the last reference the fixture holds after the window released its own, so the list
  // can be finalized and the task notices.
  list_.reset();
  ASSERT_TRUE(run_until([&] { return task_.finished(); }, 5s));
  EXPECT_FALSE(tx_.receiver_alive()) << "the channel is closed for the discovery thread";
  EXPECT_EQ(tx_.try_send({"late", "Late", "10.0.0.1", 1, "", ""}), core::SendResult::Disconnected);
}

TEST_F(DiscoveredList, ActivationOfAnUnknownIdDoesNothing) {
  // The map is still empty here, so the lookup finds nothing and the callback must not run.
  on_discovered_host_activated("nobody", rows_, [this](HostTarget t) { connects_.push_back(std::move(t)); });
  EXPECT_TRUE(connects_.empty());
}

}  // namespace
}  // namespace lumivar::client::hosts
