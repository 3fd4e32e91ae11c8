#pragma once
// Private namespaces for end-to-end tests (they run as root in the build
// root): a network of their own so fixed ports are free, and read-only
// mounts that even root cannot write through.

#include <filesystem>

namespace lumivar::testkit {

// Moves this process into a network namespace of its own with loopback up.
// False when the system does not allow it.
bool enter_private_network();

// Makes `dir` read-only for this process and its children, inside a mount
// namespace of this process's own. False when the system does not allow it.
bool make_read_only(const std::filesystem::path& dir);

}  // namespace lumivar::testkit
