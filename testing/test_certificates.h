// A throw-away certificate authority and a server certificate it signed, made with OpenSSL for
// the fake services of the tests.
#pragma once

#include <string>

#include "util/result.h"

namespace trevolo::fakes {

struct TestCertificates {
  std::string ca_pem;          // the CA certificate (what a client trusts)
  std::string server_pem;      // the server certificate: 127.0.0.1, ::1, localhost, sub.localhost
  std::string server_key_pem;  // its private key (PKCS#8)
};

// A fresh CA (EC P-256, valid from an hour ago for two days) and server certificate.
Result<TestCertificates> MakeTestCertificates();

}  // namespace trevolo::fakes
