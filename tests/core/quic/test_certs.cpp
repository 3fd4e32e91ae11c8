/*
 * Builds one self-signed X.509 certificate with a fresh key for a test and hands both back as PEM
 * text. The key comes first because its kind also fixes the digest used for signing; then the
 * fields are set, the certificate signs itself, and everything is exported before the GnuTLS
 * objects are freed. A GnuTLS error becomes an exception that names the step.
 */
#include "tests/core/quic/test_certs.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace lumivar::test {

namespace {
// GnuTLS reports errors as negative codes, so zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}
// Copies the bytes out, then frees the buffer GnuTLS allocated for the export; d.data dangles
// afterwards, so a datum can be taken once.
std::string take(gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}
}  // namespace

TestCert make_test_cert(const CertOptions& options) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  check(gnutls_x509_privkey_init(&key), "privkey init");
  gnutls_digest_algorithm_t digest = GNUTLS_DIG_SHA256;
  switch (options.key) {
    case KeyKind::EcdsaP256:
      check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            "p256 key");
      break;
    case KeyKind::EcdsaP384:
      check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), 0),
            "p384 key");
      digest = GNUTLS_DIG_SHA384;
      break;
    case KeyKind::Ed25519:
      check(gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0), "ed25519 key");
      digest = GNUTLS_DIG_SHA512;
      break;
    case KeyKind::Rsa2048:
      check(gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0), "rsa key");
      break;
  }
  check(gnutls_x509_crt_init(&crt), "crt init");
  const std::time_t now = std::time(nullptr);
  const unsigned char serial[] = {0x01, 0x23, 0x45};
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  // An expired certificate ran from ten to five days ago, so its window is well formed but over. A
  // current one starts a day back.
  check(gnutls_x509_crt_set_activation_time(crt, options.expired ? now - 10 * 86400 : now - 86400), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, options.expired ? now - 5 * 86400 : now + 365 * 86400), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, options.common_name.data(),
                                      static_cast<unsigned>(options.common_name.size())),
        "cn");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, options.common_name.data(),
                                             static_cast<unsigned>(options.common_name.size()), GNUTLS_FSAN_SET),
        "san");
  check(gnutls_x509_crt_set_key(crt, key), "set key");
  // Subject and issuer are the same object, which makes it self-signed. Signing covers the fields
  // as they stand, so it must follow every setter.
  check(gnutls_x509_crt_sign2(crt, crt, key, digest, 0), "sign");
  gnutls_datum_t cert{}, pkey{}, legacy{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert), "export cert");
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pkey), "export key");
  // Ed25519 has no such older form, so legacy.data stays null and legacy_key_pem comes back empty.
  if (options.key != KeyKind::Ed25519) check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &legacy), "export legacy");
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return TestCert{take(cert), take(pkey), legacy.data ? take(legacy) : std::string()};
}

}  // namespace lumivar::test
