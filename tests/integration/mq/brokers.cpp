#include "brokers.h"

#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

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

// The processes started by pid, children before their parents' siblings; read from /proc.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so start after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    all.emplace_back(static_cast<pid_t>(std::stoi(name)), parent);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [pid, parent] : all) {
      if (parent == p) {
        out.push_back(pid);
        todo.push_back(pid);
      }
    }
  }
  return out;
}

// Alive and not a zombie waiting for its parent.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Sends sig to the processes, then waits until none is alive; false on timeout.
bool SignalAndWait(const std::vector<pid_t>& pids, int sig, std::chrono::seconds limit) {
  for (pid_t p : pids) ::kill(p, sig);
  return testing_support::PollUntil([&] { return std::none_of(pids.begin(), pids.end(), Alive); },
                                    limit, 10ms);
}

// Waits until the port accepts connections or the process is gone.
bool WaitListening(int port, testing_support::Process& proc, std::chrono::seconds limit) {
  return testing_support::PollUntil([&] { return PortOpen(port) || !proc.Running(); }, limit) &&
         PortOpen(port);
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

struct MqttTestClient::State {
  std::string filter;
  std::function<void(Received)> onMessage;
  mosquitto* m = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int subscribeMid = -1;
  bool subscribed = false;
  std::set<int> confirmed;
};

MqttTestClient::MqttTestClient(int port, const std::string& filter, Options opts,
                               std::function<void(Received)> onMessage)
    : s_(std::make_unique<State>()) {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
  s_->filter = filter;
  s_->onMessage = std::move(onMessage);
  s_->m = mosquitto_new(opts.clientId.empty() ? nullptr : opts.clientId.c_str(), opts.cleanSession,
                        s_.get());
  if (s_->m == nullptr) throw std::runtime_error("mqtt test client: cannot be made");
  mosquitto_int_option(s_->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_reconnect_delay_set(s_->m, 1, 1, false);
  mosquitto_connect_callback_set(s_->m, [](mosquitto* m, void* p, int rc) {
    auto* s = static_cast<State*>(p);
    if (rc != 0) return;
    int mid = 0;
    if (mosquitto_subscribe(m, &mid, s->filter.c_str(), 1) != MOSQ_ERR_SUCCESS) return;
    std::lock_guard lk(s->mu);
    if (!s->subscribed) s->subscribeMid = mid;
  });
  mosquitto_subscribe_callback_set(s_->m, [](mosquitto*, void* p, int mid, int, const int*) {
    auto* s = static_cast<State*>(p);
    std::lock_guard lk(s->mu);
    if (mid == s->subscribeMid) s->subscribed = true;
    s->cv.notify_all();
  });
  mosquitto_publish_callback_set(s_->m, [](mosquitto*, void* p, int mid) {
    auto* s = static_cast<State*>(p);
    std::lock_guard lk(s->mu);
    s->confirmed.insert(mid);
    s->cv.notify_all();
  });
  mosquitto_message_callback_set(s_->m, [](mosquitto*, void* p, const mosquitto_message* msg) {
    auto* s = static_cast<State*>(p);
    Received r;
    r.topic = msg->topic != nullptr ? msg->topic : "";
    r.payload.assign(static_cast<const char*>(msg->payload),
                     static_cast<std::size_t>(std::max(0, msg->payloadlen)));
    r.qos = msg->qos;
    s->onMessage(std::move(r));
  });
  const int rc = mosquitto_connect(s_->m, "127.0.0.1", port, opts.keepAlive);
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_loop_start(s_->m) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(s_->m);
    throw std::runtime_error(std::string("mqtt test client: cannot connect: ") +
                             mosquitto_strerror(rc));
  }
  std::unique_lock lk(s_->mu);
  if (!s_->cv.wait_for(lk, 10s, [this] { return s_->subscribed; })) {
    lk.unlock();
    mosquitto_disconnect(s_->m);
    mosquitto_loop_stop(s_->m, false);
    mosquitto_destroy(s_->m);
    throw std::runtime_error("mqtt test client: subscription to " + filter + " not confirmed");
  }
}

MqttTestClient::~MqttTestClient() {
  mosquitto_disconnect(s_->m);
  mosquitto_loop_stop(s_->m, false);
  mosquitto_destroy(s_->m);
}

void MqttTestClient::Publish(const std::string& topic, const std::string& payload) {
  int mid = 0;
  // The confirmation may come before the id is known here: both under the lock.
  std::unique_lock lk(s_->mu);
  if (mosquitto_publish(s_->m, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, false) != MOSQ_ERR_SUCCESS ||
      !s_->cv.wait_for(lk, 10s, [&] { return s_->confirmed.count(mid) != 0; })) {
    throw std::runtime_error("mqtt test client: publish to " + topic + " not confirmed");
  }
  s_->confirmed.erase(mid);
}

MqttSubscriber::MqttSubscriber(int port, const std::string& filter, MqttTestClient::Options opts)
    : cli_(port, filter, std::move(opts), [this](Received r) {
        std::lock_guard lk(mu_);
        received_.push_back(std::move(r));
        cv_.notify_all();
      }) {}

std::optional<Received> MqttSubscriber::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [this] { return !received_.empty(); })) return std::nullopt;
  Received r = std::move(received_.front());
  received_.pop_front();
  return r;
}

namespace {

// One round trip on a connection of its own.
void OnChannel(int port, const std::function<void(amqp_connection_state_t)>& run) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    throw std::runtime_error("amqp: cannot connect");
  }
  try {
    CheckReply(amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"),
               "login");
    amqp_channel_open(conn, 1);
    CheckReply(amqp_get_rpc_reply(conn), "channel");
    run(conn);
    CheckReply(amqp_get_rpc_reply(conn), "exchange");
  } catch (...) {
    amqp_destroy_connection(conn);
    throw;
  }
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

}  // namespace

void DeclareExchange(int port, const std::string& name) {
  OnChannel(port, [&](amqp_connection_state_t conn) {
    amqp_table_entry_t alternate{amqp_cstring_bytes("alternate-exchange"), {}};
    alternate.value.kind = AMQP_FIELD_KIND_UTF8;
    alternate.value.value.bytes = amqp_cstring_bytes("amq.topic");
    const amqp_table_t args{1, &alternate};
    amqp_exchange_declare(conn, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes("topic"), 0,
                          0, 0, 0, args);
  });
}

void DeleteExchange(int port, const std::string& name) {
  OnChannel(port, [&](amqp_connection_state_t conn) {
    amqp_exchange_delete(conn, 1, amqp_cstring_bytes(name.c_str()), 0);
  });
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

RabbitMQ::RabbitMQ(std::optional<BrokerTLS> tls) {
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::create_directories(dir_ / "mnesia");
  std::filesystem::create_directories(dir_ / "log");
  std::ofstream(dir_ / "enabled_plugins").close();
  if (tls) {
    tlsPort_ = FreePort();
    std::ofstream conf(dir_ / "rabbitmq.conf");
    conf << "listeners.ssl.local = 127.0.0.1:" << tlsPort_
         << "\nssl_options.cacertfile = " << tls->caFile
         << "\nssl_options.certfile = " << tls->certFile
         << "\nssl_options.keyfile = " << tls->keyFile << "\nssl_options.verify = verify_peer"
         << "\nssl_options.fail_if_no_peer_cert = " << (tls->requireClientCert ? "true" : "false")
         << "\n";
  }
  // The start script drops to the rabbitmq user when run as root.
  if (const passwd* pw = ::getpwnam("rabbitmq"); pw != nullptr && ::geteuid() == 0) {
    for (const auto& p : {dir_.path(), dir_ / "mnesia", dir_ / "log", dir_ / "enabled_plugins",
                          dir_ / "rabbitmq.conf"}) {
      [[maybe_unused]] int rc = ::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
    }
  }
  port_ = FreePort();
  distPort_ = FreePort();
  node_ = "odfaults" + std::to_string(::getpid()) + "_" + std::to_string(port_) + "@localhost";
  Start();
}

RabbitMQ::~RabbitMQ() {
  if (proc_) {
    Thaw();  // a frozen node could not act on the TERM
    auto tree = Descendants(proc_->pid());
    tree.push_back(proc_->pid());
    // A clean stop first; the folder is removed next, so nothing may be left writing to it.
    if (!SignalAndWait(tree, SIGTERM, 30s)) SignalAndWait(tree, SIGKILL, 10s);
    proc_->Wait(10s);
  }
}

void RabbitMQ::Start() {
  const std::string d = dir_.path().string();
  testing_support::ProcessOptions o = testing_support::ProcessOptions::ToFile(d + "/server.log");
  o.env = {"HOME=" + d,
           "RABBITMQ_NODENAME=" + node_,
           "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
           "RABBITMQ_NODE_PORT=" + std::to_string(port_),
           "RABBITMQ_DIST_PORT=" + std::to_string(distPort_),
           "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
           "RABBITMQ_LOG_BASE=" + d + "/log",
           "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
           "ERL_EPMD_ADDRESS=127.0.0.1"};
  if (tlsPort_ != 0) o.env.push_back("RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf");
  proc_ = std::make_unique<testing_support::Process>(std::vector<std::string>{"rabbitmq-server"},
                                                     std::move(o));
  for (int port : {port_, tlsPort_}) {
    if (port != 0 && !WaitListening(port, *proc_, 120s)) {
      throw std::runtime_error("rabbitmq did not start: " + ReadFile(dir_ / "server.log"));
    }
  }
}

void RabbitMQ::Kill() {
  if (!proc_) return;
  // Until the port is closed: a process started while the tree was read is killed next round.
  for (int round = 0; round < 50; ++round) {
    auto tree = Descendants(proc_->pid());
    tree.push_back(proc_->pid());
    SignalAndWait(tree, SIGKILL, 10s);
    if (!PortOpen(port_)) break;
    std::this_thread::sleep_for(100ms);
  }
  proc_.reset();
  if (PortOpen(port_)) throw std::runtime_error("rabbitmq still listens after SIGKILL");
}

void RabbitMQ::Freeze() {
  if (!proc_) return;
  auto tree = Descendants(proc_->pid());
  tree.push_back(proc_->pid());
  for (int pid : tree) ::kill(pid, SIGSTOP);
}

void RabbitMQ::Thaw() {
  if (!proc_) return;
  auto tree = Descendants(proc_->pid());
  tree.push_back(proc_->pid());
  for (int pid : tree) ::kill(pid, SIGCONT);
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

}  // namespace testing_mq
