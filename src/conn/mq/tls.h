// TLS for the broker connections and the platform link: the settings record, and the few
// calls that turn it into an OpenSSL context for the MQTT library, a verifying rabbitmq-c
// socket, or the PEM texts gRPC wants. Builds without a TLS library compile all of it; every call
// then fails with kTLSUnavailable when TLS is asked for.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "utils/error.h"

struct amqp_connection_state_t_;
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace mq {

inline constexpr const char* kTLSUnavailable = "TLS is not available in this build";

struct TLSConfig {
  bool Enable = false;
  std::string CAFile;    // PEM; empty: the system's trusted authorities
  std::string CertFile;  // PEM client certificate (chain), for brokers that require one
  std::string KeyFile;   // PEM private key of CertFile
  std::string KeyPassword;
  bool InsecureSkipVerify = false;  // accept any server certificate and name (testing only)

  bool On() const { return Enable || !CAFile.empty(); }
};

// True when this build can speak TLS.
bool TLSAvailable();

// Checks that TLS can be used with these settings (the library is there, a certificate comes
// with its key); nullopt when TLS is off.
utils::Status CheckTLS(const TLSConfig& tls);

// The client context of an MQTT connection to host when TLS is on (null when off): the
// configured or the system's authorities, the server's certificate and host name (or address)
// verified unless InsecureSkipVerify, and the client certificate with its key, decrypted here
// in memory. The caller explains a failed handshake (see TLSHandshakeFailure).
utils::Result<std::shared_ptr<ssl_ctx_st>> MQTTTLSContext(const TLSConfig& tls,
                                                          const std::string& host);

// Opens the connection's socket to host:port: plain TCP when TLS is off, else TLS with the
// server's certificate and host name verified (unless InsecureSkipVerify) and the client
// certificate presented. A refused certificate is an error naming the reason.
utils::Status OpenAMQPSocket(const TLSConfig& tls, amqp_connection_state_t_* conn,
                             const std::string& host, int port, std::chrono::seconds timeout);

// The PEM texts for gRPC's channel credentials: the trusted authorities (empty: the system's),
// the client certificate chain, and its private key decrypted with KeyPassword.
struct TLSPem {
  std::string roots;
  std::string certChain;
  std::string privateKey;
};
utils::Result<TLSPem> ReadTLSPem(const TLSConfig& tls);

// Makes one TLS handshake with host:port under the same settings and says why it fails, e.g.
// "certificate verify failed: unable to get local issuer certificate"; empty when it succeeds
// or the server cannot be reached. Used to explain a library's generic handshake error.
std::string ExplainTLSFailure(const TLSConfig& tls, const std::string& host, int port,
                              std::chrono::milliseconds timeout);

// The same, as the error text "TLS handshake with host:port failed: <reason>"; empty when the
// handshake succeeds or the server cannot be reached. For callers whose library reported a
// failed connection without the reason.
std::string TLSHandshakeFailure(const TLSConfig& tls, const std::string& host, int port,
                                std::chrono::milliseconds timeout);

}  // namespace mq
