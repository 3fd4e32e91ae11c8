/*
 * Returns the client's certificate and key, creating them on first use. It tries to read both
 * files from the configuration directory and returns them if that works; otherwise it runs the
 * generator, stores the result and returns it. Errors from the directory, the generator or a write
 * go back to the caller.
 */
#include "client/identity_store.h"

#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/utf8.h"
#include "core/support/log.h"

namespace lumivar::client {
namespace {

constexpr std::string_view kLog = "lumivar_client::trust";

// An unreadable file and one that is not valid UTF-8 both give nullopt, so either case leads to a
// new identity.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

AppResult<ClientIdentity> load_or_create_identity() {
  return load_or_create_identity(core::client::generate_client_identity);
}

AppResult<ClientIdentity> load_or_create_identity(const IdentityGenerator& generate) {
  const auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path cert_path = *dir / kCertFileName;
  const std::filesystem::path key_path = *dir / kKeyFileName;

  {
    auto cert = read_text(cert_path);
    auto key = read_text(key_path);
    if (cert && key) return ClientIdentity{std::move(*cert), std::move(*key)};
  }

  // One file alone is no identity: a fresh pair replaces both.
  auto made = generate();
  // Generation comes before any write, so a failing generator leaves the files on disk untouched.
  if (!made) return std::unexpected(AppError("generate identity: " + made.error()));

  if (auto ok = create_dir_all(*dir); !ok) return std::unexpected(ok.error());
  if (auto ok = write_file(cert_path, made->cert_pem); !ok) return std::unexpected(ok.error());
  if (auto ok = write_file(key_path, made->key_pem, FileAccess::OwnerOnly); !ok) return std::unexpected(ok.error());

  log::info(kLog, "generated client identity", log::field("cert", cert_path.string()));
  return std::move(*made);
}

}  // namespace lumivar::client
