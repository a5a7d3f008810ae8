// The calls the agent makes: registration, batch upload, heartbeat,
// readiness and artifact download.
#include <httplib.h>

#include <cctype>
#include <filesystem>

#include "base/files.h"
#include "tools/devserver/server.h"

namespace varnel::tools::devserver {
namespace {

// Answers a pending injected failure of `endpoint`; true when it did.
bool ReplyInjected(Controls& controls, Endpoint endpoint, httplib::Response& res) {
  // A failure handed back by the controls is answered verbatim with its status. It is labelled
  // JSON when the body parses as JSON and plain text otherwise.
  std::optional<InjectedFailure> failure = controls.TakeFailure(endpoint);
  if (!failure) return false;
  res.status = failure->status;
  const bool is_json = ParseJson(failure->body).has_value();
  res.set_content(failure->body, is_json ? "application/json" : "text/plain");
  return true;
}

// The token of an "Authorization: Bearer <token>" header; "" when absent.
std::string BearerToken(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is matched case-insensitively with exactly one space. A header of just "Bearer " or
  // shorter gives "", and the rest is returned as is, extra spaces included.
  if (header.size() <= kScheme.size()) return "";
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return "";
  }
  return header.substr(kScheme.size());
}

}  // namespace

Json ReadinessBody(bool stores_ok, const Json& queue_issues) {
  // Database, migrations and redis all mirror stores_ok. E.g. stores_ok true with issues ["lag"]
  // gives not_ready with only the queues check failing.
  const bool ready = stores_ok && queue_issues.empty();
  return Json{{"status", ready ? "ready" : "not_ready"},
              {"checks",
               {{"database", {{"ok", stores_ok}}},
                {"migrations", {{"ok", stores_ok}}},
                {"redis", {{"ok", stores_ok}}},
                {"queues", {{"ok", queue_issues.empty()}, {"detail", {{"issues", queue_issues}}}}}}}};
}

// On nullopt the response is already filled: 401 for a missing or unknown token, 500 when the
// store lookup fails.
std::optional<Device> Server::Authenticate(const httplib::Request& req, httplib::Response& res) {
  const std::string token = BearerToken(req);
  if (token.empty()) {
    ReplyError(res, 401, "missing bearer token");
    return std::nullopt;
  }
  Result<std::optional<Device>> device = store_->FindByToken(token);
  if (!device.ok()) {
    ReplyError(res, 500, device.error().message());
    return std::nullopt;
  }
  if (!device->has_value()) {
    ReplyError(res, 401, "unknown upload token");
    return std::nullopt;
  }
  return **device;
}

void Server::HandleRegister(const httplib::Request& req, httplib::Response& res) {
  // An injected failure is answered before the body is even read, so a malformed request still
  // gets it.
  if (ReplyInjected(controls_, Endpoint::kRegister, res)) return;
  std::optional<Json> body = ParseJson(req.body);
  if (!body || !body->is_object()) return ReplyError(res, 400, "body must be a json object");
  const std::string invite = JsonStringMember(*body, "invite_code");
  if (invite.empty()) return ReplyError(res, 400, "invite_code is required");
  Result<Registration> reg = store_->Register(invite, JsonStringMember(*body, "plugin_version"),
                                              JsonStringMember(*body, "os"), clock_());
  if (!reg.ok()) {
    // Only an unknown invite maps to 403; any other store error is a 500.
    if (reg.error().Is(kErrUnknownInvite)) return ReplyError(res, 403, "invalid invite code");
    return ReplyError(res, 500, reg.error().message());
  }
  ReplyJson(res, 200, Json{{"device_id", reg->device_id}, {"upload_token", reg->upload_token}});
}

// The checks run in a fixed order, each ending the request: injected failure, token, revocation
// (410), parse (400) and device match (403). Only then is anything stored.
void Server::HandleBatch(const httplib::Request& req, httplib::Response& res, const std::string& body) {
  if (ReplyInjected(controls_, Endpoint::kBatch, res)) return;
  std::optional<Device> device = Authenticate(req, res);
  if (!device) return;
  // A non-empty revoked_at marks the device revoked; its batches are refused before parsing.
  if (!device->revoked_at.empty()) return ReplyError(res, 410, "device revoked");
  Result<Batch> batch = ParseBatch(body);
  // ParseBatch fails only for a malformed batch as a whole; single bad events come back in
  // batch->rejected instead.
  if (!batch.ok()) return ReplyError(res, 400, "not a batch: " + batch.error().message());
  if (batch->device_id != device->device_id) {
    return ReplyError(res, 403, "device_id does not belong to the upload token");
  }
  // Rules set through the admin endpoint refuse events that are otherwise
  // fine, so the agent's handling of refusals can be exercised.
  std::vector<RejectedEvent> by_rule;
  // Rule-matched events leave the batch before storing and are passed to the store separately,
  // each with the rule's reason.
  std::erase_if(batch->events, [&](const IncomingEvent& e) {
    std::optional<std::string> reason = controls_.RejectReason(e.event_type, e.event_id);
    if (!reason) return false;
    by_rule.push_back(RejectedEvent{e.event_id, *reason, "rejected by a rule of the service"});
    return true;
  });
  Result<BatchOutcome> outcome = store_->StoreBatch(device->device_id, *batch, by_rule, clock_());
  if (!outcome.ok()) return ReplyError(res, 500, outcome.error().message());
  Json rejected = Json::array();
  for (const RejectedEvent& r : outcome->rejected) {
    // Each rejection is sent with its event id, reason code and message.
    rejected.push_back({{"event_id", r.event_id}, {"reason", r.reason}, {"error", r.error}});
  }
  ReplyJson(res, 200,
            Json{{"batch_id", batch->batch_id},
                 {"accepted", outcome->accepted},
                 {"duplicates", outcome->duplicates},
                 {"rejected", std::move(rejected)}});
}

void Server::HandleHeartbeat(const httplib::Request& req, httplib::Response& res) {
  if (ReplyInjected(controls_, Endpoint::kHeartbeat, res)) return;
  std::optional<Device> device = Authenticate(req, res);
  if (!device) return;
  std::optional<Json> body = ParseJson(req.body);
  if (!body || !body->is_object()) return ReplyError(res, 400, "body must be a json object");
  // The heartbeat is recorded even for a revoked device; its answer then carries revoked_at and no
  // update.
  if (Error e = store_->RecordHeartbeat(device->device_id, *body, clock_()); !e.ok()) {
    return ReplyError(res, 500, e.message());
  }
  // server_time is the server clock in UTC as RFC 3339 with fractional seconds.
  Json answer = Json{{"ok", true}, {"server_time", FormatRFC3339Nano(clock_().UTC())}};
  // A revoked device learns of it here; it gets no directive any more.
  if (!device->revoked_at.empty()) {
    answer["revoked_at"] = device->revoked_at;
  } else if (std::optional<Json> directive = controls_.Directive()) {
    answer["update"] = *directive;
  }
  ReplyJson(res, 200, answer);
}

void Server::HandleReady(const httplib::Request&, httplib::Response& res) {
  Readiness r = controls_.GetReadiness();
  // When ready, the stored status and body are ignored, and the answer is the all-ok readiness
  // body with 200.
  if (r.ready) return ReplyJson(res, 200, ReadinessBody(/*stores_ok=*/true, Json::array()));
  res.status = r.status;
  res.set_content(r.body, ParseJson(r.body).has_value() ? "application/json" : "text/plain");
}

void Server::HandleArtifact(const httplib::Request& req, httplib::Response& res) {
  // matches[1] is the route's first capture group; without one the name is "" and refused.
  const std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
  // Only plain file names of the artifacts directory; nothing above it.
  if (options_.artifacts.empty() || name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos) {
    return ReplyError(res, 404, "no such artifact");
  }
  const std::filesystem::path path = options_.artifacts / name;
  std::error_code ec;
  // The error_code form does not throw; a directory or a missing file both answer 404.
  if (!std::filesystem::is_regular_file(path, ec)) return ReplyError(res, 404, "no such artifact");
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) return ReplyError(res, 500, data.error().message());
  res.status = 200;
  res.set_content(std::move(*data), "application/octet-stream");
}

}  // namespace varnel::tools::devserver
