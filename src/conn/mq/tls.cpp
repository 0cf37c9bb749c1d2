#include "conn/mq/tls.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>

#include <fstream>
#include <memory>

#include "logger/logger.h"
#include "platform/socket.h"
#include "utils/clock.h"

#ifdef OD_HAVE_TLS
#include <amqp_ssl_socket.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <thread>
#endif

namespace mq {

namespace {

// Used both for messages and as the connect address of the probe. Host "::1" with port 8883 gives
// "[::1]:8883"; without brackets the port could not be told from the address.
std::string Endpoint(const std::string& host, int port) {
  // An IPv6 literal needs brackets before the port.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

utils::Status Readable(const char* what, const std::string& path) {
  // An empty path means the setting is not used, which is no error.
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Error(fmt::format("TLS {} {}: cannot be read", what, path));
  return {};
}

#ifdef OD_HAVE_TLS

// The free function is a template argument, so the deleter holds no state and the unique_ptr stays
// as small as a raw pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

// The reason of the newest OpenSSL error ("certificate verify failed"); clears the queue.
std::string LastOpenSSLError() {
  // The queue belongs to the calling thread and hands out its oldest entry first, so the last one
  // drained is the newest. Call this on the thread where the OpenSSL call failed, before other
  // OpenSSL calls add entries.
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown TLS error";
  if (const char* r = ERR_reason_error_string(last)) return r;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Hands OpenSSL the configured password, and nothing when none is configured: OpenSSL would
// otherwise ask on the terminal.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (password == nullptr || password->empty() || size <= 0) return 0;
  // OpenSSL learns the length from the returned count, so no terminating zero is written; the copy
  // never exceeds the buffer it offered.
  const int n = std::min(size, static_cast<int>(password->size()));
  std::memcpy(buf, password->data(), static_cast<std::size_t>(n));
  return n;
}

utils::Result<KeyPtr> ReadKey(const TLSConfig& tls) {
  BioPtr in(BIO_new_file(tls.KeyFile.c_str(), "r"));
  if (!in) return utils::Error(fmt::format("TLS key file {}: cannot be read", tls.KeyFile));
  // A local copy, because the callback's argument is a non-const pointer while the settings are
  // const. It outlives the read that uses it.
  std::string password = tls.KeyPassword;
  KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, PasswordCallback, &password));
  if (!key) {
    const std::string reason = LastOpenSSLError();
    return utils::Error(fmt::format("TLS key file {}: {}{}", tls.KeyFile, reason,
                                    tls.KeyPassword.empty()
                                        ? " (encrypted key without keyPassword?)"
                                        : " (wrong keyPassword?)"));
  }
  return key;
}

bool IsIPAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (ip == nullptr) {
    // A host name is an ordinary outcome here, so the parse error is dropped; left in the queue,
    // it could be taken for the cause of a later failure.
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// A context that verifies like the connections do: the configured or the system's authorities,
// and the client certificate when one is configured.
utils::Result<CtxPtr> ProbeContext(const TLSConfig& tls) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return utils::Error(LastOpenSSLError());
  // With SSL_VERIFY_NONE a client completes the handshake whatever certificate the server shows,
  // so under InsecureSkipVerify the probe does not fail on one either.
  SSL_CTX_set_verify(ctx.get(), tls.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     nullptr);
  const int loaded = tls.CAFile.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx.get())
                         : SSL_CTX_load_verify_locations(ctx.get(), tls.CAFile.c_str(), nullptr);
  if (loaded != 1) {
    return utils::Error(fmt::format("TLS CA file {}: {}", tls.CAFile, LastOpenSSLError()));
  }
  if (!tls.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.CertFile.c_str()) != 1) {
      return utils::Error(
          fmt::format("TLS certificate file {}: {}", tls.CertFile, LastOpenSSLError()));
    }
    TLSConfig keyed = tls;
    // One PEM file may hold both certificate and key: with certFile "client.pem" and no keyFile,
    // the key is read from "client.pem" too.
    if (keyed.KeyFile.empty()) keyed.KeyFile = tls.CertFile;
    auto key = ReadKey(keyed);
    if (!key) return key.error();
    if (SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1) {
      return utils::Error(fmt::format("TLS key file {}: {}", keyed.KeyFile, LastOpenSSLError()));
    }
  }
  return ctx;
}

// `error`: SSL_get_error of the failed call.
std::string HandshakeFailure(SSL* ssl, int error) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
  }
  // Nothing in OpenSSL's queue: the server ended the connection instead of answering, as a
  // server that does not speak TLS on the port does ("unknown TLS error" said nothing).
  if ((error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) && ERR_peek_error() == 0) {
    return "the server closed the connection during the handshake (is TLS on at that port?)";
  }
  std::string why = LastOpenSSLError();
  if (why == "wrong version number") {
    return "wrong version number: the server answered something else than TLS (is TLS on at "
           "that port?)";
  }
  return why;
}

// Called when the broker asks for a client certificate and none is configured. With TLS 1.3
// its refusal comes after the handshake, as a bare SSL error at login: say why beforehand.
int NoClientCertificate(SSL* /*ssl*/, X509** /*cert*/, EVP_PKEY** /*key*/) {
  logger::Warnf(
      "the AMQP broker asks for a client certificate and mq.rabbit.tls.certFile is not "
      "set: a broker that requires one refuses the connection");
  // Zero tells OpenSSL to go on without a certificate; the handshake is not aborted, so a broker
  // that merely offers client authentication still accepts the connection.
  return 0;
}

// Records, on the probe's SSL, that the server asked for a client certificate none is set for.
int NoteCertificateAsked(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
  if (auto* asked = static_cast<bool*>(SSL_get_app_data(ssl))) *asked = true;
  return 0;
}

constexpr const char* kCertificateAsked =
    "certificate required: the server asks for a client certificate and none is configured "
    "(tls.certFile)";

// Picks the rabbitmq-c results for which a second handshake can reveal more. Other results, such
// as a refused connection or a timeout, keep the library's own text.
bool IsTLSStatus(int status) {
  switch (status) {
    case AMQP_STATUS_SSL_ERROR:
    case AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED:
    case AMQP_STATUS_SSL_PEER_VERIFY_FAILED:
    case AMQP_STATUS_SSL_CONNECTION_FAILED:
      return true;
    default:
      return false;
  }
}

#endif  // OD_HAVE_TLS

}  // namespace

bool TLSAvailable() {
#ifdef OD_HAVE_TLS
  return true;
#else
  return false;
#endif
}

utils::Status CheckTLS(const TLSConfig& tls) {
  // A status holds a value only on failure, so the empty one returned here means success.
  if (!tls.On()) return {};
  if (!TLSAvailable()) return utils::Error(kTLSUnavailable);
  // A key proves ownership of a certificate and is useless alone, so this is refused as a
  // configuration mistake instead of being ignored.
  if (!tls.KeyFile.empty() && tls.CertFile.empty()) {
    return utils::Error("TLS keyFile is set without certFile");
  }
  if (auto err = Readable("CA file", tls.CAFile)) return err;
  if (auto err = Readable("certificate file", tls.CertFile)) return err;
  if (auto err = Readable("key file", tls.KeyFile)) return err;
#ifdef OD_HAVE_TLS
  // A key that cannot be opened is found now, not in a handshake deep inside a library.
  if (!tls.CertFile.empty()) {
    // The key is parsed and thrown away; only whether it opens with the configured password
    // matters here. The copy of the settings exists to fill in the fallback path.
    TLSConfig keyed = tls;
    if (keyed.KeyFile.empty()) keyed.KeyFile = tls.CertFile;
    if (auto key = ReadKey(keyed); !key) return key.error();
  }
#endif
  return {};
}

utils::Result<std::shared_ptr<ssl_ctx_st>> MQTTTLSContext(const TLSConfig& tls,
                                                          const std::string& host) {
  if (!tls.On()) return std::shared_ptr<ssl_ctx_st>();
  if (auto err = CheckTLS(tls)) return *err;
#ifndef OD_HAVE_TLS
  (void)host;
  return utils::Error(kTLSUnavailable);
#else
  auto ctx = ProbeContext(tls);
  if (!ctx) return ctx.error();
  if (!tls.InsecureSkipVerify) {
    // Checked by OpenSSL while it verifies the chain, for every connection made from it.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->get());
    const int set = IsIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (set != 1) return utils::Error(fmt::format("TLS: cannot check the host name {}", host));
  }
  return std::shared_ptr<ssl_ctx_st>(ctx->release(), SSL_CTX_free);
#endif
}

utils::Status OpenAMQPSocket(const TLSConfig& tls, amqp_connection_state_t_* conn,
                             const std::string& host, int port, std::chrono::seconds timeout) {
  if (!tls.On()) {
    // The connection owns the new socket object, so the error returns below have nothing to free.
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    if (sock == nullptr) return utils::Error("cannot create a socket");
    // Our own connect, so that a failure is told in the system's words, not the library's
    // "a socket error occurred".
    auto fd = platform::ConnectTcp(host, port, timeout);
    if (!fd) return fd.error();
    amqp_tcp_socket_set_sockfd(sock, static_cast<int>(*fd));
    return {};
  }
  if (auto err = CheckTLS(tls)) return err;
#ifndef OD_HAVE_TLS
  return utils::Error(kTLSUnavailable);
#else
  timeval tv{};
  // The type of tv_sec differs between platforms, hence the cast to whatever it is here.
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(timeout.count());
  amqp_socket_t* sock = amqp_ssl_socket_new(conn);
  if (sock == nullptr) return utils::Error("cannot create a TLS socket");
  if (!tls.CAFile.empty()) {
    if (amqp_ssl_socket_set_cacert(sock, tls.CAFile.c_str()) != AMQP_STATUS_OK) {
      return utils::Error(fmt::format("TLS CA file {}: {}", tls.CAFile, LastOpenSSLError()));
    }
  } else {
    // With no CA file configured, the system's authorities are loaded into the socket's context by
    // hand; with none loaded, verification would reject the broker's certificate.
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return utils::Error("TLS: the system's trusted authorities cannot be loaded");
    }
  }
  if (tls.CertFile.empty()) {
    if (auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock))) {
      SSL_CTX_set_client_cert_cb(ctx, NoClientCertificate);
    }
  } else {
    // Must precede amqp_ssl_socket_set_key, which reads the key file at once and needs the
    // password for an encrypted key.
    if (!tls.KeyPassword.empty()) amqp_ssl_socket_set_key_passwd(sock, tls.KeyPassword.c_str());
    const std::string& keyFile = tls.KeyFile.empty() ? tls.CertFile : tls.KeyFile;
    if (amqp_ssl_socket_set_key(sock, tls.CertFile.c_str(), keyFile.c_str()) != AMQP_STATUS_OK) {
      return utils::Error(fmt::format("TLS certificate {} with key {}: {}", tls.CertFile, keyFile,
                                      LastOpenSSLError()));
    }
  }
  amqp_ssl_socket_set_verify_peer(sock, tls.InsecureSkipVerify ? 0 : 1);
  // rabbitmq-c's own name check knows no IP addresses: OpenSSL checks the name or address
  // while it verifies the chain instead.
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  if (!tls.InsecureSkipVerify) {
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    X509_VERIFY_PARAM* param = ctx == nullptr ? nullptr : SSL_CTX_get0_param(ctx);
    const int set = param == nullptr ? 0
                    : IsIPAddress(host)
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (set != 1) return utils::Error(fmt::format("TLS: cannot check the host name {}", host));
  }
  const int rc = amqp_socket_open_noblock(sock, host.c_str(), port, &tv);
  if (rc == AMQP_STATUS_OK) return {};
  if (!IsTLSStatus(rc)) return utils::Error(amqp_error_string2(rc));
  // Leftovers of the failed attempt must go, or the probe could report them as its own.
  ERR_clear_error();
  std::string reason = ExplainTLSFailure(tls, host, port, std::chrono::seconds(5));
  // The probe returns nothing if its own handshake succeeds or the broker has become unreachable;
  // the library's generic text is then better than none.
  if (reason.empty()) reason = amqp_error_string2(rc);
  return utils::Error(
      fmt::format("TLS handshake with {} failed: {}", Endpoint(host, port), reason));
#endif
}

utils::Result<TLSPem> ReadTLSPem(const TLSConfig& tls) {
  if (auto err = CheckTLS(tls)) return *err;
  TLSPem pem;
  auto slurp = [](const std::string& path, std::string& out) -> utils::Status {
    std::ifstream in(path, std::ios::binary);
    if (!in) return utils::Error(fmt::format("TLS file {}: cannot be read", path));
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return {};
  };
  if (!tls.CAFile.empty()) {
    if (auto err = slurp(tls.CAFile, pem.roots)) return *err;
  }
  // Without a client certificate there is no key to export, so certChain and privateKey stay
  // empty.
  if (tls.CertFile.empty()) return pem;
  if (auto err = slurp(tls.CertFile, pem.certChain)) return *err;
#ifdef OD_HAVE_TLS
  TLSConfig keyed = tls;
  if (keyed.KeyFile.empty()) keyed.KeyFile = tls.CertFile;
  auto key = ReadKey(keyed);
  if (!key) return key.error();
  // gRPC takes the key in the clear, in memory only.
  BioPtr out(BIO_new(BIO_s_mem()));
  // The null cipher makes OpenSSL write the key unencrypted, whatever protected it on disk.
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return utils::Error(fmt::format("TLS key file {}: {}", keyed.KeyFile, LastOpenSSLError()));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is released
  // at return.
  pem.privateKey.assign(data, static_cast<std::size_t>(n));
#endif
  return pem;
}

std::string ExplainTLSFailure(const TLSConfig& tls, const std::string& host, int port,
                              std::chrono::milliseconds timeout) {
#ifndef OD_HAVE_TLS
  (void)tls;
  (void)host;
  (void)port;
  (void)timeout;
  return {};
#else
  if (!tls.On()) return {};
  auto ctx = ProbeContext(tls);
  if (!ctx) return ctx.error().Text();
  if (tls.CertFile.empty()) SSL_CTX_set_client_cert_cb(ctx->get(), NoteCertificateAsked);
  const std::string endpoint = Endpoint(host, port);
  BIO* bio = BIO_new_connect(endpoint.c_str());
  if (bio == nullptr) return {};
  SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl) {
    BIO_free_all(bio);
    return {};
  }
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO now
  // A server that requires a certificate may just end the connection after the handshake
  // ("unexpected eof while reading"): that it asked for one is the reason then.
  bool asked = false;
  if (tls.CertFile.empty()) {
    SSL_set_app_data(ssl.get(), &asked);
  }
  BIO_set_nbio(bio, 1);
  const int seconds =
      std::max(1, static_cast<int>((timeout.count() + 999) / 1000));  // OpenSSL waits in seconds
  if (BIO_do_connect_retry(bio, seconds, 50) <= 0) {
    ERR_clear_error();
    return {};  // not reachable: not a TLS problem
  }
  const bool ip = IsIPAddress(host);
  if (!tls.InsecureSkipVerify) {
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
                       : SSL_set1_host(ssl.get(), host.c_str());
    if (set != 1) return fmt::format("cannot check the host name {}", host);
  }
  if (!ip) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  // Non-blocking, in short naps: OpenSSL's own waits count whole seconds. A handshake with a
  // real peer runs on real time, whatever clock its client was given.
  const auto clock = utils::SteadyClock();
  const auto until = clock->Now() + timeout;
  const auto nap = [&clock](utils::TimePoint limit) {
    if (clock->Now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  };
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      return HandshakeFailure(ssl.get(), e);
    if (!nap(until)) {
      ERR_clear_error();
      return {};
    }
  }
  // With TLS 1.3 a server refuses the client's certificate only after the client finished:
  // listen shortly for that alert. The servers here wait for the client to speak first.
  if (SSL_version(ssl.get()) >= TLS1_3_VERSION) {
    const auto alertWait = std::min(until, clock->Now() + std::chrono::milliseconds(300));
    char byte = 0;
    for (;;) {
      const int r = SSL_read(ssl.get(), &byte, 1);
      if (r > 0) break;
      const int e = SSL_get_error(ssl.get(), r);
      if ((e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) && asked) {
        ERR_clear_error();
        return kCertificateAsked;
      }
      if (e == SSL_ERROR_SSL) return LastOpenSSLError();
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
      if (!nap(alertWait)) break;
    }
  }
  ERR_clear_error();
  return {};
#endif
}

std::string TLSHandshakeFailure(const TLSConfig& tls, const std::string& host, int port,
                                std::chrono::milliseconds timeout) {
  const auto why = ExplainTLSFailure(tls, host, port, timeout);
  if (why.empty()) return {};
  return fmt::format("TLS handshake with {} failed: {}", Endpoint(host, port), why);
}

}  // namespace mq
