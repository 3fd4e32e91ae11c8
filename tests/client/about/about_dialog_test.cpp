/*
 * Checks the About dialog as it appears over a real window: its properties and the licence texts a
 * user can read in it. The fixture opens a window with the dialog on it before each test and takes
 * both down afterwards. The property test asks libadwaita's own getters. The licence test first
 * checks the source texts, then joins the dialog's labels into one string and looks for passages
 * there, so it also covers the way from text to screen.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/about/about_dialog.h"
#include "client/about/license_texts.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::client::about {
namespace {

using namespace std::chrono_literals;

class About : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = ADW_WINDOW(adw_window_new());
    gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 720);
    adw_window_set_content(window_, gtk_label_new("main"));
    gtk_window_present(GTK_WINDOW(window_));
    dialog_ = show_about_dialog(GTK_WIDGET(window_));
    // Presenting only asks for the dialog; it is mapped once the main loop has run. Tests that
    // walk its widgets need that, so this waits up to 5 seconds.
    testkit::run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog_.get())); }, 5s);
  }
  void TearDown() override {
    // The dialog goes first, then the window below it. Pending main-loop work runs last, so that
    // it does not carry over into the next test.
    adw_dialog_force_close(dialog_.get());
    gtk_window_destroy(GTK_WINDOW(window_));
    testkit::run_pending();
  }
  AdwAboutDialog* about() { return ADW_ABOUT_DIALOG(dialog_.get()); }
  // Every label text of the dialog, joined (the legal page included).
  std::string all_text() {
    std::string out;
    // The newline after each label keeps the words of two neighbouring labels from joining into a
    // false match.
    for (GtkWidget* l : testkit::of_type(GTK_WIDGET(dialog_.get()), GTK_TYPE_LABEL)) out += testkit::label_text(l) + "\n";
    return out;
  }

  AdwWindow* window_ = nullptr;
  gtk::ObjectPtr<AdwDialog> dialog_;
};

TEST_F(About, Properties) {
  EXPECT_EQ(adw_window_get_visible_dialog(window_), dialog_.get()) << "presented over the main window";
  EXPECT_STREQ(adw_about_dialog_get_application_name(about()), "lumivar");
  EXPECT_STREQ(adw_about_dialog_get_developer_name(about()), "The lumivar developers");
  EXPECT_STREQ(adw_about_dialog_get_version(about()), "0.3.0");
  EXPECT_STREQ(adw_about_dialog_get_website(about()), "https://lumivar.org");
  EXPECT_EQ(adw_about_dialog_get_license_type(about()), GTK_LICENSE_CUSTOM);
}

TEST_F(About, LicenceTextsAreShownAsWritten) {
  // The program's licence (both texts, whole) and the packages' notices.
  EXPECT_GT(program_license().size(), 11'000u);
  EXPECT_NE(program_license().find("END OF TERMS AND CONDITIONS"), std::string_view::npos);
  EXPECT_NE(program_license().find("MIT License"), std::string_view::npos);
  EXPECT_NE(program_license().find("Apache License"), std::string_view::npos);
  for (const char* package : {"JSON for Modern C++ (nlohmann/json)", "Asio", "ngtcp2", "GnuTLS", "Nettle", "libsodium", "Opus", "Avahi"}) {
    EXPECT_NE(third_party_notices().find(std::string("==== ") + package), std::string_view::npos) << package;
  }

  // What the user reads: the texts as written, angle brackets and
  // ampersands included (the dialog takes markup; ours is escaped).
  const std::string shown = all_text();
  EXPECT_NE(shown.find("Third-party software (system libraries)"), std::string::npos);
  EXPECT_NE(shown.find("Open-source packages used by lumivar"), std::string::npos);
  for (const char* library : {"FFmpeg", "GTK 4 and libadwaita", "PipeWire", "SDL 3"}) {
    EXPECT_NE(shown.find(library), std::string::npos) << library;
  }
  EXPECT_NE(shown.find("Permission is hereby granted, free of charge"), std::string::npos);
  const std::string_view notices = third_party_notices();
  const auto bracketed = notices.find("<https://");
  ASSERT_NE(bracketed, std::string_view::npos);
  // The search text is 9 characters long, so the sample holds it and up to 21 characters of the
  // address behind it.
  const std::string sample(notices.substr(bracketed, 30));
  EXPECT_NE(shown.find(sample), std::string::npos) << sample;
}

}  // namespace
}  // namespace lumivar::client::about
