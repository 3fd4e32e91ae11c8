#include "core/client/client_identity.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace lumivar::core::client {
namespace {

struct Cert {
  gnutls_x509_crt_t crt = nullptr;
  Cert() { gnutls_x509_crt_init(&crt); }
  ~Cert() { gnutls_x509_crt_deinit(crt); }
};

struct Key {
  gnutls_x509_privkey_t key = nullptr;
  Key() { gnutls_x509_privkey_init(&key); }
  ~Key() { gnutls_x509_privkey_deinit(key); }
};

gnutls_datum_t datum_of(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

const ClientIdentity& identity() {
  static const ClientIdentity id = [] {
    auto generated = generate_client_identity();
    if (!generated) ADD_FAILURE() << generated.error();
    return generated.value_or(ClientIdentity{});
  }();
  return id;
}

TEST(ClientIdentity, CertificateParsesBackSelfSignedWithOneSanOnP256) {
  const ClientIdentity& id = identity();
  ASSERT_TRUE(id.cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  Cert cert;
  gnutls_datum_t pem = datum_of(id.cert_pem);
  ASSERT_EQ(gnutls_x509_crt_import(cert.crt, &pem, GNUTLS_X509_FMT_PEM), 0);

  // Signed by its own key, with ECDSA and SHA-256.
  EXPECT_EQ(gnutls_x509_crt_check_issuer(cert.crt, cert.crt), 1);
  unsigned status = 0xffff;
  ASSERT_EQ(gnutls_x509_crt_verify(cert.crt, &cert.crt, 1, GNUTLS_VERIFY_DISABLE_CA_SIGN, &status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(cert.crt), GNUTLS_SIGN_ECDSA_SHA256);

  // Exactly one subject alternative name.
  char name[256];
  size_t name_size = sizeof name;
  unsigned critical = 0;
  ASSERT_EQ(gnutls_x509_crt_get_subject_alt_name(cert.crt, 0, name, &name_size, &critical), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(name, name_size), "lumivar-client");
  name_size = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(cert.crt, 1, name, &name_size, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  // A P-256 public key.
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(cert.crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(cert.crt, &curve, &x, &y), 0);
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);

  // Valid now and far beyond the life of an installation.
  const time_t now = time(nullptr);
  EXPECT_LT(gnutls_x509_crt_get_activation_time(cert.crt), now);
  EXPECT_GT(gnutls_x509_crt_get_expiration_time(cert.crt), now + 50LL * 365 * 24 * 3600);
}

TEST(ClientIdentity, KeyIsPkcs8PemOfTheCertificatesKey) {
  const ClientIdentity& id = identity();
  ASSERT_TRUE(id.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  Key key;
  gnutls_datum_t pem = datum_of(id.key_pem);
  ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key.key, &pem, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN), 0);
  Cert cert;
  gnutls_datum_t cert_pem = datum_of(id.cert_pem);
  ASSERT_EQ(gnutls_x509_crt_import(cert.crt, &cert_pem, GNUTLS_X509_FMT_PEM), 0);
  unsigned char key_id[64], cert_key_id[64];
  size_t key_id_size = sizeof key_id, cert_key_id_size = sizeof cert_key_id;
  ASSERT_EQ(gnutls_x509_privkey_get_key_id(key.key, GNUTLS_KEYID_USE_SHA256, key_id, &key_id_size), 0);
  ASSERT_EQ(gnutls_x509_crt_get_key_id(cert.crt, GNUTLS_KEYID_USE_SHA256, cert_key_id, &cert_key_id_size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key_id), key_id_size),
            std::string(reinterpret_cast<char*>(cert_key_id), cert_key_id_size));
}

TEST(ClientIdentity, FingerprintIsSha256OfTheDer) {
  const ClientIdentity& id = identity();
  Cert cert;
  gnutls_datum_t pem = datum_of(id.cert_pem);
  ASSERT_EQ(gnutls_x509_crt_import(cert.crt, &pem, GNUTLS_X509_FMT_PEM), 0);
  gnutls_datum_t der{};
  ASSERT_EQ(gnutls_x509_crt_export2(cert.crt, GNUTLS_X509_FMT_DER, &der), 0);
  Fingerprint expect{};
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, expect.data()), 0);
  gnutls_free(der.data);

  auto fp = cert_fingerprint(id.cert_pem);
  ASSERT_TRUE(fp) << fp.error();
  EXPECT_EQ(*fp, expect);
  EXPECT_EQ(fingerprint_hex(*fp).size(), 64u);
  EXPECT_EQ(fingerprint_hex(*fp).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ClientIdentity, FingerprintTakesTheFirstCertificateBlock) {
  const ClientIdentity& id = identity();
  auto other = generate_client_identity();
  ASSERT_TRUE(other);
  const auto mine = cert_fingerprint(id.cert_pem);
  const auto theirs = cert_fingerprint(other->cert_pem);
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(*mine, *theirs);  // fresh keys each time
  EXPECT_NE(id.key_pem, other->key_pem);

  struct Case {
    const char* name;
    std::string pem;
    std::optional<Fingerprint> expect;  // nullopt: fails
  };
  const Case cases[] = {
      {"key before the certificate", id.key_pem + id.cert_pem, *mine},
      {"text around the block", "subject=lumivar\n" + id.cert_pem + "trailer\n", *mine},
      {"two certificates", id.cert_pem + other->cert_pem, *mine},
      {"two certificates, other order", other->cert_pem + id.cert_pem, *theirs},
      {"certificate request label is not a certificate",
       "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n" + id.cert_pem, *mine},
      // The first certificate found is the one the transport presents
      // (core/quic reads the identity with the same reader), wherever it sits.
      {"certificate inside a block of another kind",
       "-----BEGIN NOTE-----\n" + other->cert_pem + "-----END NOTE-----\n" + id.cert_pem, *theirs},
      {"block of another kind without its end line", "-----BEGIN NOTE-----\nAAAA\n" + id.cert_pem, *mine},
      {"end line sharing the begin line's dashes", "-----BEGIN CERTIFICATE-----END CERTIFICATE-----\n", std::nullopt},
      {"key only", id.key_pem, std::nullopt},
      {"empty", "", std::nullopt},
      {"no end line", "-----BEGIN CERTIFICATE-----\nMIIB\n", std::nullopt},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = cert_fingerprint(c.pem);
    if (c.expect) {
      ASSERT_TRUE(fp) << fp.error();
      EXPECT_EQ(*fp, *c.expect);
    } else {
      ASSERT_FALSE(fp);
      EXPECT_TRUE(fp.error().starts_with("cert pem: ")) << fp.error();
    }
  }
}

// A TLS 1.3 handshake over a socket pair in which the server demands a
// client certificate: the identity must load and be offered, and the server
// must see the certificate whose fingerprint the client computes.
TEST(ClientIdentity, ServesAsATls13ClientCertificate) {
  const ClientIdentity& client_id = identity();
  auto server_id = generate_client_identity();
  ASSERT_TRUE(server_id);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);

  auto make_creds = [](const ClientIdentity& id) {
    gnutls_certificate_credentials_t creds = nullptr;
    gnutls_certificate_allocate_credentials(&creds);
    gnutls_datum_t cert = datum_of(id.cert_pem);
    gnutls_datum_t key = datum_of(id.key_pem);
    EXPECT_EQ(gnutls_certificate_set_x509_key_mem(creds, &cert, &key, GNUTLS_X509_FMT_PEM), 0);
    return creds;
  };
  auto make_session = [](unsigned flags, gnutls_certificate_credentials_t creds, int fd) {
    gnutls_session_t session = nullptr;
    gnutls_init(&session, flags);
    EXPECT_EQ(gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr), 0);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 10000);
    return session;
  };

  gnutls_certificate_credentials_t server_creds = make_creds(*server_id);
  gnutls_certificate_credentials_t client_creds = make_creds(client_id);
  gnutls_session_t server = make_session(GNUTLS_SERVER, server_creds, fds[0]);
  gnutls_certificate_server_set_request(server, GNUTLS_CERT_REQUIRE);
  gnutls_session_t client = make_session(GNUTLS_CLIENT, client_creds, fds[1]);

  int server_rc = 0;
  std::thread server_thread([&] {
    do server_rc = gnutls_handshake(server);
    while (server_rc < 0 && gnutls_error_is_fatal(server_rc) == 0);
  });
  int client_rc = 0;
  do client_rc = gnutls_handshake(client);
  while (client_rc < 0 && gnutls_error_is_fatal(client_rc) == 0);
  server_thread.join();

  EXPECT_EQ(client_rc, 0) << gnutls_strerror(client_rc);
  ASSERT_EQ(server_rc, 0) << gnutls_strerror(server_rc);
  EXPECT_EQ(gnutls_protocol_get_version(server), GNUTLS_TLS1_3);
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(server, &count);
  ASSERT_EQ(count, 1u);  // a chain of one
  Fingerprint seen{};
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, peers[0].data, peers[0].size, seen.data()), 0);
  EXPECT_EQ(cert_fingerprint(client_id.cert_pem), seen);

  gnutls_deinit(client);
  gnutls_deinit(server);
  gnutls_certificate_free_credentials(client_creds);
  gnutls_certificate_free_credentials(server_creds);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace lumivar::core::client
