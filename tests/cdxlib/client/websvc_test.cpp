// The web-service transport against a real gSOAP server of the WebServ
// service on 127.0.0.2, over http and https.
#include "cdxlib/client/websvc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cdxlib/client/tlssock.h"
#include "cdxlib/sys/registry.h"
#include "platform/error.h"
#include "tools/cdxnetsrv/soapserver.h"
#include "tls_trust.h"

using cdxnet::SoapAction;
using cdxnet::SoapCall;
using cdxnet::SoapTestServer;
using clienttls::SetTlsVerify;
using clienttls::TrustedTestPki;

namespace {

const std::string kQp("QP,\0", 4);

SoapAction Echo(const SoapCall& call) { return SoapAction::Reply("1," + std::string(call.request.c_str()) + '\0'); }

struct Outcome {
  int result;
  uint32_t error;
  int errnoValue;
  std::string reply;
};

Outcome Call(const std::string& url, const std::string& request, uint32_t capacity = 4096, int timeoutMs = 0) {
  WebSession* ws = Web_OpenSession(url.c_str(), timeoutMs);
  if (!ws) return {-1, plat::GetLastError(), errno, {}};
  std::vector<char> buf(capacity);
  uint32_t len = capacity;
  int r = Web_SessionTransact(ws, request.data(), static_cast<uint32_t>(request.size()), buf.data(), &len);
  Outcome out{r, plat::GetLastError(), errno, std::string(buf.data(), len)};
  Web_CloseSession(ws);
  return out;
}

class WebSvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = TrustedTestPki(getenv("CDXPLAT_ROOT"));
    SetTlsVerify("ON");
  }
  cdxnet::TestPki pki_;
};

TEST(WebEndpoint, FormedFromTheServerUrl) {
  struct Case {
    const char* url;
    const char* endpoint;
  } cases[] = {
      {"https://h2", "https://h2/Coordinatrix/BIN/mod_gsoap.dll?Service"},
      {"https://h2/", "https://h2/Coordinatrix/BIN/mod_gsoap.dll?Service"},
      {"https://h2:8443", "https://h2:8443/Coordinatrix/BIN/mod_gsoap.dll?Service"},
      {"https://h2:443", "https://h2/Coordinatrix/BIN/mod_gsoap.dll?Service"},
      {"http://h2:80/", "http://h2/Coordinatrix/BIN/mod_gsoap.dll?Service"},
      {"http://h2:443/", "http://h2:443/Coordinatrix/BIN/mod_gsoap.dll?Service"},
      {"http://h2/a", "http://h2/a/BIN/mod_gsoap.dll?Service"},
      {"http://h2/a/", "http://h2/a/BIN/mod_gsoap.dll?Service"},
      {"http://h2/a/b", "http://h2/a/b?Service"},
      {"http://h2/a/b/", "http://h2/a/b/?Service"},
      {"http://h2/a/b?x=1", "http://h2/a/b?x=1"},
      {"http://h2?x=1", "http://h2/Coordinatrix/BIN/mod_gsoap.dll?x=1"},
      {"HTTPS://H2:443/svc", "HTTPS://H2/svc/BIN/mod_gsoap.dll?Service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    char endpoint[kWebEndpointSize];
    char user[kWebCredentialSize], password[kWebCredentialSize];
    ASSERT_EQ(1, Web_FormEndpoint(c.url, endpoint, sizeof endpoint, user, password));
    EXPECT_STREQ(c.endpoint, endpoint);
    EXPECT_STREQ("", user);
  }
  char endpoint[kWebEndpointSize], user[kWebCredentialSize], password[kWebCredentialSize];
  ASSERT_EQ(1, Web_FormEndpoint("http://op%20a:p%40ss%25@h2/", endpoint, sizeof endpoint, user, password));
  EXPECT_STREQ("op a", user);
  EXPECT_STREQ("p@ss%", password);
  EXPECT_STREQ("http://h2/Coordinatrix/BIN/mod_gsoap.dll?Service", endpoint);
  EXPECT_EQ(0, Web_FormEndpoint("plc-srv", endpoint, sizeof endpoint, user, password));
  EXPECT_EQ(nullptr, Web_OpenSession("not a url", 0));
}

TEST_F(WebSvcTest, RequestTravelsAsBase64OverOneKeptConnection) {
  SoapTestServer server(Echo);
  WebSession* ws = Web_OpenSession(server.Url().c_str(), 0);
  ASSERT_NE(nullptr, ws);
  for (int i = 0; i < 5; ++i) {
    std::string req = "RF,file" + std::to_string(i) + '\0';
    char buf[300];
    uint32_t len = sizeof buf;
    ASSERT_EQ(1, Web_SessionTransact(ws, req.data(), static_cast<uint32_t>(req.size()), buf, &len));
    EXPECT_EQ(0u, plat::GetLastError());
    EXPECT_EQ(req.size() + 2, len);
    EXPECT_EQ("1," + req, std::string(buf, len));
  }
  Web_CloseSession(ws);
  EXPECT_EQ(1, server.Accepts());
  auto calls = server.Calls();
  ASSERT_EQ(5u, calls.size());
  EXPECT_EQ(".", calls[0].host);
  EXPECT_EQ(std::string("RF,file0\0", 9), calls[0].request);  // the NUL travels too
  EXPECT_EQ(300, calls[0].resultSize);
  EXPECT_TRUE(calls[0].gzipBody);
  EXPECT_EQ("/Coordinatrix/BIN/mod_gsoap.dll?Service", calls[0].path);
  EXPECT_EQ("", calls[0].user);
}

TEST_F(WebSvcTest, BinaryAndCompressedRepliesAndCredentials) {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 7));
  SoapTestServer server([&](const SoapCall&) {
    SoapAction a = SoapAction::Reply(binary);
    a.compress = true;
    return a;
  });
  const std::string url = "http://op:p%40ss@127.0.0.2:" + std::to_string(server.Port()) + "/site/";
  Outcome out = Call(url, kQp, 70000);
  EXPECT_EQ(1, out.result);
  EXPECT_EQ(binary, out.reply);
  ASSERT_EQ(1u, server.Calls().size());
  EXPECT_EQ("/site/BIN/mod_gsoap.dll?Service", server.Calls()[0].path);
  EXPECT_EQ("op", server.Calls()[0].user);
  EXPECT_EQ("p@ss", server.Calls()[0].password);
}

TEST_F(WebSvcTest, FailuresGiveTheirErrors) {
  struct Case {
    const char* name;
    SoapAction action;
    uint32_t capacity;
    uint32_t error;
  } cases[] = {
      {"SOAP fault", SoapAction::Fault("no such request"), 4096, 12},
      {"HTTP 503", SoapAction::Status(503), 4096, 503},
      {"HTTP 404", SoapAction::Status(404), 4096, 404},
      {"stall", SoapAction::Stall(), 4096, plat::kErrWsaTimedOut},
      {"cut", SoapAction::Close(), 4096, plat::kErrInetConnectionAborted},
      {"not the service's answer",
       SoapAction::Raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n\r\nnot xml!!"), 4096,
       plat::kErrInetInvalidServerResponse},
      {"not HTTP", SoapAction::Raw(std::string("\x01\x02garbage\r\n\r\n\x7f", 14)), 4096,
       plat::kErrInetInvalidServerResponse},
      {"cut inside the body",
       SoapAction::Raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 900\r\n\r\n<?xml version="), 4096,
       plat::kErrInetInvalidServerResponse},
      {"result beyond the buffer", SoapAction::Reply(std::string(4097, 'r')), 4096, plat::kErrMoreData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoapTestServer server([&](const SoapCall&) { return c.action; });
    Outcome out = Call(server.Url(), kQp, c.capacity, 500);
    EXPECT_EQ(0, out.result);
    EXPECT_EQ(c.error, out.error);
    EXPECT_EQ(static_cast<int>(c.error), out.errnoValue);
    EXPECT_EQ(0u, out.reply.size());
  }
}

// A server that answers one call twice on a kept connection: the second
// copy, whether it comes with the first or later, while the connection is
// idle, is never taken for the next call's reply. The connection it waits
// on is closed before it carries another call, and every later call gets
// its own answer on a new one. Over http and https.
TEST_F(WebSvcTest, ASecondAnswerOnAnIdleConnectionNeverAnswersTheNextCall) {
  SetTlsVerify("ON");
  struct Case {
    const char* name;
    bool tls;
    bool late;  // the copy goes out after the first call has returned
  } cases[] = {
      {"http, copy at once", false, false},
      {"http, copy late", false, true},
      {"https, copy at once", true, false},
      {"https, copy late", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoapTestServer server(
        [](const SoapCall& call) {
          SoapAction a = Echo(call);
          a.again = call.request.rfind("AA", 0) == 0;
          return a;
        },
        c.tls ? &pki_.server : nullptr);
    server.HoldAgain(c.late);
    WebSession* ws = Web_OpenSession(server.Url().c_str(), 5000);
    ASSERT_NE(nullptr, ws);
    for (const char* code : {"AA", "BB", "CC", "DD"}) {
      SCOPED_TRACE(code);
      const std::string req = std::string(code) + ",x" + '\0';
      char buf[64] = {};
      uint32_t len = sizeof buf;
      EXPECT_EQ(1, Web_SessionTransact(ws, req.data(), static_cast<uint32_t>(req.size()), buf, &len));
      EXPECT_EQ("1," + req, std::string(buf, len));
      if (std::string(code) == "AA") {
        // The copy has left the server before the next call.
        if (c.late) server.ReleaseAgain();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.AgainSent() == 0 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(1, server.AgainSent());
      }
    }
    Web_CloseSession(ws);
    // The connection that held the copy was replaced at most once, then
    // kept (a copy that came with the first response may have been dropped
    // with the call's own input).
    EXPECT_LE(server.Accepts(), 2);
  }
}

TEST_F(WebSvcTest, RefusedServer) {
  uint16_t port;
  {
    SoapTestServer gone(Echo);
    port = gone.Port();
  }
  Outcome out = Call("http://127.0.0.2:" + std::to_string(port), kQp, 64, 2000);
  EXPECT_EQ(0, out.result);
  EXPECT_EQ(plat::kErrInetCannotConnect, out.error);
}

TEST_F(WebSvcTest, HttpsChainIsVerifiedButNotTheName) {
  struct Case {
    const char* name;
    cdxnet::CertPair pair;
    uint32_t errorVerified;
  } cases[] = {
      {"good", pki_.server, 0},
      {"other host name", pki_.wrongName, 0},
      {"self-signed", pki_.selfSigned, plat::kErrInetInvalidCa},
      {"unknown CA", pki_.otherCa, plat::kErrInetInvalidCa},
      {"expired", pki_.expired, plat::kErrInetCertDateInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoapTestServer server(Echo, &c.pair);
    SetTlsVerify("ON");
    Outcome out = Call(server.Url(), kQp, 64, 3000);
    EXPECT_EQ(c.errorVerified ? 0 : 1, out.result);
    EXPECT_EQ(c.errorVerified, out.error);
    if (c.errorVerified) {
      EXPECT_TRUE(server.Calls().empty());
    }
    SetTlsVerify("OFF");
    out = Call(server.Url(), kQp, 64, 3000);
    EXPECT_EQ(1, out.result);
    EXPECT_EQ("1,QP,", std::string(out.reply.c_str()));
  }
}

TEST_F(WebSvcTest, ErrorCallbackRecordsTheCodeInTheSession) {
  Web_EnableErrorCallback();
  SoapTestServer server([](const SoapCall&) { return SoapAction::Status(503); });
  Outcome out = Call(server.Url(), kQp, 64, 2000);
  EXPECT_EQ(0, out.result);
  EXPECT_EQ(503u, out.error);
  EXPECT_EQ(0, Web_OnError(nullptr, 5));
}

}  // namespace

namespace {

TEST(WebEndpointLength, AnEndpointOfTheUrlLimitIsRefusedBeforeAnyConnection) {
  // The URL fits the splitter's limit, the endpoint it gives does not.
  const std::string url = "http://127.0.0.2:1/" + std::string(1250, 'a');
  WebSession* ws = Web_OpenSession(url.c_str(), 1000);
  ASSERT_NE(nullptr, ws);
  EXPECT_GE(strlen(Web_SessionEndpoint(ws)), 1284u);
  char reply[16];
  uint32_t len = sizeof reply;
  EXPECT_EQ(0, Web_SessionTransact(ws, "QP,", 4, reply, &len));
  EXPECT_EQ(plat::kErrInvalidParameter, plat::GetLastError());
  EXPECT_EQ(0u, len);
  Web_CloseSession(ws);
}

}  // namespace
