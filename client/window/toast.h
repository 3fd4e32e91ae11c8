#pragma once
// A toast on the window's overlay. Its text is shown exactly as given: host
// names and error texts are never read as markup.

#include <string>

#include <adwaita.h>

namespace lumivar::client::window {

inline void add_toast(AdwToastOverlay* overlay, const std::string& text) {
  if (overlay == nullptr) return;
  AdwToast* toast = adw_toast_new(text.c_str());
  adw_toast_set_use_markup(toast, FALSE);
  adw_toast_overlay_add_toast(overlay, toast);  // takes the toast's reference
}

}  // namespace lumivar::client::window
