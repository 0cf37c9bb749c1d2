// Broker settings (the `mq` section of the configuration): plain records, and the defaults
// the clients apply to a field left at zero, which the configuration's key table also uses.
#pragma once

#include <cstdint>
#include <string>

#include "conn/mq/tls.h"

namespace mq {

inline constexpr std::uint32_t kDefaultKeepAlive = 60;       // seconds
inline constexpr std::uint32_t kDefaultConnectTimeout = 20;  // seconds
inline constexpr std::uint32_t kDefaultProtocolVersion = 4;  // MQTT 3.1.1
inline constexpr std::int32_t kDefaultBufferSize = 10000;    // messages
inline constexpr std::uint32_t kDefaultStoreMaxMB = 1024;
// How long a sent message may wait for the broker's confirmation before it is committed to the
// disk store: the crash window.
inline constexpr std::uint32_t kDefaultStoreCommitAfterMs = 500;
inline constexpr std::uint32_t kMaxStoreCommitAfterMs = 10000;
// Longest wait between two connection attempts: after an outage the first delivery comes at
// most this long after the broker is back.
inline constexpr std::uint32_t kDefaultReconnectMaxSeconds = 30;

struct MQTTConfig {
  std::string Host;
  std::int32_t Port = 0;
  std::string Username;
  std::string Password;
  std::uint32_t KeepAlive = 0;        // seconds; 0: kDefaultKeepAlive
  std::uint32_t ConnectTimeout = 0;   // seconds; 0: kDefaultConnectTimeout
  std::uint32_t ProtocolVersion = 0;  // 4 is MQTT 3.1.1; 0: kDefaultProtocolVersion
  std::int32_t BufferSize = 0;  // messages held in memory by the outbox; 0: kDefaultBufferSize
  std::int32_t Qos = 0;         // 1: kept until the broker's PUBACK; 0: until written
  TLSConfig TLS;

  // "tcp://host:port", or "ssl://host:port" with TLS.
  std::string URL() const {
    return (TLS.On() ? "ssl://" : "tcp://") + Host + ":" + std::to_string(Port);
  }
};

struct RabbitMQConfig {
  std::string Host;
  std::int32_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;  // used when the publishing context names none
  std::string Queue;
  bool Persistent = false;  // delivery mode 2: the broker writes queued messages to disk
  TLSConfig TLS;

  // "amqp://user:password@host:port/vhost". Carries the password: never log it, use
  // MaskedURL() for anything shown.
  std::string URL() const { return address(Password); }
  // The address with the password replaced by "******" (empty stays empty).
  std::string MaskedURL() const { return address(Password.empty() ? "" : "******"); }

 private:
  std::string address(const std::string& password) const {
    return (TLS.On() ? "amqps://" : "amqp://") + Username + ":" + password + "@" + Host + ":" +
           std::to_string(Port) + "/" + VHost;
  }
};

// The outbox in front of either client.
struct StoreConfig {
  std::string Path;                 // folder of the disk store; empty: memory only
  std::uint32_t MaxMB = 0;          // bound of everything held; 0: kDefaultStoreMaxMB
  std::string WhenFull;             // "dropOldest" (also when empty) or "dropNewest"
  std::uint32_t CommitAfterMs = 0;  // 0: kDefaultStoreCommitAfterMs
};

struct Config {
  std::string Type;  // "mqtt" or "rabbit", any letter case
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  StoreConfig Store;
  // A broker that cannot be reached at start ends the start (exit 1) instead of being tried
  // again in the background while the outbox keeps the values.
  bool RequireAtStart = false;
  std::uint32_t ReconnectMaxSeconds = 0;  // 0: kDefaultReconnectMaxSeconds
};

}  // namespace mq
