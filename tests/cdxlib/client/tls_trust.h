// What a TLS test of the command client sets up on its side: the test
// certificates, with their CA trusted by this process, and the registry
// switch that says whether the server's certificate is checked.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cdxlib/client/tlssock.h"
#include "cdxlib/sys/registry.h"
#include "tools/cdxnetsrv/testpki.h"
#include "support/server_values.h"

namespace clienttls {

// Makes the test certificates in dir; the process trusts their CA from now on.
inline cdxnet::TestPki TrustedTestPki(const std::string& dir) {
  cdxnet::TestPki pki = cdxnet::MakeTestPki(dir);
  setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
  return pki;
}

// Sets the switch that turns the check of the server's certificate on or off.
inline void SetTlsVerify(const char* value) { testsupport::SetServerValue(kRegTlsVerify, value); }

}  // namespace clienttls
