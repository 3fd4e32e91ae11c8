/*
 * Reads and writes the preferences as JSON. A rule table drives reading: each rule pairs a key
 * with a function that checks a value's type and stores it in a Settings, and decode applies the
 * rules by position or by name. load_settings goes from directory to file to parse_settings and
 * settles for the defaults at the first step that fails. save_settings goes the other way through
 * settings_json, which lists the same keys in the same order by hand.
 */
#include "client/settings.h"

#include <array>
#include <functional>
#include <limits>
#include <optional>

#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/json_tree.h"
#include "client/store_json.h"

namespace lumivar::client {
namespace {

using json::Value;

// Each field's key, in the file's order, and how a value lands in it.
struct FieldRule {
  std::string_view key;
  std::function<bool(const Value&, Settings&)> assign;
};

template <typename T>
std::function<bool(const Value&, Settings&)> unsigned_field(T Settings::* member) {
  return [member](const Value& v, Settings& s) {
    // The limit is the field type's own maximum, 255 for audio_channels, so the cast below cannot
    // cut a value short.
    const auto n = json::as_unsigned(v, std::numeric_limits<T>::max());
    if (!n) return false;
    s.*member = static_cast<T>(*n);
    return true;
  };
}

std::function<bool(const Value&, Settings&)> string_field(std::string Settings::* member) {
  return [member](const Value& v, Settings& s) {
    auto text = json::as_string(v);
    if (!text) return false;
    s.*member = std::move(*text);
    return true;
  };
}

std::function<bool(const Value&, Settings&)> bool_field(bool Settings::* member) {
  return [member](const Value& v, Settings& s) {
    const auto b = json::as_bool(v);
    if (!b) return false;
    s.*member = *b;
    return true;
  };
}

// decode reads an array by position, so moving a rule changes what such a file means. A new field
// needs a rule here, a line in settings_json and a larger seen array in decode.
const std::array<FieldRule, 9>& field_rules() {
  static const std::array<FieldRule, 9> rules = {{
      {"width", unsigned_field(&Settings::width)},
      {"height", unsigned_field(&Settings::height)},
      {"refresh_hz", unsigned_field(&Settings::refresh_hz)},
      {"bitrate_kbps", unsigned_field(&Settings::bitrate_kbps)},
      {"gamepad", string_field(&Settings::gamepad)},
      {"compositor", string_field(&Settings::compositor)},
      {"inhibit_shortcuts", bool_field(&Settings::inhibit_shortcuts)},
      {"mic_enabled", bool_field(&Settings::mic_enabled)},
      {"audio_channels", unsigned_field(&Settings::audio_channels)},
  }};
  return rules;
}

std::optional<Settings> decode(const Value& root) {
  const auto& rules = field_rules();
  Settings s;
  // Array form: [1920, 1080] sets width and height and leaves the rest at their defaults; more
  // than nine items are refused.
  if (root.kind == Value::Kind::Array) {
    if (root.items.size() > rules.size()) return std::nullopt;
    for (std::size_t i = 0; i < root.items.size(); ++i) {
      if (!rules[i].assign(root.items[i], s)) return std::nullopt;
    }
    return s;
  }
  if (root.kind != Value::Kind::Object) return std::nullopt;
  std::array<bool, 9> seen{};
  // Keys without a rule are ignored. A known key given twice fails the whole text, even if both
  // values agree.
  for (const auto& [key, value] : root.members) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].key != key) continue;
      if (seen[i] || !rules[i].assign(value, s)) return std::nullopt;
      seen[i] = true;
    }
  }
  return s;
}

}  // namespace

Settings parse_settings(std::string_view text) {
  const auto root = json::parse(text);
  if (!root) return Settings{};
  return decode(*root).value_or(Settings{});
}

AppResult<std::string> settings_json(const Settings& s) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["width"] = s.width;
  doc["height"] = s.height;
  doc["refresh_hz"] = s.refresh_hz;
  doc["bitrate_kbps"] = s.bitrate_kbps;
  doc["gamepad"] = s.gamepad;
  doc["compositor"] = s.compositor;
  doc["inhibit_shortcuts"] = s.inhibit_shortcuts;
  doc["mic_enabled"] = s.mic_enabled;
  doc["audio_channels"] = static_cast<std::uint64_t>(s.audio_channels);
  return store_json::dump(doc);
}

Settings load_settings() {
  const auto dir = config_dir();
  if (!dir) return Settings{};
  const auto text = read_file(*dir / kSettingsFileName);
  if (!text) return Settings{};
  return parse_settings(*text);
}

void save_settings(const Settings& settings) {
  const auto dir = config_dir();
  if (!dir) return;
  if (!create_dir_all(*dir)) return;
  // Built before write_file is called, so a failed conversion leaves the existing file as it was.
  const auto text = settings_json(settings);
  if (!text) return;
  (void)write_file(*dir / kSettingsFileName, *text);
}

}  // namespace lumivar::client
