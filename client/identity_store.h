#pragma once
// The client identity on disk: client-cert.pem and client-key.pem, read back
// as they are, or generated and stored when either is missing.

#include <expected>
#include <functional>
#include <string>

#include "client/app_error.h"
#include "core/client/client_identity.h"

namespace lumivar::client {

using core::client::ClientIdentity;
using IdentityGenerator = std::function<std::expected<ClientIdentity, std::string>()>;

// Both files when both read as UTF-8 text (their contents are not checked);
// otherwise a new identity replaces both files, the key file owner-only.
AppResult<ClientIdentity> load_or_create_identity();
// The same with another generator in place of generate_client_identity.
AppResult<ClientIdentity> load_or_create_identity(const IdentityGenerator& generate);

}  // namespace lumivar::client
