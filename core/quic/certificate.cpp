/*
 * Builds a self-signed client identity as PEM text, and reads PEM blocks and DER bytes back out of
 * such text. Key and certificate live in GnuTLS handles held by unique pointers, and exported
 * bytes land in a Datum, so an early return after a failed call still releases what was acquired.
 * Generation runs in a fixed order: key, certificate fields, signature, export. The two readers
 * keep no state; a CERTIFICATE block found by first_pem_block can go straight into
 * certificate_der.
 */
#include "core/quic/certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <format>
#include <memory>

#include "core/support/secret_wipe.h"

namespace lumivar::core::quic {
namespace {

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
  // A copy would leave two owners of one buffer and free it twice.
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() {
    if (d.data != nullptr) {
      // The wipe has to come before gnutls_free, after which the memory no longer belongs to this
      // object.
      if (secret_) wipe_secret(d.data, d.size);
      gnutls_free(d.data);
    }
  }
  std::string text() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
  // Public so that GnuTLS calls can write their pointer and size straight into it; the destructor
  // then frees whatever is there.
  gnutls_datum_t d{nullptr, 0};

 private:
  bool secret_;
};

std::unexpected<std::string> gnutls_failure(int code) { return std::unexpected(std::string(gnutls_strerror(code))); }

}  // namespace

// Each copy of the struct holds its own key text, so each one wipes its own on destruction.
CertificatePem::~CertificatePem() { wipe_secret(key_pem); }

std::expected<CertificatePem, std::string> generate_client_certificate(const CertificateSubject& subject) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return gnutls_failure(rc);
  // Ownership is taken as soon as init succeeds, so each return below frees the handle.
  Privkey key(raw_key);
  // GnuTLS draws key material from its generator seeded by the kernel's
  // random source.
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0)
    return gnutls_failure(rc);

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return gnutls_failure(rc);
  Crt crt(raw_crt);

  std::uint8_t serial[kSerialBytes];
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rc < 0) return gnutls_failure(rc);
  // Example: a first byte of 0x80 becomes 0x00 here and 0x01 on the next line; 0xFF becomes 0x7F.
  serial[0] &= 0x7F;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero octet to strip

  const std::time_t now = std::time(nullptr);
  // From here each step runs only while rc is not negative, so the first failure skips the rest
  // and its code is the one reported.
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
  // With now at 1000000 and a backdate of 3600 s, the certificate is active from 996400, which
  // tolerates a peer whose clock runs up to an hour behind.
  if (rc >= 0)
    rc = gnutls_x509_crt_set_activation_time(crt.get(), now - static_cast<std::time_t>(subject.backdate.count()));
  // No well-defined expiry (99991231235959Z): nothing would ever renew it.
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, subject.common_name.data(),
                                       static_cast<unsigned>(subject.common_name.size()));
  if (rc >= 0)
    rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, subject.dns_name.data(),
                                              static_cast<unsigned>(subject.dns_name.size()), GNUTLS_FSAN_SET);
  if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_CLIENT, 0);
  // Signing comes last because the signature covers the fields set above. Passing the certificate
  // as its own issuer makes it self-signed, with the issuer name taken from the subject set
  // earlier.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return gnutls_failure(rc);

  Datum cert_pem;
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &cert_pem.d); rc < 0) return gnutls_failure(rc);
  Datum key_pem(/*secret=*/true);
  if (rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key_pem.d);
      rc < 0)
    return gnutls_failure(rc);
  // CertificatePem declares copies and therefore has no implicit move: the return copies it, and
  // the local's destructor wipes the key left here.
  CertificatePem out;
  out.cert_pem = cert_pem.text();
  out.key_pem = key_pem.text();
  return out;
}

// Blocks are tried in text order, not in label order. The result is a view into `text`, which must
// outlive it.
std::optional<std::string_view> first_pem_block(std::string_view text, std::initializer_list<std::string_view> labels) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    // For text starting with "-----BEGIN CERTIFICATE-----", label_at is 11, label_end is 22 and
    // the search for the END line starts at 27.
    const std::size_t label_at = pos + kBegin.size();
    const std::size_t label_end = text.find(kDashes, label_at);
    if (label_end == std::string_view::npos) return std::nullopt;
    const std::string_view label = text.substr(label_at, label_end - label_at);
    for (std::string_view wanted : labels) {
      if (label != wanted) continue;
      // The END line follows the BEGIN line's closing dashes; it may not
      // share them.
      const std::string end_marker = std::format("-----END {}-----", label);
      const std::size_t end = text.find(end_marker, label_end + kDashes.size());
      // A wanted block without its END line ends the search; later blocks are not tried.
      if (end == std::string_view::npos) return std::nullopt;
      return text.substr(pos, end + end_marker.size() - pos);
    }
    pos = label_end;
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> certificate_der(std::string_view pem_block) {
  // The cast only satisfies the C struct's non-const pointer; the decoder takes the input as const
  // and does not write to it.
  const gnutls_datum_t input{reinterpret_cast<unsigned char*>(const_cast<char*>(pem_block.data())),
                             static_cast<unsigned>(pem_block.size())};
  Datum der;
  if (int rc = gnutls_pem_base64_decode2("CERTIFICATE", &input, &der.d); rc < 0) return gnutls_failure(rc);
  return std::vector<std::uint8_t>(der.d.data, der.d.data + der.d.size);
}

}  // namespace lumivar::core::quic
