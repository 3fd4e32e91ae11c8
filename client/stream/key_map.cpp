#include "client/stream/key_map.h"

#include <array>

namespace lumivar::client::stream {

namespace {

// Indexed by evdev code 0..127; 0 marks a code without a virtual key (no
// virtual key is 0).
constexpr std::array<std::uint8_t, 128> kVirtualKeys = [] {
  std::array<std::uint8_t, 128> t{};
  // Escape, the digit row, Backspace and Tab.
  t[1] = 0x1B;  // KEY_ESC: VK_ESCAPE
  t[2] = '1';
  t[3] = '2';
  t[4] = '3';
  t[5] = '4';
  t[6] = '5';
  t[7] = '6';
  t[8] = '7';
  t[9] = '8';
  t[10] = '9';
  t[11] = '0';
  t[12] = 0xBD;  // KEY_MINUS: VK_OEM_MINUS
  t[13] = 0xBB;  // KEY_EQUAL: VK_OEM_PLUS
  t[14] = 0x08;  // KEY_BACKSPACE: VK_BACK
  t[15] = 0x09;  // KEY_TAB: VK_TAB
  // The letter rows with their punctuation.
  t[16] = 'Q';
  t[17] = 'W';
  t[18] = 'E';
  t[19] = 'R';
  t[20] = 'T';
  t[21] = 'Y';
  t[22] = 'U';
  t[23] = 'I';
  t[24] = 'O';
  t[25] = 'P';
  t[26] = 0xDB;  // KEY_LEFTBRACE: VK_OEM_4
  t[27] = 0xDD;  // KEY_RIGHTBRACE: VK_OEM_6
  t[28] = 0x0D;  // KEY_ENTER: VK_RETURN
  t[29] = 0xA2;  // KEY_LEFTCTRL: VK_LCONTROL
  t[30] = 'A';
  t[31] = 'S';
  t[32] = 'D';
  t[33] = 'F';
  t[34] = 'G';
  t[35] = 'H';
  t[36] = 'J';
  t[37] = 'K';
  t[38] = 'L';
  t[39] = 0xBA;  // KEY_SEMICOLON: VK_OEM_1
  t[40] = 0xDE;  // KEY_APOSTROPHE: VK_OEM_7
  t[41] = 0xC0;  // KEY_GRAVE: VK_OEM_3
  t[42] = 0xA0;  // KEY_LEFTSHIFT: VK_LSHIFT
  t[43] = 0xDC;  // KEY_BACKSLASH: VK_OEM_5
  t[44] = 'Z';
  t[45] = 'X';
  t[46] = 'C';
  t[47] = 'V';
  t[48] = 'B';
  t[49] = 'N';
  t[50] = 'M';
  t[51] = 0xBC;  // KEY_COMMA: VK_OEM_COMMA
  t[52] = 0xBE;  // KEY_DOT: VK_OEM_PERIOD
  t[53] = 0xBF;  // KEY_SLASH: VK_OEM_2
  t[54] = 0xA1;  // KEY_RIGHTSHIFT: VK_RSHIFT
  t[55] = 0x6A;  // KEY_KPASTERISK: VK_MULTIPLY
  t[56] = 0xA4;  // KEY_LEFTALT: VK_LMENU
  t[57] = 0x20;  // KEY_SPACE: VK_SPACE
  t[58] = 0x14;  // KEY_CAPSLOCK: VK_CAPITAL
  // F1..F10: VK_F1..VK_F10.
  for (std::uint8_t i = 0; i < 10; ++i) t[59 + i] = static_cast<std::uint8_t>(0x70 + i);
  t[69] = 0x90;  // KEY_NUMLOCK: VK_NUMLOCK
  t[70] = 0x91;  // KEY_SCROLLLOCK: VK_SCROLL
  // The keypad.
  t[71] = 0x67;  // KEY_KP7: VK_NUMPAD7
  t[72] = 0x68;  // KEY_KP8
  t[73] = 0x69;  // KEY_KP9
  t[74] = 0x6D;  // KEY_KPMINUS: VK_SUBTRACT
  t[75] = 0x64;  // KEY_KP4
  t[76] = 0x65;  // KEY_KP5
  t[77] = 0x66;  // KEY_KP6
  t[78] = 0x6B;  // KEY_KPPLUS: VK_ADD
  t[79] = 0x61;  // KEY_KP1
  t[80] = 0x62;  // KEY_KP2
  t[81] = 0x63;  // KEY_KP3
  t[82] = 0x60;  // KEY_KP0
  t[83] = 0x6E;  // KEY_KPDOT: VK_DECIMAL
  t[86] = 0xE2;  // KEY_102ND: VK_OEM_102
  t[87] = 0x7A;  // KEY_F11: VK_F11
  t[88] = 0x7B;  // KEY_F12: VK_F12
  t[96] = 0x6C;  // KEY_KPENTER: VK_SEPARATOR, not VK_RETURN
  t[97] = 0xA3;  // KEY_RIGHTCTRL: VK_RCONTROL
  t[98] = 0x6F;  // KEY_KPSLASH: VK_DIVIDE
  t[99] = 0x2C;  // KEY_SYSRQ: VK_SNAPSHOT
  t[100] = 0xA5;  // KEY_RIGHTALT: VK_RMENU
  // The navigation block.
  t[102] = 0x24;  // KEY_HOME: VK_HOME
  t[103] = 0x26;  // KEY_UP: VK_UP
  t[104] = 0x21;  // KEY_PAGEUP: VK_PRIOR
  t[105] = 0x25;  // KEY_LEFT: VK_LEFT
  t[106] = 0x27;  // KEY_RIGHT: VK_RIGHT
  t[107] = 0x23;  // KEY_END: VK_END
  t[108] = 0x28;  // KEY_DOWN: VK_DOWN
  t[109] = 0x22;  // KEY_PAGEDOWN: VK_NEXT
  t[110] = 0x2D;  // KEY_INSERT: VK_INSERT
  t[111] = 0x2E;  // KEY_DELETE: VK_DELETE
  t[119] = 0x13;  // KEY_PAUSE: VK_PAUSE
  t[125] = 0x5B;  // KEY_LEFTMETA: VK_LWIN
  t[126] = 0x5C;  // KEY_RIGHTMETA: VK_RWIN
  t[127] = 0x5D;  // KEY_COMPOSE: VK_APPS
  return t;
}();

}  // namespace

std::optional<std::uint8_t> evdev_to_vk(std::uint16_t evdev) {
  if (evdev >= kVirtualKeys.size() || kVirtualKeys[evdev] == 0) return std::nullopt;
  return kVirtualKeys[evdev];
}

}  // namespace lumivar::client::stream
