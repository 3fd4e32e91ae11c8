/*
 * Covers typing a host by hand, first the parser alone and then the widgets around it. Text from
 * the entry goes through parse_manual_entry, and a usable result reaches the on_connect callback
 * whether Enter or the button triggered it. Unusable text yields no target and no call.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/hosts/manual_entry.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::client::hosts {
namespace {

// A typed host has no separate name, so its text serves as both name and address, and there is no
// fingerprint yet.
HostTarget typed(std::string host, std::uint16_t port) { return {host, host, std::nullopt, port, false}; }

TEST(ManualEntry, ParsingTable) {
  // Blanks are trimmed at both ends, Unicode ones included, but "80 00" with a blank inside is
  // refused. Without a colon the port is 9777; with one, a number from 0 to 65535 must follow, so
  // 65535 passes and 65536 does not. A second colon is refused, which rules out IPv6 addresses,
  // bracketed or not. Unlike --connect, a bad port gives no target instead of falling back to
  // 9777.
  const struct {
    const char* text;
    std::optional<HostTarget> target;
  } cases[] = {
      {"192.168.1.42", typed("192.168.1.42", 9777)},
      {"  192.168.1.42 \t", typed("192.168.1.42", 9777)},
      {"\u3000192.168.1.42\u00a0", typed("192.168.1.42", 9777)},  // ideographic and no-break spaces
      {"192.168.1.42:8000", typed("192.168.1.42", 8000)},
      {"192.168.1.42:+8000", typed("192.168.1.42", 8000)},
      {"192.168.1.42:08000", typed("192.168.1.42", 8000)},
      {"192.168.1.42:0", typed("192.168.1.42", 0)},
      {"192.168.1.42:65535", typed("192.168.1.42", 65535)},
      {":9000", typed("", 9000)},
      {"study-pc", typed("study-pc", 9777)},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"192.168.1.42:", std::nullopt},
      {"192.168.1.42:+", std::nullopt},
      {"192.168.1.42:65536", std::nullopt},
      {"192.168.1.42:70000", std::nullopt},
      {"192.168.1.42:-1", std::nullopt},
      {"192.168.1.42:port", std::nullopt},
      {"192.168.1.42:80 00", std::nullopt},
      {"192.168.1.42:1:2", std::nullopt},
      {"fe80::1", std::nullopt},
      {"[fe80::1]:9777", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_manual_entry(c.text), c.target);
  }
}

// Enter in the entry (the entry's text field activates) and the Connect
// button hand the same target to on_connect; unusable text does nothing.
TEST(ManualEntry, EnterAndConnectDoTheSame) {
  std::vector<HostTarget> got;
  ManualEntry m = make_manual_entry([&](HostTarget t) { got.push_back(std::move(t)); });
  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(m.list.get()));
  gtk_window_present(GTK_WINDOW(window));

  GtkEditable* editable = GTK_EDITABLE(m.entry.get());
  // The entry row passes editing on to an inner text widget, and that is where Enter raises
  // "activate", so the signal has to be emitted there.
  GtkWidget* text = GTK_WIDGET(gtk_editable_get_delegate(editable));
  ASSERT_NE(text, nullptr);
  gtk_editable_set_text(editable, " 10.0.0.7:+9000 ");
  g_signal_emit_by_name(text, "activate");  // what Enter does
  // Checked before the button is pressed, so that each of the two ways has to deliver its own
  // target.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(testkit::press(GTK_WIDGET(m.connect_button.get())));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], typed("10.0.0.7", 9000));
  EXPECT_EQ(got[1], got[0]);
  EXPECT_STREQ(gtk_editable_get_text(editable), " 10.0.0.7:+9000 ") << "the text stays as typed";

  for (const char* bad : {"", "   ", "10.0.0.7:x"}) {
    gtk_editable_set_text(editable, bad);
    g_signal_emit_by_name(text, "activate");
    // The press itself is expected to work with bad text too. The refusal shows in got staying at
    // 2.
    EXPECT_TRUE(testkit::press(GTK_WIDGET(m.connect_button.get())));
  }
  EXPECT_EQ(got.size(), 2u);
  gtk_window_destroy(GTK_WINDOW(window));
}

TEST(ManualEntry, Widgets) {
  ManualEntry m = make_manual_entry([](HostTarget) {});
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(m.entry.get())), "host:port");
  GtkWidget* button = GTK_WIDGET(m.connect_button.get());
  EXPECT_STREQ(gtk_button_get_label(m.connect_button.get()), "Connect");
  EXPECT_EQ(gtk_widget_get_valign(button), GTK_ALIGN_CENTER);
  EXPECT_TRUE(gtk_widget_has_css_class(button, "suggested-action"));
  EXPECT_TRUE(gtk_widget_is_ancestor(button, GTK_WIDGET(m.entry.get())));
  EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(m.list.get()), "boxed-list"));
  EXPECT_EQ(gtk_list_box_get_selection_mode(m.list.get()), GTK_SELECTION_NONE);
  // The entry is itself a list box row, so the list takes it directly as row 0 and does not wrap
  // it in another one.
  EXPECT_EQ(gtk_list_box_get_row_at_index(m.list.get(), 0), GTK_LIST_BOX_ROW(m.entry.get()));
}

}  // namespace
}  // namespace lumivar::client::hosts
