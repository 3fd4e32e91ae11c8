// lumivar: headless pairing with --pair; otherwise the window.

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "client/app/application.h"
#include "client/command_line.h"
#include "client/headless_pairing.h"
#include "client/identity_store.h"
#include "client/pairing_link.h"
#include "core/support/log.h"

namespace {

// One write() may accept only part of the text, as on a pipe, so each pass drops the bytes taken
// and offers the rest.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted call has written nothing, so the same bytes are offered again; other errors
      // drop the remaining text without a report.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  lumivar::log::init();
  using namespace lumivar::client;
  const std::vector<std::string> args = process_args(argc, argv);

  if (const auto pair_value = arg_value(args, "--pair")) {
    const HeadlessOutcome outcome =
        run_headless_pairing(args, *pair_value, [] { return load_or_create_identity(); }, pair_over_quic);
    // The texts go out one after the other, and a failed write leaves the exit status as pairing
    // set it.
    write_all(STDOUT_FILENO, outcome.stdout_text);
    write_all(STDERR_FILENO, outcome.stderr_text);
    return outcome.exit_status;
  }

  return app::run_window_application(args);
}
