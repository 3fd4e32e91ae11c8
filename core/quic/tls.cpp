#include "core/quic/tls.h"

#include "core/quic/certificate.h"
#include "core/quic/conn_state.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <string>

namespace lumivar::core::quic::detail {

namespace {

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

std::unexpected<TransportError> setup_failure(std::string text) {
  return std::unexpected(TransportError(TransportError::Kind::Setup, std::move(text)));
}

gnutls_datum_t datum(std::string_view text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
}

struct Crt {
  gnutls_x509_crt_t h = nullptr;
  ~Crt() {
    if (h) gnutls_x509_crt_deinit(h);
  }
};
struct Key {
  gnutls_x509_privkey_t h = nullptr;
  ~Key() {
    if (h) gnutls_x509_privkey_deinit(h);
  }
};

// gnutls_certificate_set_x509_key converts the certificate and the key
// into its own forms and, when either conversion fails, leaks its copy of
// the key. Both conversions are tried here first, on objects this function
// frees, so that a certificate or key GnuTLS cannot use (an unknown key
// algorithm, a curve it refuses) fails without a leak, with the same error.
TransportResult<void> check_convertible(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, std::string_view prefix) {
  gnutls_pcert_st pcert;
  if (int rv = gnutls_pcert_import_x509(&pcert, crt, 0); rv < 0)
    return setup_failure(std::format("{} auth: {}", prefix, gnutls_text(rv)));
  gnutls_pcert_deinit(&pcert);
  gnutls_privkey_t converted = nullptr;
  if (int rv = gnutls_privkey_init(&converted); rv < 0)
    return setup_failure(std::format("{} auth: {}", prefix, gnutls_text(rv)));
  const int rv = gnutls_privkey_import_x509(converted, key, GNUTLS_PRIVKEY_IMPORT_COPY);
  gnutls_privkey_deinit(converted);
  if (rv < 0) return setup_failure(std::format("{} auth: {}", prefix, gnutls_text(rv)));
  return {};
}

// Reads the first certificate and the first private key; `prefix` names the
// role in the error texts ("client" or "server").
TransportResult<void> load_identity(gnutls_certificate_credentials_t cred, IdentityPem identity,
                                               std::string_view prefix) {
  Crt crt;
  const auto cert_block = first_pem_block(identity.cert_pem, {"CERTIFICATE"});
  if (!cert_block) return setup_failure(std::format("{} cert pem: no certificate found", prefix));
  if (int rv = gnutls_x509_crt_init(&crt.h); rv < 0)
    return setup_failure(std::format("{} cert pem: {}", prefix, gnutls_text(rv)));
  const gnutls_datum_t cert_data = datum(*cert_block);
  if (int rv = gnutls_x509_crt_import(crt.h, &cert_data, GNUTLS_X509_FMT_PEM); rv < 0)
    return setup_failure(std::format("{} cert pem: {}", prefix, gnutls_text(rv)));

  Key key;
  const auto key_block = first_pem_block(identity.key_pem, {"PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY"});
  if (!key_block) return setup_failure(std::format("{} key pem: no private key found", prefix));
  if (int rv = gnutls_x509_privkey_init(&key.h); rv < 0)
    return setup_failure(std::format("{} key pem: {}", prefix, gnutls_text(rv)));
  const gnutls_datum_t key_data = datum(*key_block);
  if (int rv = gnutls_x509_privkey_import2(key.h, &key_data, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN); rv < 0)
    return setup_failure(std::format("{} key pem: {}", prefix, gnutls_text(rv)));

  if (auto r = check_convertible(crt.h, key.h, prefix); !r) return r;
  if (int rv = gnutls_certificate_set_x509_key(cred, &crt.h, 1, key.h); rv < 0)
    return setup_failure(std::format("{} auth: {}", prefix, gnutls_text(rv)));
  return {};
}

}  // namespace

TlsConfig::~TlsConfig() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

TransportResult<std::shared_ptr<TlsConfig>> TlsConfig::client(std::optional<Fingerprint> pin,
                                                              std::shared_ptr<ObservedSlot> observed,
                                                              std::optional<IdentityPem> identity) {
  std::shared_ptr<TlsConfig> cfg(new TlsConfig());
  if (int rv = gnutls_certificate_allocate_credentials(&cfg->cred_); rv < 0)
    return setup_failure("quic client config: " + gnutls_text(rv));
  // No trust store is loaded: the pin check is the whole verification.
  cfg->verify_.emplace(pin, std::move(observed));
  gnutls_certificate_set_verify_function(cfg->cred_, verify_peer_certificate);
  if (identity) {
    if (auto r = load_identity(cfg->cred_, *identity, "client"); !r) return std::unexpected(r.error());
  }
  if (int rv = gnutls_priority_init2(&cfg->priority_, kPriority, nullptr, 0); rv < 0)
    return setup_failure("quic client config: " + gnutls_text(rv));
  return cfg;
}

TransportResult<std::shared_ptr<TlsConfig>> TlsConfig::server(IdentityPem identity, bool unchecked_key) {
  std::shared_ptr<TlsConfig> cfg(new TlsConfig());
  cfg->server_ = true;
  if (int rv = gnutls_certificate_allocate_credentials(&cfg->cred_); rv < 0)
    return setup_failure("quic server config: " + gnutls_text(rv));
  if (int rv = gnutls_priority_init2(&cfg->priority_, kPriority, nullptr, 0); rv < 0)
    return setup_failure("quic server config: " + gnutls_text(rv));
  if (unchecked_key) gnutls_certificate_set_flags(cfg->cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  // Records the client's certificate; any certificate is accepted.
  gnutls_certificate_set_verify_function(cfg->cred_, verify_peer_certificate);
  if (auto r = load_identity(cfg->cred_, identity, "server"); !r) return std::unexpected(r.error());
  return cfg;
}

}  // namespace lumivar::core::quic::detail
