/*
 * Generates two P-256 keys, a self-signed CA certificate and a server certificate signed by that
 * CA, then returns the PEM texts a test server and its client need. Both certificates start from
 * the same base of serial, validity, key and subject; the issuer, extensions and signature are
 * added afterwards, in that order. The CA must be complete first, because the server certificate
 * takes its issuer name and key identifier from it. The CA's private key is not returned, so
 * nothing more can be signed once the call ends.
 */
#include "testing/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace trevolo::fakes {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

// Takes the oldest entry off OpenSSL's per-thread error queue, so it should be called right after
// the failing call.
Error OpenSslError(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error(std::string("test certificates: ") + what + ": " + buf);
}

// Parses value in the syntax of OpenSSL's configuration files. The context supplies both
// certificates because some values are computed from them: "hash" reads the subject's public key
// and "keyid" the issuer's key identifier. For a self-signed certificate, issuer and cert are the
// same object.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok == 1;
}

Result<Cert> NewCert(EVP_PKEY* key, const char* common_name) {
  Cert cert(X509_new());
  if (!cert) return OpenSslError("X509_new");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return OpenSslError("RAND_bytes");
  // With the top bit clear, the DER integer needs no leading zero byte and stays within 16 bytes.
  serial_bytes[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  if (bn == nullptr) return OpenSslError("BN_bin2bn");
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates a peer whose clock is somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  if (X509_set_pubkey(cert.get(), key) != 1) return OpenSslError("X509_set_pubkey");
  // This pointer belongs to the certificate, so the entries added below change its subject
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Trevolo tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

Result<std::string> ToPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSslError("PEM_write_bio_X509");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied into a string before the BIO is
  // freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> KeyToPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase arguments leave the key unencrypted, so a server can load it
  // without a prompt.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<TestCertificates> MakeTestCertificates() {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return OpenSslError("EVP_EC_gen");

  auto ca = NewCert(ca_key.get(), "Trevolo throw-away test CA");
  if (!ca.ok()) return ca.error();
  X509* ca_cert = ca->get();
  // Issuer equal to subject makes this a root certificate.
  X509_set_issuer_name(ca_cert, X509_get_subject_name(ca_cert));
  if (!AddExtension(ca_cert, ca_cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca_cert, ca_cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca_cert, ca_cert, NID_subject_key_identifier, "hash")) {
    return OpenSslError("CA extensions");
  }
  // Signing comes last because the signature covers the name and all extensions; a later change
  // would invalidate it.
  if (X509_sign(ca_cert, ca_key.get(), EVP_sha256()) == 0) return OpenSslError("sign CA");

  auto server = NewCert(server_key.get(), "127.0.0.1");
  if (!server.ok()) return server.error();
  X509* server_cert = server->get();
  X509_set_issuer_name(server_cert, X509_get_subject_name(ca_cert));
  // A client checks the host it dialled against the alternative names, so both loopback addresses
  // and both host names are listed. The key identifier with "keyid:always" fails unless the CA
  // already carries its own, which was added above.
  if (!AddExtension(server_cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server_cert, ca_cert, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(server_cert, ca_cert, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server_cert, ca_cert, NID_subject_alt_name,
                    "DNS:localhost,DNS:sub.localhost,IP:127.0.0.1,IP:::1") ||
      !AddExtension(server_cert, ca_cert, NID_authority_key_identifier, "keyid:always")) {
    return OpenSslError("server extensions");
  }
  if (X509_sign(server_cert, ca_key.get(), EVP_sha256()) == 0) return OpenSslError("sign server");

  TestCertificates out;
  auto ca_pem = ToPem(ca_cert);
  auto server_pem = ToPem(server_cert);
  auto key_pem = KeyToPem(server_key.get());
  if (!ca_pem.ok()) return ca_pem.error();
  if (!server_pem.ok()) return server_pem.error();
  if (!key_pem.ok()) return key_pem.error();
  out.ca_pem = std::move(*ca_pem);
  out.server_pem = std::move(*server_pem);
  out.server_key_pem = std::move(*key_pem);
  return out;
}

}  // namespace trevolo::fakes
