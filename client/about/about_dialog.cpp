/*
 * Builds the About dialog from fixed values, the two embedded licence texts and the list of system
 * libraries below, then presents it over the given window. Each licence text passes through the
 * escaping helper on its way into the dialog.
 */
#include "client/about/about_dialog.h"

#include <string>
#include <string_view>

#include "client/about/license_texts.h"

namespace lumivar::client::about {

namespace {

constexpr const char* kSystemLibraries =
    "lumivar links the following system libraries dynamically; each is distributed under its own licence, and its "
    "full licence text is available from the project that makes it:\n\n"
    "\u2022 FFmpeg (video decoding) \u2014 GNU LGPL 2.1 or later; GNU GPL 2 or later when built with GPL parts\n"
    "\u2022 GTK 4 and libadwaita (the window) \u2014 GNU LGPL 2.1 or later\n"
    "\u2022 PipeWire (sound) \u2014 MIT licence\n"
    "\u2022 SDL 3 (game controllers) \u2014 zlib licence";

// The dialog reads these texts as Pango markup; they are plain text (with
// <addresses> and ampersands), so every special character is escaped.
std::string as_markup(std::string_view text) {
  // The length is passed because a string_view need not end in a zero byte. GLib allocates the
  // result, so it is copied and then released with g_free.
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace

gtk::ObjectPtr<AdwDialog> show_about_dialog(GtkWidget* window) {
  auto dialog = gtk::retain(adw_about_dialog_new());
  AdwAboutDialog* about = ADW_ABOUT_DIALOG(dialog.get());
  adw_about_dialog_set_application_name(about, "lumivar");
  adw_about_dialog_set_developer_name(about, "The lumivar developers");
  adw_about_dialog_set_version(about, "0.3.0");
  adw_about_dialog_set_website(about, "https://lumivar.org");
  // The custom type makes the dialog show the text set next instead of a standard licence known to
  // GTK.
  adw_about_dialog_set_license_type(about, GTK_LICENSE_CUSTOM);
  adw_about_dialog_set_license(about, as_markup(program_license()).c_str());
  adw_about_dialog_add_legal_section(about, "Open-source packages used by lumivar", nullptr, GTK_LICENSE_CUSTOM,
                                     as_markup(third_party_notices()).c_str());
  adw_about_dialog_add_legal_section(about, "Third-party software (system libraries)", nullptr, GTK_LICENSE_CUSTOM,
                                     as_markup(kSystemLibraries).c_str());
  adw_dialog_present(dialog.get(), window);
  return dialog;
}

}  // namespace lumivar::client::about
