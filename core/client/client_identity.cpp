#include "core/client/client_identity.h"

#include "core/support/hex.h"

#include "core/support/secret_wipe.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <string.h>

#include <ctime>
#include <memory>
#include <optional>

namespace lumivar::core::client {
namespace {

constexpr std::string_view kSanDnsName = "lumivar-client";
constexpr std::string_view kCommonName = "lumivar-client";
// The certificate is backdated a day so that a host whose clock runs behind
// still sees it as valid.
constexpr std::time_t kBackdateSeconds = 24 * 60 * 60;
constexpr std::size_t kSerialBytes = 16;

struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
using Privkey = std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter>;
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;

// Owns a buffer that GnuTLS allocated; wipes it first when it held a secret.
class Datum {
 public:
  explicit Datum(bool secret = false) : secret_(secret) {}
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() {
    if (d.data != nullptr) {
      if (secret_) wipe_secret(d.data, d.size);
      gnutls_free(d.data);
    }
  }
  std::string text() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
  gnutls_datum_t d{nullptr, 0};

 private:
  bool secret_;
};

std::unexpected<std::string> generator_error(int code) {
  return std::unexpected(std::string("self-signed cert: ") + gnutls_strerror(code));
}

std::unexpected<std::string> pem_error(std::string_view what) {
  return std::unexpected(std::string("cert pem: ") + std::string(what));
}

// The body of the first block labelled CERTIFICATE, with its armour lines;
// blocks of other kinds (keys, requests) are passed over.
std::optional<std::string_view> first_certificate_block(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t label_at = pos + kBegin.size();
    const std::size_t label_end = pem.find(kDashes, label_at);
    if (label_end == std::string_view::npos) return std::nullopt;
    const std::string_view label = pem.substr(label_at, label_end - label_at);
    const std::string end_line = "-----END " + std::string(label) + "-----";
    const std::size_t end_at = pem.find(end_line, label_end);
    if (end_at == std::string_view::npos) return std::nullopt;
    if (label == "CERTIFICATE") return pem.substr(pos, end_at + end_line.size() - pos);
    pos = end_at + end_line.size();
  }
  return std::nullopt;
}

}  // namespace

std::expected<ClientIdentity, std::string> generate_client_identity() {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return generator_error(rc);
  Privkey key(raw_key);
  // GnuTLS draws key material from its generator seeded by the kernel's
  // random source.
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0)
    return generator_error(rc);

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return generator_error(rc);
  Crt crt(raw_crt);

  std::uint8_t serial[kSerialBytes];
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rc < 0) return generator_error(rc);
  serial[0] &= 0x7F;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero octet to strip

  const std::time_t now = std::time(nullptr);
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), now - kBackdateSeconds);
  // No well-defined expiry (99991231235959Z): nothing would ever renew it.
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName.data(),
                                       static_cast<unsigned>(kCommonName.size()));
  if (rc >= 0)
    rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kSanDnsName.data(),
                                              static_cast<unsigned>(kSanDnsName.size()), GNUTLS_FSAN_SET);
  if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_CLIENT, 0);
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return generator_error(rc);

  Datum cert_pem;
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &cert_pem.d); rc < 0) return generator_error(rc);
  Datum key_pem(/*secret=*/true);
  if (rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                                 &key_pem.d);
      rc < 0)
    return generator_error(rc);
  return ClientIdentity{.cert_pem = cert_pem.text(), .key_pem = key_pem.text()};
}

std::expected<Fingerprint, std::string> cert_fingerprint(std::string_view pem) {
  const auto block = first_certificate_block(pem);
  if (!block) return pem_error("no certificate block found");
  const gnutls_datum_t input{reinterpret_cast<unsigned char*>(const_cast<char*>(block->data())),
                             static_cast<unsigned>(block->size())};
  Datum der;
  if (int rc = gnutls_pem_base64_decode2("CERTIFICATE", &input, &der.d); rc < 0) return pem_error(gnutls_strerror(rc));
  if (der.d.size == 0) return pem_error("empty certificate block");
  Fingerprint fp{};
  if (int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, der.d.data, der.d.size, fp.data()); rc < 0)
    return pem_error(gnutls_strerror(rc));
  return fp;
}

std::string fingerprint_hex(const Fingerprint& fp) { return to_hex(fp); }

}  // namespace lumivar::core::client
