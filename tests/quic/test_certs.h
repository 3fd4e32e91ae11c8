#pragma once
// Certificates for transport tests, made with GnuTLS directly so a test can
// choose what the core's identity generator never makes (expired, foreign
// names, RSA).

#include <string>

namespace lumivar::test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

struct CertOptions {
  std::string common_name = "lumivar-test";
  bool expired = false;
  bool rsa = false;
};

TestCert make_test_cert(const CertOptions& options = {});

}  // namespace lumivar::test
