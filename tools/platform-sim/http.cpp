#include "http.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "driver/driver.pb.h"

namespace platformsim {

namespace {

using Json = nlohmann::json;

// The index is the number stored in HealthSetting::status, so the order matters: "NOT_SERVING" is
// 2. The length 4 is repeated in HealthJson and in the POST /health route and has to change with
// the array.
constexpr const char* kHealthNames[] = {"UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN"};
// Also looked up by position: "Run" gives error code 2. The route that parses errors passes the
// length 7 by hand.
constexpr const char* kErrorCodeNames[] = {"Schema",   "Start", "Run",   "Write",
                                           "BatchRun", "Debug", "Health"};

void Reply(platform::HttpResponse& res, int status, const Json& body) {
  res.status = status;
  res.contentType = "application/json";
  res.body = body.dump(2) + "\n";
}

void Fail(platform::HttpResponse& res, int status, const std::string& text) {
  Reply(res, status, Json{{"error", text}});
}

// A JSON body, or an empty object when the body is empty.
std::optional<Json> BodyJson(const platform::HttpRequest& req, platform::HttpResponse& res) {
  if (req.body.empty()) return Json::object();
  try {
    auto j = Json::parse(req.body);
    if (!j.is_object()) {
      Fail(res, 400, "the body must be a JSON object");
      return std::nullopt;
    }
    return j;
  } catch (const Json::exception& e) {
    Fail(res, 400, std::string("the body is not JSON: ") + e.what());
    return std::nullopt;
  }
}

// Missing and null both give an empty text, and a value that is no string gives its encoding, so
// {"id": 7} and {"id": "7"} both yield 7.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A text is sent as it is; any other JSON value as its encoding.
std::string Raw(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// ?timeout=SECONDS, else 30 s.
std::chrono::milliseconds TimeoutOf(const platform::HttpRequest& req) {
  double seconds = 30;
  for (std::size_t at = 0; at <= req.query.size();) {
    auto end = req.query.find('&', at);
    if (end == std::string::npos) end = req.query.size();
    const std::string pair = req.query.substr(at, end - at);
    if (pair.starts_with("timeout=")) {
      try {
        seconds = std::stod(pair.substr(8));
      } catch (const std::exception&) {
      }
    }
    at = end + 1;
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Turns a name or a number into the enum's number; nullopt means an unknown name or another JSON
// type. Names must match exactly, including case.
std::optional<int> EnumNumber(const Json& j, const char* const* names, int count) {
  // An integer passes through without being compared with count, which lets a test send values
  // that have no name. Code that later indexes a name table with the result must check the range
  // itself.
  if (j.is_number_integer()) return j.get<int>();
  if (!j.is_string()) return std::nullopt;
  const auto s = j.get<std::string>();
  for (int i = 0; i < count; ++i) {
    if (s == names[i]) return i;
  }
  return std::nullopt;
}

Json MetadataJson(const Metadata& md) {
  Json raw = Json::object(), decoded = Json::object();
  for (const auto& [k, v] : md) {
    raw[k] = v;
    // Values that do not decode as hex appear under "raw" alone, so a key missing from "decoded"
    // means its value was not hex.
    if (auto text = HexDecode(v)) decoded[k] = *text;
  }
  return Json{{"raw", raw}, {"decoded", decoded}};
}

// Shared by both /health routes, so the answer to a POST has the same shape as a later GET. Error
// codes are written as numbers, even when they were posted as names.
Json HealthJson(const HealthSetting& h) {
  Json errors = Json::array();
  for (const auto& [code, message] : h.errors)
    errors.push_back({{"code", code}, {"message", message}});
  // The fail flag outranks the status number. The range check guards the array index: 2 prints
  // NOT_SERVING, while 7 has no name and prints as the text 7.
  std::string status = h.fail                            ? "ERROR"
                       : (h.status >= 0 && h.status < 4) ? kHealthNames[h.status]
                                                         : std::to_string(h.status);
  return Json{{"status", status}, {"errors", errors}};
}

}  // namespace

std::string HttpFront::Help() {
  // A raw string, so line breaks and spaces are printed as typed. A closing parenthesis directly
  // followed by a double quote would end it early. Routes and defaults are repeated here by hand
  // and need updating along with the code.
  return R"(platform-sim: a stand-in for the platform's driver-management service.

It serves the driver-management gRPC protocol (health check, the seven command streams,
the three unary reports) and a small HTTP interface on loopback for people and tests.

Flags:
  --grpc HOST:PORT   gRPC address (default 127.0.0.1:9224; port 0 picks a free port)
  --http HOST:PORT   HTTP address on loopback (default 127.0.0.1:9225; port 0 picks a
                     free port)
  --start FILE       start configuration sent whenever the driver opens its start stream
  --health STATUS    initial health answer (default SERVING)
  --tls-cert FILE    serve gRPC over TLS with this PEM certificate (default: plain text)
  --tls-key FILE     PEM private key of --tls-cert
  --tls-client-ca FILE
                     ask for client certificates signed by these PEM authorities
  --tls-require-client-cert
                     refuse clients without one (with --tls-client-ca)
  --help             this text

HTTP interface (JSON in, JSON out). Requests on a stream go to the newest open stream of
their kind and wait for the driver's answer, the GrpcResult JSON, which is returned as is
(header X-Request-Id: the correlation id). Add ?timeout=SECONDS (default 30).
503: no stream of that kind is open; 504: no answer in time.

  POST /schema                  schema request
  POST /start                   start request; body: the start configuration
                                (empty body: the --start file)
  POST /run                     {"tableId","id","serialNo","command"}; a "command" text is
                                sent as it is, any other JSON value as its encoding
  POST /writeTag                same fields as /run
  POST /batchRun                {"tableId","ids":[...],"serialNo","command"}
  POST /debug                   body: the debug payload, sent as it is
  POST /httpProxy               {"type","headers":{"Name":["v"]},"data"}; "headers" and
                                "data" as texts are sent as they are
  POST /health                  {"status":"SERVING"|"NOT_SERVING"|"SERVICE_UNKNOWN"|"UNKNOWN"
                                |"ERROR","errors":[{"code":"Run","message":"..."}]}
                                ERROR answers health checks with a gRPC error
  GET  /health                  the current health answer and the health calls received
  POST /reports/reply           {"status":true,"code":200,"info":"","detail":"","result":{}}
                                the answer to the unary reports
  GET  /reports                 the reports received (Event, CommandLog, UpdateTableData)
  GET  /metadata                identity metadata of every stream open (raw and decoded)
  GET  /results                 every result received on the streams
  GET  /status                  gRPC port and the streams open now
)";
}

// Calls wait for the driver's answer (30 s by default), so there are more workers than the
// listener's default; a request itself must still come whole within its time.
HttpFront::HttpFront(Sim& sim)
    : sim_(sim),
      server_(platform::HttpListener::Limits{64, std::chrono::seconds(10), std::chrono::seconds(10),
                                             16}) {
  routes();
}

// The handlers capture this and the thread uses server_, so the loop must have ended before the
// members go. Destroying a thread that is still joinable would also terminate the process.
HttpFront::~HttpFront() { Stop(); }

utils::Result<int> HttpFront::Start(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return utils::Error("address must be HOST:PORT: " + address);
  std::string host = address.substr(0, colon);
  // No authentication here: keep the interface off the network.
  if (host != "localhost" && host != "::1" && host != "[::1]" && host.rfind("127.", 0) != 0) {
    return utils::Error("the HTTP interface listens on loopback only, not on " + host);
  }
  if (host == "[::1]") host = "::1";
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    return utils::Error("bad port in " + address);
  }
  auto bound = server_.Bind(host, port);
  if (!bound) return utils::Error("cannot listen on " + address + ": " + bound.error().Text());
  if (auto err = server_.Serve(nullptr)) return utils::Error("cannot serve: " + err->Text());
  return *bound;
}

void HttpFront::Stop() { server_.Stop(); }

void HttpFront::routes() {
  // Every route answers a failure as JSON, like the others.
  struct Routes {
    platform::HttpListener& l;
    void add(const char* method, const std::string& path, platform::HttpHandler h) {
      l.Handle(method, path, [h = std::move(h)](const auto& req, auto& res) {
        try {
          h(req, res);
        } catch (const std::exception& e) {
          Fail(res, 500, e.what());
        }
      });
    }
    void Get(const std::string& path, platform::HttpHandler h) { add("GET", path, std::move(h)); }
    void Post(const std::string& path, platform::HttpHandler h) { add("POST", path, std::move(h)); }
  } s{server_};

  s.Get("/", [](const platform::HttpRequest&, platform::HttpResponse& res) { res.body = Help(); });

  // Posts a request and answers with the driver's GrpcResult.
  auto call = [this](StreamKind kind, google::protobuf::Message& msg,
                     const platform::HttpRequest& req, platform::HttpResponse& res) {
    auto id = sim_.Post(kind, msg);
    if (!id) return Fail(res, 503, id.error().Text());
    auto result = sim_.Await(kind, *id, TimeoutOf(req));
    if (!result) return Fail(res, 504, result.error().Text());
    res.headers.emplace_back("X-Request-Id", *id);
    res.contentType = "application/json";
    res.body = result->message;
  };

  s.Post("/schema", [call](const platform::HttpRequest& req, platform::HttpResponse& res) {
    driver::SchemaRequest msg;
    call(StreamKind::Schema, msg, req, res);
  });
  s.Post("/start", [this, call](const platform::HttpRequest& req, platform::HttpResponse& res) {
    driver::StartRequest msg;
    if (!req.body.empty()) {
      msg.set_config(req.body);
    } else if (auto file = sim_.StartConfig()) {
      msg.set_config(*file);
    } else {
      return Fail(res, 400, "no body and no readable --start file");
    }
    call(StreamKind::Start, msg, req, res);
  });
  for (auto kind : {StreamKind::Run, StreamKind::WriteTag}) {
    s.Post(std::string("/") + KindName(kind),
           [call, kind](const platform::HttpRequest& req, platform::HttpResponse& res) {
             auto body = BodyJson(req, res);
             if (!body) return;
             driver::RunRequest msg;
             msg.set_tableid(Str(*body, "tableId"));
             msg.set_id(Str(*body, "id"));
             msg.set_serialno(Str(*body, "serialNo"));
             msg.set_command(Raw(*body, "command"));
             call(kind, msg, req, res);
           });
  }
  s.Post("/batchRun", [call](const platform::HttpRequest& req, platform::HttpResponse& res) {
    auto body = BodyJson(req, res);
    if (!body) return;
    driver::BatchRunRequest msg;
    msg.set_tableid(Str(*body, "tableId"));
    const char* key = body->contains("ids") ? "ids" : "id";
    if (auto it = body->find(key); it != body->end() && it->is_array()) {
      for (const auto& id : *it) msg.add_id(id.is_string() ? id.get<std::string>() : id.dump());
    }
    msg.set_serialno(Str(*body, "serialNo"));
    msg.set_command(Raw(*body, "command"));
    call(StreamKind::BatchRun, msg, req, res);
  });
  s.Post("/debug", [call](const platform::HttpRequest& req, platform::HttpResponse& res) {
    driver::Debug msg;
    msg.set_data(req.body);
    call(StreamKind::Debug, msg, req, res);
  });
  s.Post("/httpProxy", [call](const platform::HttpRequest& req, platform::HttpResponse& res) {
    auto body = BodyJson(req, res);
    if (!body) return;
    driver::HttpProxyRequest msg;
    msg.set_type(Str(*body, "type"));
    msg.set_headers(Raw(*body, "headers"));
    msg.set_data(Raw(*body, "data"));
    call(StreamKind::HttpProxy, msg, req, res);
  });

  s.Post("/health", [this](const platform::HttpRequest& req, platform::HttpResponse& res) {
    auto body = BodyJson(req, res);
    if (!body) return;
    HealthSetting h;
    if (auto it = body->find("status"); it != body->end()) {
      if (it->is_string() && it->get<std::string>() == "ERROR") {
        h.fail = true;
      } else if (auto n = EnumNumber(*it, kHealthNames, 4)) {
        h.status = *n;
      } else {
        return Fail(res, 400, "unknown status: " + it->dump());
      }
    }
    if (auto it = body->find("errors"); it != body->end() && it->is_array()) {
      for (const auto& e : *it) {
        auto code = e.is_object() && e.contains("code") ? EnumNumber(e["code"], kErrorCodeNames, 7)
                                                        : std::optional<int>(0);
        if (!code) return Fail(res, 400, "unknown error code: " + e.dump());
        h.errors.emplace_back(*code, e.is_object() ? Str(e, "message") : std::string());
      }
    }
    sim_.SetHealth(h);
    Reply(res, 200, HealthJson(h));
  });
  s.Get("/health", [this](const platform::HttpRequest&, platform::HttpResponse& res) {
    Json calls = Json::array();
    for (const auto& c : sim_.HealthCalls()) {
      calls.push_back({{"seq", c.seq}, {"peer", c.peer}, {"service", c.service}});
    }
    auto body = HealthJson(sim_.Health());
    body["calls"] = calls;
    Reply(res, 200, body);
  });

  s.Post("/reports/reply", [this](const platform::HttpRequest& req, platform::HttpResponse& res) {
    auto body = BodyJson(req, res);
    if (!body) return;
    ReportReply r;
    r.status = body->value("status", true);
    r.code = body->value("code", 200);
    r.info = Str(*body, "info");
    r.detail = Str(*body, "detail");
    r.result = body->contains("result") ? Raw(*body, "result") : "{}";
    sim_.SetReportReply(r);
    Reply(res, 200,
          Json{{"status", r.status},
               {"code", r.code},
               {"info", r.info},
               {"detail", r.detail},
               {"result", r.result}});
  });
  s.Get("/reports", [this](const platform::HttpRequest&, platform::HttpResponse& res) {
    Json out = Json::array();
    for (const auto& r : sim_.Reports()) {
      Json item{{"seq", r.seq}, {"method", r.method}, {"project", r.project}, {"data", r.data}};
      auto parsed = Json::parse(r.data, nullptr, false);
      if (!parsed.is_discarded()) item["json"] = parsed;
      out.push_back(item);
    }
    Reply(res, 200, out);
  });
  s.Get("/metadata", [this](const platform::HttpRequest&, platform::HttpResponse& res) {
    Json out = Json::array();
    for (const auto& o : sim_.Opens()) {
      out.push_back({{"seq", o.seq},
                     {"stream", KindName(o.kind)},
                     {"peer", o.peer},
                     {"metadata", MetadataJson(o.metadata)}});
    }
    Reply(res, 200, out);
  });
  s.Get("/results", [this](const platform::HttpRequest&, platform::HttpResponse& res) {
    Json out = Json::array();
    for (const auto& r : sim_.Results()) {
      out.push_back({{"seq", r.seq},
                     {"stream", KindName(r.kind)},
                     {"request", r.request},
                     {"message", r.message}});
    }
    Reply(res, 200, out);
  });
  s.Get("/status", [this](const platform::HttpRequest&, platform::HttpResponse& res) {
    Json open = Json::object();
    for (int i = 0; i < kStreamKinds; ++i) {
      auto kind = static_cast<StreamKind>(i);
      open[KindName(kind)] = sim_.OpenCount(kind);
    }
    Reply(res, 200, Json{{"grpcPort", sim_.Port()}, {"serving", sim_.Running()}, {"open", open}});
  });
}

}  // namespace platformsim
