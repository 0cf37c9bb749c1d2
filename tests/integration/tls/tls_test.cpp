// TLS against real brokers and the platform stand-in, with a private authority made here:
// what verifies gets through, what does not is refused with its reason, and the key password
// never reaches the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brokers.h"
#include "conn/mq/mqtt.h"
#include "conn/mq/rabbit.h"
#include "conn/mq/tls.h"
#include "link/fixture.h"
#include "pki.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_tls::TestPKI;

constexpr auto kWait = 10s;

// A server may send its authority along with its certificate, or not.
const std::string kWrongAuthority =
    "certificate verify failed: (unable to get local issuer certificate|self-signed certificate "
    "in certificate chain)";

// Built on first use and then shared by the tests in this program, so openssl makes the keys once.
// If the constructor throws, the static stays unset and the next call tries again.
const TestPKI& Pki() {
  static const TestPKI pki;
  return pki;
}

mq::TLSConfig VerifyWith(const std::string& caFile) {
  mq::TLSConfig t;
  t.CAFile = caFile;
  return t;
}

// Takes the settings by value, so it can be layered on VerifyWith() without changing the caller's
// copy. The key file is the encrypted one, which makes the password necessary.
mq::TLSConfig WithClientCert(mq::TLSConfig t) {
  t.CertFile = Pki().clientCert();
  t.KeyFile = Pki().clientKey();
  t.KeyPassword = TestPKI::kClientKeyPassword;
  return t;
}

mq::TLSConfig SkipVerify(mq::TLSConfig t) {
  t.InsecureSkipVerify = true;
  return t;
}

// A case against one TLS listener: empty `refused` means it must connect and deliver, else it
// is a pattern of the error's reason.
struct Case {
  const char* name;
  // Index passed to the broker's tlsPort(); the RabbitMQ cases leave it at 0 and do not use it.
  std::size_t listener;
  std::string host;
  mq::TLSConfig tls;
  std::string refused;
};

// The client the case made: refused for the case's reason, or connected and delivering.
void ExpectOutcome(const Case& tc, utils::Result<mq::BrokerClientAndCleanup> client,
                   testing_mq::Subscriber& sub) {
  if (!tc.refused.empty()) {
    ASSERT_FALSE(client) << "connected";
    EXPECT_THAT(client.error().Text(), HasSubstr("TLS handshake with " + tc.host));
    EXPECT_THAT(client.error().Text(), testing::ContainsRegex(tc.refused));
    return;
  }
  ASSERT_TRUE(client) << client.error().Text();
  const std::string payload = tc.name;
  ASSERT_EQ(client->first->Publish(utils::Context(), {"tls", "case"}, payload), std::nullopt);
  auto got = sub.Next(kWait);
  client->second();
  ASSERT_TRUE(got) << "nothing arrived";
  EXPECT_EQ(got->payload, payload);
}

TEST(TLSSettings, BadFilesAndKeysAreFoundBeforeConnecting) {
  struct Settings {
    const char* name;
    mq::TLSConfig tls;
    const char* error;  // nullptr: accepted
  };
  // Each bad setting differs from a valid one in a single thing, so the error can come from that
  // alone.
  mq::TLSConfig noPassword = WithClientCert(VerifyWith(Pki().ca()));
  noPassword.KeyPassword.clear();
  mq::TLSConfig wrongPassword = WithClientCert(VerifyWith(Pki().ca()));
  wrongPassword.KeyPassword = "not-the-password";
  mq::TLSConfig keyOnly = VerifyWith(Pki().ca());
  keyOnly.KeyFile = Pki().clientKey();
  const Settings cases[] = {
      {"off", mq::TLSConfig{}, nullptr},
      {"CA only", VerifyWith(Pki().ca()), nullptr},
      {"client certificate with its password", WithClientCert(VerifyWith(Pki().ca())), nullptr},
      {"missing CA file", VerifyWith(Pki().File("none.crt")), "none.crt: cannot be read"},
      {"key without certificate", keyOnly, "keyFile is set without certFile"},
      {"encrypted key without password", noPassword, "without keyPassword"},
      {"wrong password", wrongPassword, "wrong keyPassword"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto err = mq::CheckTLS(tc.tls);
    if (tc.error == nullptr) {
      EXPECT_FALSE(err) << err->Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Text(), HasSubstr(tc.error));
    EXPECT_THAT(err->Text(), Not(HasSubstr("not-the-password")));
  }

  // gRPC takes the key decrypted, in memory.
  auto pem = mq::ReadTLSPem(WithClientCert(VerifyWith(Pki().ca())));
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_THAT(pem->roots, HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_THAT(pem->certChain, HasSubstr("BEGIN CERTIFICATE"));
  // An encrypted key would read "BEGIN ENCRYPTED PRIVATE KEY", which does not contain this text,
  // so the match shows that the password was applied.
  EXPECT_THAT(pem->privateKey, HasSubstr("BEGIN PRIVATE KEY"));
}

TEST(MqttTLS, VerifiesTheBrokerAndPresentsClientCertificates) {
  testing_support::LogCapture logs;
  testing_mq::MosquittoOptions opts;
  opts.tls = {
      {Pki().ca(), Pki().serverCert(), Pki().serverKey(), false},
      {Pki().ca(), Pki().serverCert(), Pki().serverKey(), true},
      {Pki().ca(), Pki().misnamedCert(), Pki().misnamedKey(), false},
  };
  testing_mq::Mosquitto broker(opts);
  testing_mq::MqttSubscriber sub(broker.port(), "tls/#");

  const Case cases[] = {
      {"verified by address", 0, "127.0.0.1", VerifyWith(Pki().ca()), ""},
      {"verified by name", 0, "localhost", VerifyWith(Pki().ca()), ""},
      {"client certificate required and given", 1, "127.0.0.1",
       WithClientCert(VerifyWith(Pki().ca())), ""},
      {"name not in the certificate, not checked", 2, "127.0.0.1",
       SkipVerify(VerifyWith(Pki().otherCa())), ""},
      {"wrong authority", 0, "127.0.0.1", VerifyWith(Pki().otherCa()), kWrongAuthority},
      {"name not in the certificate", 2, "127.0.0.1", VerifyWith(Pki().ca()),
       "certificate verify failed: IP address mismatch"},
      {"client certificate required, none given", 1, "127.0.0.1", VerifyWith(Pki().ca()),
       "certificate required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    mq::MQTTConfig cfg;
    cfg.Host = tc.host;
    cfg.Port = broker.tlsPort(tc.listener);
    cfg.ConnectTimeout = 5;
    cfg.TLS = tc.tls;
    ExpectOutcome(tc, mq::NewMQTTClient(cfg, mq::MQTTOptions{}), sub);
  }
  EXPECT_THAT(logs.Text(), Not(HasSubstr(TestPKI::kClientKeyPassword)));
}

// A failed connection said "cannot open a TCP connection (refused, unreachable or timed
// out...)" for a frozen broker that took the connection and for plain MQTT against a TLS port,
// and "unknown TLS error" for TLS against a plain broker. Each case says what happened.
TEST(MqttFailures, SayWhatHappened) {
  testing_mq::MosquittoOptions opts;
  opts.tls = {{Pki().ca(), Pki().serverCert(), Pki().serverKey(), false}};
  testing_mq::Mosquitto broker(opts);
  testing_mq::Mosquitto frozen(testing_mq::MosquittoOptions{});
  frozen.Freeze();
  const int closedPort = testing_support::FreePort();
  const struct {
    const char* name;
    int port;
    mq::TLSConfig tls;
    std::string says;  // a pattern of the error
  } cases[] = {
      {"nothing listens", closedPort, {}, "cannot open a TCP connection: Connection refused"},
      {"frozen broker",
       frozen.port(),
       {},
       "the TCP connection opened but the broker did not answer the MQTT connect within 3 s"},
      {"plain MQTT against a TLS port",
       broker.tlsPort(0),
       {},
       "(closed the connection without answering the MQTT connect|the port answers in TLS)"},
      {"TLS against a plain port", broker.port(), VerifyWith(Pki().ca()),
       "TLS handshake with 127.0.0.1:[0-9]+ failed: (the server closed the connection during the "
       "handshake|wrong version number: the server answered something else than TLS)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    mq::MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = tc.port;
    cfg.ConnectTimeout = 2;
    cfg.TLS = tc.tls;
    mq::MQTTOptions o;
    o.requireAtStart = true;  // the failure is the answer
    auto client = mq::NewMQTTClient(cfg, o);
    ASSERT_FALSE(client) << "connected";
    EXPECT_THAT(client.error().Text(), testing::ContainsRegex(tc.says));
    EXPECT_THAT(client.error().Text(), Not(HasSubstr("unknown TLS error")));
  }
}

TEST(RabbitTLS, VerifiesTheBrokerAndPresentsClientCertificates) {
  testing_mq::RabbitMQ broker(
      testing_mq::BrokerTLS{Pki().ca(), Pki().serverCert(), Pki().serverKey(), true});
  testing_mq::AmqpSubscriber sub(broker.port(), "tls.#");

  const Case cases[] = {
      {"client certificate given", 0, "127.0.0.1", WithClientCert(VerifyWith(Pki().ca())), ""},
      {"wrong authority", 0, "127.0.0.1", WithClientCert(VerifyWith(Pki().otherCa())),
       kWrongAuthority},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    mq::RabbitMQConfig cfg;
    cfg.Host = tc.host;
    cfg.Port = broker.tlsPort();
    cfg.Username = "guest";
    cfg.Password = "guest";
    cfg.Exchange = "amq.topic";
    cfg.TLS = tc.tls;
    mq::RabbitOptions opts;
    opts.timeout = 5s;
    ExpectOutcome(tc, mq::NewRabbitClient(cfg, opts), sub);
  }

  // With TLS 1.3 the broker refuses a missing client certificate only after the handshake, at
  // login; the log says why just before.
  testing_support::LogCapture logs;
  mq::RabbitMQConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker.tlsPort();
  cfg.Username = "guest";
  cfg.Password = "guest";
  cfg.TLS = VerifyWith(Pki().ca());
  mq::RabbitOptions opts;
  opts.timeout = 5s;
  auto client = mq::NewRabbitClient(cfg, opts);
  ASSERT_FALSE(client) << "connected without a client certificate";
  EXPECT_THAT(logs.Text(),
              HasSubstr("asks for a client certificate and mq.rabbit.tls.certFile is not set"));
}

// The platform link over TLS to the platform stand-in, which asks for client certificates.
class LinkTLSTest : public linktest::LinkTest {
 protected:
  void StartTLSSim() {
    // Port 0 in the listen address lets the kernel choose, so the real port is known only after
    // Start() and must reach cfg_ before StartClient().
    sim_ = std::make_unique<platformsim::Sim>(
        platformsim::Options{"127.0.0.1:0", ""},
        platformsim::TLSOptions{Pki().serverCert(), Pki().serverKey(), Pki().ca(), true});
    auto err = sim_->Start();
    ASSERT_FALSE(err) << err->Text();
    cfg_.DriverGrpc.Port = sim_->Port();
  }
};

TEST_F(LinkTLSTest, StreamsOpenOverVerifiedTLS) {
  StartTLSSim();
  cfg_.DriverGrpc.TLS = WithClientCert(VerifyWith(Pki().ca()));
  StartClient();
  ASSERT_TRUE(sim_->WaitUntil([&] { return AllStreamsOpen(); }, linktest::kWait));
  EXPECT_TRUE(sim_->WaitUntil([&] { return !sim_->HealthCalls().empty(); }, linktest::kWait));
  for (const auto& m : LogMessages()) EXPECT_THAT(m, Not(HasSubstr(TestPKI::kClientKeyPassword)));
}

TEST_F(LinkTLSTest, WrongAuthorityIsRefusedWithItsReason) {
  StartTLSSim();
  cfg_.DriverGrpc.TLS = WithClientCert(VerifyWith(Pki().otherCa()));
  StartClient();
  // Anchored at the start, so the handshake failure must open the log line and not sit inside a
  // longer message.
  const std::string expected = "^TLS handshake with 127.0.0.1:" + std::to_string(sim_->Port()) +
                               " failed: " + kWrongAuthority;
  auto logged = [&] {
    for (const auto& m : LogMessages("ERROR")) {
      // Value() gives a plain bool, so a line that does not match is passed over and not reported
      // as a test failure.
      if (testing::Value(m, testing::ContainsRegex(expected))) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitLog(logged)) << "no log line like " << expected;
  // Checked once the failure is logged: by then an attempt has been made, and no call may have got
  // through.
  EXPECT_TRUE(sim_->HealthCalls().empty());
  EXPECT_EQ(sim_->OpenCount(platformsim::StreamKind::Start), 0);
}

// The platform stand-in requires a client certificate and, given none, ends the connection
// after the handshake: the reason said was "unexpected eof while reading".
TEST_F(LinkTLSTest, AMissingClientCertificateIsNamed) {
  StartTLSSim();
  cfg_.DriverGrpc.TLS = VerifyWith(Pki().ca());
  StartClient();
  const std::string expected = "^TLS handshake with 127.0.0.1:" + std::to_string(sim_->Port()) +
                               " failed: certificate required";
  auto logged = [&] {
    for (const auto& m : LogMessages("ERROR")) {
      if (testing::Value(m, testing::ContainsRegex(expected))) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitLog(logged)) << "no log line like " << expected;
  EXPECT_TRUE(sim_->HealthCalls().empty());
}

}  // namespace
