#pragma once
// Certificates for transport tests, made with GnuTLS directly so a test can
// choose what the core's identity generator never makes (expired, foreign
// names, RSA).

#include <string>

namespace lumivar::test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;         // PKCS#8
  std::string legacy_key_pem;  // SEC1 "EC PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY"
};

enum class KeyKind { EcdsaP256, EcdsaP384, Ed25519, Rsa2048 };

struct CertOptions {
  std::string common_name = "lumivar-test";
  bool expired = false;
  KeyKind key = KeyKind::EcdsaP256;
};

TestCert make_test_cert(const CertOptions& options = {});

}  // namespace lumivar::test
