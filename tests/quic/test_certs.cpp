/*
 * Builds a self-signed X.509 version 3 certificate with GnuTLS and returns it and its unencrypted
 * private key as PEM text. The options choose between RSA and ECDSA P-256, between a current and a
 * past validity period, and the name. Failures surface as exceptions from check(), and take()
 * turns the exported buffers into strings.
 */
#include "tests/quic/test_certs.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace lumivar::test {

namespace {
// GnuTLS signals errors with negative codes; zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}
// Copies, then frees the buffer GnuTLS allocated, so it may be called only once per datum.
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
  if (options.rsa) {
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0), "rsa key");
  } else {
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "ecdsa key");
  }
  check(gnutls_x509_crt_init(&crt), "crt init");
  const std::time_t now = std::time(nullptr);
  const unsigned char serial[] = {0x01, 0x23, 0x45};
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  // 86400 seconds are a day: an expired certificate ran from ten to five days ago.
  check(gnutls_x509_crt_set_activation_time(crt, options.expired ? now - 10 * 86400 : now - 86400), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, options.expired ? now - 5 * 86400 : now + 365 * 86400), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, options.common_name.data(),
                                      options.common_name.size()),
        "cn");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, options.common_name.data(),
                                             options.common_name.size(), GNUTLS_FSAN_SET),
        "san");
  check(gnutls_x509_crt_set_key(crt, key), "set key");
  // The certificate is its own issuer. Signing comes last because the signature covers the fields
  // set above.
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");
  gnutls_datum_t cert{}, pkey{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert), "export cert");
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pkey), "export key");
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return TestCert{take(cert), take(pkey)};
}

}  // namespace lumivar::test
