/*
 * Drives the saved-hosts list as real widgets in a presented window and checks both what the rows
 * show and what the known-hosts file holds afterwards. A test writes a store, calls
 * rebuild_saved_hosts to turn it into rows, then presses buttons or emits row signals. Connect and
 * speed-test requests arrive in two recording vectors, while removals are checked by reading the
 * file again. The view does not follow the store by itself: a store written without a rebuild
 * leaves the rows as they were.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/hosts/saved_hosts.h"
#include "tests/client/temp_home.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::client::hosts {
namespace {

using testkit::list_rows;
using testkit::row_subtitle;
using testkit::row_title;

// Two different 64-character fingerprints. The removal tests depend on the difference, because
// entries are dropped from the store by fingerprint.
const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');

// A saved-hosts list inside a window (dialogs need one to be presented over),
// recording what its callbacks were given.
class SavedHosts : public testing::TempHome {
 protected:
  // The base set-up runs first, so the store written and read later lies in the temporary home.
  // The view hands out its heading and list without a parent, so they are placed in a box here.
  void SetUp() override {
    TempHome::SetUp();
    window_ = ADW_WINDOW(adw_window_new());
    // Both callbacks append to members of this fixture, so row signals may be emitted only while
    // it is alive.
    view_ = make_saved_hosts([this](HostTarget t) { speed_tests_.push_back(std::move(t)); },
                             [this](HostTarget t) { connects_.push_back(std::move(t)); });
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), view_.saved_heading.get());
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(view_.saved_list.get()));
    adw_window_set_content(window_, box);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void TearDown() override {
    // A test that stopped at a failed assertion can leave its dialog open. Forcing it shut works
    // even for a dialog that would refuse an ordinary close.
    if (AdwDialog* d = adw_window_get_visible_dialog(window_)) adw_dialog_force_close(d);
    gtk_window_destroy(GTK_WINDOW(window_));
    // Lets main-loop work queued by the destruction run before the base fixture is torn down.
    testkit::run_pending();
    TempHome::TearDown();
  }

  // A failed write marks the test as failed, but the assertion returns only from this helper, so
  // the calling test goes on.
  void store(const std::vector<KnownHost>& hosts) { ASSERT_TRUE(save_known_hosts(hosts).has_value()); }
  // Reads the file again on every call, so it tells what is on disk and not what the view
  // remembers.
  std::vector<KnownHost> stored() { return load_known_hosts().hosts; }
  std::vector<GtkWidget*> rows() { return list_rows(view_.saved_list.get()); }
  // Not the negation of hidden(): if only one of heading and list is visible, both functions
  // return false. A half-hidden view therefore fails whichever check the test makes.
  bool shown() {
    return gtk_widget_get_visible(GTK_WIDGET(view_.saved_list.get())) && gtk_widget_get_visible(view_.saved_heading.get());
  }
  bool hidden() {
    return !gtk_widget_get_visible(GTK_WIDGET(view_.saved_list.get())) && !gtk_widget_get_visible(view_.saved_heading.get());
  }
  // The row's suffix buttons: trash first, then speed test.
  std::vector<GtkWidget*> buttons(GtkWidget* row) { return testkit::of_type(row, GTK_TYPE_BUTTON); }

  // Clicks the row's trash button and returns the dialog it presented.
  AdwAlertDialog* ask_removal(GtkWidget* row) {
    // Index 0 is the trash button. at() throws if the row has no buttons, which ends the test
    // instead of reading past the vector.
    EXPECT_TRUE(testkit::press(buttons(row).at(0)));
    testkit::run_pending();
    AdwDialog* d = adw_window_get_visible_dialog(window_);
    // Null stands both for no dialog and for a dialog of another kind. answer() checks for null
    // itself, so the result can be passed straight on.
    return d != nullptr && ADW_IS_ALERT_DIALOG(d) ? ADW_ALERT_DIALOG(d) : nullptr;
  }
  // Clicks the dialog's button with that label, as the user would.
  void answer(AdwAlertDialog* dialog, const char* label) {
    ASSERT_NE(dialog, nullptr);
    // The button's texts must be exactly this one label, so a button whose label merely contains
    // the word does not match.
    GtkWidget* button = testkit::find_first(GTK_WIDGET(dialog), [label](GtkWidget* w) {
      return GTK_IS_BUTTON(w) && testkit::label_texts(w) == std::vector<std::string>{label};
    });
    ASSERT_NE(button, nullptr) << label;
    EXPECT_TRUE(testkit::press(button));
    // The main loop has to run before the checks, so that work the response queues, such as
    // closing the dialog, is finished.
    testkit::run_pending();
    EXPECT_EQ(adw_window_get_visible_dialog(window_), nullptr) << "answering closes the dialog";
  }

  AdwWindow* window_ = nullptr;
  SavedHostsView view_;
  std::vector<HostTarget> connects_, speed_tests_;
};

TEST_F(SavedHosts, RowsShowTheStoreInOrder) {
  // The second host carries markup characters in its name and a zone in its IPv6 address, to show
  // that both reach the row unchanged.
  store({{"Den", "10.0.0.2", 9777, kFpA, true}, {"Study <b>&", "fe80::1%eth0", 8000, kFpB, false}});
  rebuild_saved_hosts(view_);
  EXPECT_TRUE(shown());
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(view_.saved_heading.get())), "Saved hosts");
  EXPECT_TRUE(gtk_widget_has_css_class(view_.saved_heading.get(), "heading"));
  EXPECT_EQ(gtk_widget_get_halign(view_.saved_heading.get()), GTK_ALIGN_START);
  EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(view_.saved_list.get()), "boxed-list"));
  EXPECT_EQ(gtk_list_box_get_selection_mode(view_.saved_list.get()), GTK_SELECTION_NONE);

  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(row_title(r[0]), "Den");
  // The last field of the stored host picks the word: true gives "paired", false gives "trusted".
  EXPECT_EQ(row_subtitle(r[0]), "10.0.0.2:9777 · paired");
  EXPECT_EQ(row_title(r[1]), "Study <b>&") << "names are text, not markup";
  EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(r[1])));
  // Address and port are joined by a plain colon, without brackets, even when the address is IPv6.
  EXPECT_EQ(row_subtitle(r[1]), "fe80::1%eth0:8000 · trusted");
  for (GtkWidget* row : r) {
    EXPECT_TRUE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(row)));
    const auto b = buttons(row);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(testkit::icon_name(b[0]), "user-trash-symbolic");
    EXPECT_EQ(testkit::tooltip(b[0]), "Remove saved host");
    EXPECT_EQ(testkit::icon_name(b[1]), "network-transmit-receive-symbolic");
    EXPECT_EQ(testkit::tooltip(b[1]), "Test network speed");
    for (GtkWidget* button : b) {
      EXPECT_EQ(gtk_widget_get_valign(button), GTK_ALIGN_CENTER);
      EXPECT_TRUE(gtk_widget_has_css_class(button, "flat"));
    }
    // The suffixes in order: trash, speed test, then the arrow.
    const auto suffixes = testkit::find_all(row, [](GtkWidget* w) {
      // An icon button contains an image of its own, so images are counted only when they show the
      // arrow. That keeps the expected total at three.
      return GTK_IS_BUTTON(w) || (GTK_IS_IMAGE(w) && testkit::icon_name(w) == "go-next-symbolic");
    });
    ASSERT_EQ(suffixes.size(), 3u);
    EXPECT_EQ(testkit::icon_name(suffixes[2]), "go-next-symbolic");
  }
}

TEST_F(SavedHosts, ActivatingARowConnectsAndTheSpeedButtonTests) {
  store({{"Den", "10.0.0.2", 9777, kFpA, true}});
  rebuild_saved_hosts(view_);
  GtkWidget* row = rows().at(0);
  g_signal_emit_by_name(row, "activated");
  EXPECT_TRUE(testkit::press(buttons(row).at(1)));
  // The target lists the fingerprint before the port, unlike the stored host, and its last field
  // is expected to be false although the host is stored as paired.
  const HostTarget den{"Den", "10.0.0.2", kFpA, 9777, false};
  // One activation and one button press leave one entry in each vector, so pressing the speed
  // button does not also connect.
  EXPECT_EQ(connects_, std::vector<HostTarget>{den});
  EXPECT_EQ(speed_tests_, std::vector<HostTarget>{den});

  // The row keeps the target it was built with until the next rebuild.
  store({{"Den renamed", "10.0.0.3", 9000, kFpA, true}});
  g_signal_emit_by_name(row, "activated");
  EXPECT_EQ(connects_.back(), den);
  rebuild_saved_hosts(view_);
  // The row is looked up again because the pointer taken before the rebuild belongs to the old set
  // of rows.
  g_signal_emit_by_name(rows().at(0), "activated");
  EXPECT_EQ(connects_.back(), (HostTarget{"Den renamed", "10.0.0.3", kFpA, 9000, false}));
}

TEST_F(SavedHosts, MissingOrDamagedStoreHidesTheList) {
  // Nothing has been stored yet, so this is the case of a missing file.
  rebuild_saved_hosts(view_);
  EXPECT_TRUE(hidden());
  EXPECT_TRUE(rows().empty());

  store({{"Den", "10.0.0.2", 9777, kFpA, true}});
  rebuild_saved_hosts(view_);
  EXPECT_TRUE(shown());

  // A store the reader refuses: hidden again, and the old rows are gone.
  const auto dir = config_dir();
  ASSERT_TRUE(dir.has_value());
  // In turn: a host lacking most of its keys, text that is not JSON, a valid object with text
  // after it, and bytes that are not UTF-8. Only the first pass starts with a row on show; the
  // others check that the list stays hidden.
  for (const char* damaged : {"{\"hosts\":[{\"name\":\"x\"}]}", "not json", "{\"hosts\":[]} trailing", "\xff\xfe"}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(write_file(*dir / kKnownHostsFileName, damaged).has_value());
    rebuild_saved_hosts(view_);
    EXPECT_TRUE(hidden());
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(SavedHosts, RemovalDialogAsksFirst) {
  store({{"Den", "10.0.0.2", 9777, kFpA, true}});
  rebuild_saved_hosts(view_);
  AdwAlertDialog* dialog = ask_removal(rows().at(0));
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(adw_alert_dialog_get_heading(dialog), "Remove saved host?");
  // The host's name is placed between curly quotes. Markup is off for the body, so a name with
  // angle brackets would appear as typed.
  EXPECT_STREQ(adw_alert_dialog_get_body(dialog),
               "Forget \u201cDen\u201d? You'll need to pair (or trust) it again to reconnect.");
  EXPECT_FALSE(adw_alert_dialog_get_body_use_markup(dialog));
  EXPECT_TRUE(adw_alert_dialog_has_response(dialog, "cancel"));
  EXPECT_TRUE(adw_alert_dialog_has_response(dialog, "remove"));
  EXPECT_STREQ(adw_alert_dialog_get_response_label(dialog, "cancel"), "Cancel");
  EXPECT_STREQ(adw_alert_dialog_get_response_label(dialog, "remove"), "Remove");
  EXPECT_EQ(adw_alert_dialog_get_response_appearance(dialog, "remove"), ADW_RESPONSE_DESTRUCTIVE);
  EXPECT_EQ(adw_alert_dialog_get_response_appearance(dialog, "cancel"), ADW_RESPONSE_DEFAULT);
  // Enter and Escape both lead to "cancel", so removing a host takes a deliberate choice of the
  // other button.
  EXPECT_STREQ(adw_alert_dialog_get_default_response(dialog), "cancel");
  EXPECT_STREQ(adw_alert_dialog_get_close_response(dialog), "cancel");
  // The responses in order: Cancel, then Remove.
  const auto labels = testkit::label_texts(GTK_WIDGET(dialog));
  // Both iterators point into the same vector, so comparing them compares positions. The checks
  // against end() come first, since a missing label would make the order meaningless.
  const auto cancel = std::ranges::find(labels, "Cancel");
  const auto remove = std::ranges::find(labels, "Remove");
  ASSERT_NE(cancel, labels.end());
  ASSERT_NE(remove, labels.end());
  EXPECT_LT(cancel, remove);

  answer(dialog, "Cancel");
  EXPECT_EQ(stored().size(), 1u) << "Cancel changes nothing";
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(shown());
}

TEST_F(SavedHosts, RemovalRewritesTheStore) {
  // Two entries share a fingerprint: removing one row drops both from the
  // store, but only that row leaves the list until the next rebuild.
  store({{"Den", "10.0.0.2", 9777, kFpA, true}, {"Study", "10.0.0.3", 9777, kFpB, false},
         {"Den again", "10.0.0.4", 9777, kFpA, false}});
  rebuild_saved_hosts(view_);
  answer(ask_removal(rows().at(2)), "Remove");
  // Of the fingerprints A, B, A only the entry with B is left, with its other fields unchanged.
  EXPECT_EQ(stored(), (std::vector<KnownHost>{{"Study", "10.0.0.3", 9777, kFpB, false}}));
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(row_title(r[0]), "Den");
  EXPECT_EQ(row_title(r[1]), "Study");
  // Two rows remain in the list, so heading and list stay visible although the store holds only
  // one host.
  EXPECT_TRUE(shown());

  rebuild_saved_hosts(view_);
  ASSERT_EQ(rows().size(), 1u);
  answer(ask_removal(rows().at(0)), "Remove");
  EXPECT_TRUE(stored().empty());
  const auto dir = config_dir();
  // Removing the last host leaves a file with an empty list; the file itself is not deleted.
  EXPECT_EQ(read_file(*dir / kKnownHostsFileName).value_or(""), "{\n  \"hosts\": []\n}");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(hidden()) << "removing the last host hides heading and list";
}

TEST_F(SavedHosts, RemovalAfterTheStoreWentBadWritesAnEmptyStore) {
  store({{"Den", "10.0.0.2", 9777, kFpA, true}});
  rebuild_saved_hosts(view_);
  const auto dir = config_dir();
  // The file is damaged after the row was built, so the row can still be clicked while its host
  // can no longer be read from the store.
  ASSERT_TRUE(write_file(*dir / kKnownHostsFileName, "{broken").has_value());
  answer(ask_removal(rows().at(0)), "Remove");
  // The damaged file reads as no hosts at all, and the list written back after the removal is
  // therefore empty and replaces the broken text.
  EXPECT_EQ(read_file(*dir / kKnownHostsFileName).value_or(""), "{\n  \"hosts\": []\n}");
  EXPECT_TRUE(hidden());
}

}  // namespace
}  // namespace lumivar::client::hosts
