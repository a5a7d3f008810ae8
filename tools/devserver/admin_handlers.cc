// Admin endpoints for tests and the demo. They change what the service
// answers and read back what it received. Only callers on this machine may
// use them, and state-changing calls must carry a JSON content type, which
// a web page cannot send to another origin without a preflight this server
// never grants.
#include <httplib.h>

#include <charconv>

#include "base/files.h"
#include "base/hash.h"
#include "tools/devserver/server.h"

namespace varnel::tools::devserver {
namespace {

bool IsLoopbackPeer(const std::string& addr) {
  return addr == "::1" || addr == "::ffff:127.0.0.1" || IsLoopbackHost(addr);
}

// Query parameter `key` as a number; `fallback` when absent or malformed.
int64_t IntParam(const httplib::Request& req, const char* key, int64_t fallback) {
  if (!req.has_param(key)) return fallback;
  const std::string v = req.get_param_value(key);
  int64_t out = 0;
  // from_chars must consume the whole value, so "12abc", "" and out-of-range numbers all give the
  // fallback, and so does a leading '+'.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size() ? out : fallback;
}

// The body as a JSON object; an empty body reads as {}.
std::optional<Json> BodyObject(const httplib::Request& req, httplib::Response& res) {
  // An empty body gives {}, which /admin/update takes as clearing the directive.
  if (req.body.empty()) return Json::object();
  std::optional<Json> body = ParseJson(req.body);
  if (!body || !body->is_object()) {
    ReplyError(res, 400, "body must be a json object");
    return std::nullopt;
  }
  return body;
}

// A member that may be a JSON text or any other value; the answer body of an
// injected failure or of readiness.
std::string BodyText(const Json& value) {
  // A string is returned as is, without JSON quotes, so {"body":"oops"} answers oops; an object
  // such as {"a":1} is answered as its JSON text.
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return DumpJson(value);
}

void ReplyResult(httplib::Response& res, const Result<Json>& r) {
  if (!r.ok()) return ReplyError(res, 500, r.error().message());
  ReplyJson(res, 200, *r);
}

}  // namespace

void Server::RouteAdmin() {
  httplib::Server& http = *http_;
  // Runs before any route. Handled ends the request with the reply set here, and Unhandled lets
  // the normal routes run, so these checks guard every /admin/ path at once.
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // rfind at position 0 is a prefix test; other paths pass through untouched.
    if (req.path.rfind("/admin/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    if (!IsLoopbackPeer(req.remote_addr)) {
      ReplyError(res, 403, "admin endpoints are for local callers only");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A missing header reads as "" and is refused; "application/json; charset=utf-8" passes
    // because only the prefix is compared.
    if (req.method != "GET" && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      ReplyError(res, 415, "admin requests must have Content-Type application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.Get("/admin/stats", [this](const httplib::Request&, httplib::Response& res) {
    Result<Json> stats = store_->Stats();
    if (!stats.ok()) return ReplyError(res, 500, stats.error().message());
    (*stats)["controls"] = controls_.Describe();
    ReplyJson(res, 200, *stats);
  });
  http.Get("/admin/events", [this](const httplib::Request& req, httplib::Response& res) {
    // An absent kind reads as "" and an absent or malformed limit as 0; the store decides what
    // those mean.
    ReplyResult(res, store_->Events(req.get_param_value("kind"), IntParam(req, "limit", 0)));
  });
  http.Get("/admin/devices",
           [this](const httplib::Request&, httplib::Response& res) { ReplyResult(res, store_->Devices()); });
  http.Get("/admin/heartbeats", [this](const httplib::Request& req, httplib::Response& res) {
    ReplyResult(res, store_->Heartbeats(IntParam(req, "limit", 20)));
  });

  http.Post("/admin/invites", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Json> body = BodyObject(req, res);
    if (!body) return;
    const std::string code = JsonStringMember(*body, "code");
    if (code.empty()) return ReplyError(res, 400, "code is required");
    // The invite is stored with the server clock's current time.
    if (Error e = store_->AddInvite(code, clock_()); !e.ok()) return ReplyError(res, 500, e.message());
    ReplyJson(res, 200, Json{{"ok", true}});
  });
  http.Post("/admin/revoke", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Json> body = BodyObject(req, res);
    if (!body) return;
    // An absent device_id is passed on as "", and the reply carries the count the store returns.
    Result<int> n = store_->Revoke(JsonStringMember(*body, "device_id"), clock_());
    if (!n.ok()) return ReplyError(res, 500, n.error().message());
    ReplyJson(res, 200, Json{{"revoked", *n}});
  });
  http.Post("/admin/fail", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Json> body = BodyObject(req, res);
    if (!body) return;
    std::optional<Endpoint> endpoint = ParseEndpoint(JsonStringMember(*body, "endpoint"));
    if (!endpoint) return ReplyError(res, 400, "endpoint must be register, batch or heartbeat");
    // The defaults are one failure with status 500; a count of 0 passes the check.
    const int64_t count = JsonInt64Member(*body, "count").value_or(1);
    const int64_t status = JsonInt64Member(*body, "status").value_or(500);
    if (count < 0 || status < 100 || status > 599) return ReplyError(res, 400, "bad count or status");
    const Json* text = JsonMember(*body, "body");
    InjectedFailure failure{static_cast<int>(status),
                            text != nullptr ? BodyText(*text) : DumpJson(Json{{"error", "injected failure"}})};
    controls_.FailNext(*endpoint, static_cast<int>(count), std::move(failure));
    ReplyJson(res, 200, Json{{"pending", controls_.PendingFailures(*endpoint)}});
  });
  http.Post("/admin/update", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Json> body = BodyObject(req, res);
    if (!body) return;
    // An empty object, including an empty request body, removes the directive.
    if (body->empty()) {
      controls_.SetDirective(std::nullopt);
      return ReplyJson(res, 200, Json{{"update", nullptr}});
    }
    Json directive = *body;
    // "artifact" names a file of the artifacts directory: the directive then
    // points at it here and carries its digest, unless given explicitly.
    if (const std::string name = JsonStringMember(directive, "artifact"); !name.empty()) {
      directive.erase("artifact");
      // Names holding a slash or backslash are refused so the file is looked up directly in the
      // artifacts directory. With no directory configured, every name is refused.
      if (options_.artifacts.empty() || name.find_first_of("/\\") != std::string::npos) {
        return ReplyError(res, 400, "no such artifact");
      }
      Result<std::string> data = ReadFile(options_.artifacts / name);
      if (!data.ok()) return ReplyError(res, 400, data.error().message());
      // Explicit artifact_url and sha256 members win over the derived ones. E.g.
      // {"version":"2","artifact":"a.bin"} gets the URL of a.bin on this server and its SHA-256
      // hex digest.
      if (!directive.contains("artifact_url")) directive["artifact_url"] = url() + "/artifacts/" + name;
      if (!directive.contains("sha256")) directive["sha256"] = Sha256Hex(*data);
    }
    controls_.SetDirective(directive);
    ReplyJson(res, 200, Json{{"update", directive}});
  });
  http.Post("/admin/ready", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Json> body = BodyObject(req, res);
    if (!body) return;
    Readiness r;
    const Json* ready = JsonMember(*body, "ready");
    // Only an explicit false makes the service not ready. An absent member, or one such as "no"
    // that is not a boolean, counts as ready.
    r.ready = ready == nullptr || !ready->is_boolean() || ready->get<bool>();
    r.status = static_cast<int>(JsonInt64Member(*body, "status").value_or(503));
    if (r.status < 100 || r.status > 599) return ReplyError(res, 400, "bad status");
    // Without an explicit body: "queue_issues" describes a degraded service
    // whose stores work but whose queues lag; otherwise the database is down.
    const Json* text = JsonMember(*body, "body");
    if (text != nullptr) {
      r.body = BodyText(*text);
    } else {
      Json issues = Json::array();
      if (const Json* q = JsonMember(*body, "queue_issues"); q != nullptr && q->is_array()) issues = *q;
      // E.g. queue_issues ["lag"] gives stores ok but queues failing, while no issues give every
      // store failing and queues ok; both read not_ready.
      r.body = DumpJson(ReadinessBody(/*stores_ok=*/!issues.empty(), issues));
    }
    controls_.SetReadiness(r);
    // A ready service ignores the status and body stored here, and HandleReady then answers 200.
    ReplyJson(res, 200, Json{{"ready", r.ready}});
  });
  http.Post("/admin/reject", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Json> body = BodyObject(req, res);
    if (!body) return;
    // Only a literal true clears, and a clear request adds no rule even if it names one.
    if (const Json* clear = JsonMember(*body, "clear"); clear != nullptr && clear->is_boolean() && clear->get<bool>()) {
      controls_.ClearRejectRules();
      return ReplyJson(res, 200, Json{{"ok", true}});
    }
    RejectRule rule;
    rule.kind = JsonStringMember(*body, "kind");
    if (const Json* ids = JsonMember(*body, "event_ids"); ids != nullptr && ids->is_array()) {
      for (const Json& id : *ids) {
        // Ids that are not strings are skipped without an error.
        if (id.is_string()) rule.event_ids.insert(id.get<std::string>());
      }
    }
    // A rule needs a kind, event ids or both. The reason is optional, and an empty one leaves the
    // rule's own default.
    if (rule.kind.empty() && rule.event_ids.empty()) return ReplyError(res, 400, "kind or event_ids is required");
    if (std::string reason = JsonStringMember(*body, "reason"); !reason.empty()) rule.reason = reason;
    controls_.AddRejectRule(std::move(rule));
    ReplyJson(res, 200, Json{{"ok", true}});
  });
}

}  // namespace varnel::tools::devserver
