/*
 * Makes short-lived certificates with OpenSSL for TLS tests: an authority, server certificates
 * signed by it, and self-signed ones. Each is built in the same order: key, basic fields,
 * extensions, signature, then PEM text. The authority keeps its key and certificate for its whole
 * life to sign with, while server keys and certificates are freed once they are PEM. Checked
 * failures end the test program, so callers get no error to handle.
 */
#include "testing/tls_test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace dravon::testing {
namespace {

// Records the failure under the running test before aborting, so the reason is printed.
[[noreturn]] void fail(const char* what) {
  ADD_FAILURE() << "test certificate: " << what;
  std::abort();
}

// The caller owns the key and frees it.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL the issuer and subject; a value such as "hash" is computed from the
  // subject's public key, so that key must already be set on `cert`.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

X509* new_certificate(const char* common_name, EVP_PKEY* subject_key, X509* issuer) {
  // Atomic, so certificates made in parallel threads get different serial numbers.
  static std::atomic<long> serial{1000};
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial.fetch_add(1));
  // Valid from an hour ago, which tolerates a clock slightly behind, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names itself, so this must follow the filling in of the
  // subject name.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and needs no passphrase to load.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string alt_names(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) {
  std::string text;
  for (const auto& name : dns_names) text += (text.empty() ? "" : ",") + std::string("DNS:") + name;
  for (const auto& ip : ip_addresses) text += (text.empty() ? "" : ",") + std::string("IP:") + ip;
  return text;
}

// A server certificate signed by `issuer_key` (self-signed when `issuer` is null).
TlsIdentity issue_server(X509* issuer, EVP_PKEY* issuer_key,
                         const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses) {
  EVP_PKEY* key = new_key();
  X509* cert = new_certificate("dravon test server", key, issuer);
  // A self-signed certificate is its own issuer in the extension context too.
  X509* effective_issuer = issuer != nullptr ? issuer : cert;
  add_extension(cert, effective_issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, effective_issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert, effective_issuer, NID_ext_key_usage, "serverAuth");
  add_extension(cert, effective_issuer, NID_subject_alt_name, alt_names(dns_names, ip_addresses));
  // Signing comes last because the signature covers all fields and extensions; a later change
  // would invalidate it.
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) fail("signing");
  TlsIdentity identity{to_pem(cert), to_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

}  // namespace

// Owns both OpenSSL objects; the authority's destructor frees them before the struct itself.
struct TestCertificateAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(new Keys) {
  keys_->key = new_key();
  keys_->cert = new_certificate("dravon test CA", keys_->key, nullptr);
  // CA:TRUE and keyCertSign are what let verifiers accept this certificate as an issuer of others.
  add_extension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  if (X509_sign(keys_->cert, keys_->key, EVP_sha256()) == 0) fail("signing the authority");
  certificate_pem_ = to_pem(keys_->cert);
}

TestCertificateAuthority::~TestCertificateAuthority() {
  X509_free(keys_->cert);
  EVP_PKEY_free(keys_->key);
  delete keys_;
}

TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses) const {
  TlsIdentity identity = issue_server(keys_->cert, keys_->key, dns_names, ip_addresses);
  return identity;
}

TlsIdentity TestCertificateAuthority::self_signed(const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) {
  // Two null pointers select self-signing: the new key signs its own certificate, and no authority
  // is involved.
  return issue_server(nullptr, nullptr, dns_names, ip_addresses);
}

void TestCertificateAuthority::write_certificate(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << certificate_pem_;
  // A file that could not be opened is caught here too, since the insertion then fails.
  if (!out) fail("writing the authority's certificate");
}

}  // namespace dravon::testing
