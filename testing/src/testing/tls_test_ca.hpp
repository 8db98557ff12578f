#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/http_test_server.hpp"

namespace dravon::testing {

// A certificate authority made at test time (P-256 keys, valid for a day), and server
// identities issued by it for HttpTestServer's TLS variant. Clients trust it by pointing
// SSL_CERT_FILE at write_certificate's file.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // A server certificate for these DNS names and IP addresses, signed by this authority.
  [[nodiscard]] TlsIdentity issue(const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses) const;
  // A self-signed server certificate for the same names that no authority vouches for.
  [[nodiscard]] static TlsIdentity self_signed(const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses);

  [[nodiscard]] const std::string& certificate_pem() const { return certificate_pem_; }
  void write_certificate(const std::filesystem::path& path) const;

 private:
  struct Keys;
  Keys* keys_;
  std::string certificate_pem_;
};

}  // namespace dravon::testing
