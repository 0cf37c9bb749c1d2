#include "brokers.h"

#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logger/logger.h"

namespace testing_mq {
namespace {

std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

void CheckReply(amqp_rpc_reply_t r, const char* what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    throw std::runtime_error(std::string("amqp subscriber: ") + what + " failed");
  }
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int BrokerPort(const char* envName) {
  const char* v = std::getenv(envName);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << envName
                  << " is not set: run scripts/test, or source scripts/lib/brokers.sh, call "
                     "brokers_start DIR and brokers_wait, and export the ports";
    return 0;
  }
  return std::atoi(v);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

MqttSubscriber::MqttSubscriber(int port, const std::string& filter)
    : cli_("tcp://127.0.0.1:" + std::to_string(port), "") {
  cli_.start_consuming();
  mqtt::connect_options co;
  co.set_mqtt_version(MQTTVERSION_3_1_1);
  co.set_clean_session(true);
  cli_.connect(co)->wait();
  cli_.subscribe(filter, 1)->wait();
}

MqttSubscriber::~MqttSubscriber() {
  try {
    cli_.disconnect()->wait();
  } catch (...) {
  }
}

std::optional<Received> MqttSubscriber::Next(std::chrono::milliseconds timeout) {
  mqtt::const_message_ptr m;
  if (!cli_.try_consume_message_for(&m, timeout) || !m) return std::nullopt;
  Received r;
  r.topic = m->get_topic();
  r.payload = m->get_payload_str();
  r.qos = m->get_qos();
  return r;
}

void MqttSubscriber::Publish(const std::string& topic, const std::string& payload) {
  cli_.publish(topic, payload.data(), payload.size(), 1, false)->wait();
}

AmqpSubscriber::AmqpSubscriber(int port, const std::string& bindingKey) {
  conn_ = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
  if (amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn_);
    throw std::runtime_error("amqp subscriber: cannot connect");
  }
  CheckReply(amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"),
             "login");
  amqp_channel_open(conn_, 1);
  CheckReply(amqp_get_rpc_reply(conn_), "channel");
  auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  CheckReply(amqp_get_rpc_reply(conn_), "queue");
  amqp_bytes_t queue = amqp_bytes_malloc_dup(q->queue);
  amqp_queue_bind(conn_, 1, queue, amqp_cstring_bytes("amq.topic"),
                  amqp_cstring_bytes(bindingKey.c_str()), amqp_empty_table);
  CheckReply(amqp_get_rpc_reply(conn_), "bind");
  amqp_basic_consume(conn_, 1, queue, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  amqp_bytes_free(queue);
  CheckReply(amqp_get_rpc_reply(conn_), "consume");
}

AmqpSubscriber::~AmqpSubscriber() {
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

std::optional<Received> AmqpSubscriber::Next(std::chrono::milliseconds timeout) {
  amqp_maybe_release_buffers(conn_);
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  amqp_envelope_t env;
  amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &tv, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
  Received out;
  out.topic = Text(env.routing_key);
  out.payload = Text(env.message.body);
  const amqp_basic_properties_t& p = env.message.properties;
  if ((p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) != 0) out.contentType = Text(p.content_type);
  if ((p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) != 0) out.deliveryMode = p.delivery_mode;
  amqp_destroy_envelope(&env);
  return out;
}

PrivateMosquitto::PrivateMosquitto(const std::string& user, const std::string& password) {
  char tmpl[] = "/tmp/od-mosquitto.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  port_ = FreePort();
  std::ofstream conf(dir_ / "mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n";
  if (user.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    auto pw = dir_ / "passwd";
    std::string cmd = "mosquitto_passwd -c -b '" + pw.string() + "' '" + user + "' '" + password +
                      "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
    std::filesystem::permissions(pw, std::filesystem::perms(0644));
    conf << "allow_anonymous false\npassword_file " << pw.string() << "\n";
  }
  conf.close();
  pid_ = ::fork();
  if (pid_ == 0) {
    std::string log = (dir_ / "mosquitto.log").string();
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    std::string path = (dir_ / "mosquitto.conf").string();
    ::execlp("mosquitto", "mosquitto", "-c", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Mosquitto listens within milliseconds; give it a few seconds on a busy machine.
  for (int i = 0; i < 500 && !PortOpen(port_); ++i) std::this_thread::sleep_for(10ms);
  if (!PortOpen(port_)) throw std::runtime_error("private mosquitto did not start");
}

PrivateMosquitto::~PrivateMosquitto() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Events::Add(std::string e) {
  {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

bool Events::WaitCount(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return events_.size() >= n; });
}

std::vector<std::string> Events::All() {
  std::lock_guard lk(mu_);
  return events_;
}

std::filesystem::path LogToTempFile() {
  char tmpl[] = "/tmp/od-mq-log.XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  logger::Config cfg;
  cfg.Level = logger::DebugLevel;
  cfg.Output = "file";
  cfg.OutputFile = (dir / "driver.log").string();
  logger::InitLogger(cfg);
  return cfg.OutputFile;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_mq
