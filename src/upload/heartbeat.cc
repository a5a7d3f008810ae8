/*
 * Builds, sends and interprets heartbeats. SendOnce reads the Heartbeater's callbacks, scrubs
 * local paths from their error texts and posts the body from buildRequest. It then maps the status
 * and the decoded answer to ErrRevoked, an error, or a response whose directive goes to
 * UpdateDirectiveFn. Loop repeats this on a fixed tick grid until cancelled or revoked.
 */
#include "upload/heartbeat.h"

#include <utility>

#include <fmt/format.h>

#include "base/http.h"
#include "base/strings.h"
#include "upload/errors.h"
#include "upload/path_scrub.h"

namespace varnel::upload {
namespace {

// A missing or null member leaves *out untouched and succeeds, so the field keeps its default;
// only a present member of another type fails, naming the key.
Error readString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Error::New(fmt::format("{} is not a string", key));
  *out = it->get<std::string>();
  return Error();
}

Error readBool(const Json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return Error::New(fmt::format("{} is not a boolean", key));
  *out = it->get<bool>();
  return Error();
}

// Reads each field in turn and stops at the first bad one, wrapped with "update", e.g. "update:
// sha256 is not a string". Unknown keys are ignored.
Error decodeDirective(const Json& obj, UpdateDirective* d) {
  for (auto [key, field] : {std::pair{"action", &d->Action}, std::pair{"reason", &d->Reason},
                            std::pair{"version", &d->Version}, std::pair{"artifact_url", &d->ArtifactURL},
                            std::pair{"sha256", &d->SHA256}, std::pair{"signature", &d->Signature}}) {
    if (Error err = readString(obj, key, field); !err.ok()) return Error::Wrap(err, "update");
  }
  if (Error err = readBool(obj, "mandatory", &d->Mandatory); !err.ok()) return Error::Wrap(err, "update");
  if (Error err = readBool(obj, "restart", &d->Restart); !err.ok()) return Error::Wrap(err, "update");
  return Error();
}

// Case-insensitive, so "Last_Error" matches; the bare key "error" is one byte shorter than
// "_error" and does not.
bool endsWithErrorSuffix(std::string_view key) {
  constexpr std::string_view kSuffix = "_error";
  std::string lower = ToLowerASCII(key);
  return lower.size() >= kSuffix.size() && lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

OrderedJson UpdateTelemetryToJson(const UpdateTelemetry& t) {
  OrderedJson obj = OrderedJson::object();
  PutIfNotEmpty(obj, "channel", t.Channel);
  PutIfNotEmpty(obj, "current_version", t.CurrentVersion);
  if (t.TargetVersion) obj["target_version"] = *t.TargetVersion;
  PutIfNotEmpty(obj, "status", t.Status);
  if (t.LastError) obj["last_error"] = *t.LastError;
  PutIfNotEmpty(obj, "goos", t.GOOS);
  PutIfNotEmpty(obj, "goarch", t.GOARCH);
  return obj;
}

OrderedJson UpdateDirectiveToJson(const UpdateDirective& d) {
  OrderedJson obj = OrderedJson::object();
  // Action is written even when empty, unlike every other key here.
  obj["action"] = d.Action;
  PutIfNotEmpty(obj, "reason", d.Reason);
  PutIfNotEmpty(obj, "version", d.Version);
  PutIfNotEmpty(obj, "artifact_url", d.ArtifactURL);
  PutIfNotEmpty(obj, "sha256", d.SHA256);
  PutIfNotEmpty(obj, "signature", d.Signature);
  if (d.Mandatory) obj["mandatory"] = true;
  if (d.Restart) obj["restart"] = true;
  return obj;
}

Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body) {
  std::optional<Json> parsed = ParseJson(body);
  if (!parsed) return Error::New("invalid json");
  HeartbeatResponse out;
  // A body of just "null" decodes to an empty response: no revocation and no directive.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Error::New("not a json object");
  auto revoked = parsed->find("revoked_at");
  if (revoked != parsed->end() && !revoked->is_null()) {
    if (!revoked->is_string()) return Error::New("revoked_at is not a string");
    out.RevokedAt = revoked->get<std::string>();
  }
  auto update = parsed->find("update");
  if (update != parsed->end() && !update->is_null()) {
    if (!update->is_object()) return Error::New("update is not an object");
    if (Error err = decodeDirective(*update, &out.Update); !err.ok()) return err;
  }
  return out;
}

// Objects recurse with each member's own key and arrays hand their key to their elements, so in
// {"db_error":["/home/a/b"]} the element is scrubbed; numbers, booleans and strings under other
// keys come back unchanged.
OrderedJson sanitizeHeartbeatDecoded(const OrderedJson& value, std::string_view key) {
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = sanitizeHeartbeatDecoded(it.value(), it.key());
    }
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const OrderedJson& element : value) out.push_back(sanitizeHeartbeatDecoded(element, key));
    return out;
  }
  if (value.is_string() && endsWithErrorSuffix(key)) {
    return SanitizeLocalPaths(value.get<std::string>());
  }
  return value;
}

// The starting key is empty, so a bare top-level string is never scrubbed.
OrderedJson sanitizeHeartbeatValue(const OrderedJson& value) {
  return sanitizeHeartbeatDecoded(value, "");
}

OrderedJson Heartbeater::buildRequest(int64_t depth, const std::optional<OrderedJson>& health,
                                      const std::optional<UpdateTelemetry>& update) const {
  OrderedJson body = OrderedJson::object();
  body["device_id"] = DeviceID;
  body["service_url"] = BaseURL;
  body["plugin_version"] = PluginVersion;
  PutIfNotEmpty(body, "collector_mode", CollectorMode);
  body["buffer_depth"] = depth;
  if (health) body["collector_health"] = *health;
  if (update) body["update"] = UpdateTelemetryToJson(*update);
  return body;
}

Result<HeartbeatResponse> Heartbeater::SendOnce(const CancelToken* cancel) {
  // The callbacks run in this order before any network traffic; a missing one only drops its part
  // of the body.
  int64_t depth = BufferDepthFn ? BufferDepthFn() : 0;
  std::optional<OrderedJson> health;
  if (CollectorHealthFn) health = sanitizeHeartbeatValue(CollectorHealthFn());
  std::optional<UpdateTelemetry> update;
  if (UpdateTelemetryFn) {
    update = UpdateTelemetryFn();
    // LastError is scrubbed here because the telemetry does not pass through
    // sanitizeHeartbeatValue.
    if (update->LastError) update->LastError = SanitizeLocalPaths(*update->LastError);
  }

  HttpRequest req;
  req.method = "POST";
  req.url = BaseURL + std::string(kHeartbeatPath);
  req.headers = {{"Authorization", "Bearer " + Token}, {"Content-Type", "application/json"}};
  req.body = DumpJson(buildRequest(depth, health, update));
  req.timeout = kHeartbeatTimeout;
  req.cancel = cancel;
  Result<HttpResponse> resp = HttpDo(req);
  if (!resp.ok()) return resp.error();

  int status = resp->status;
  // Checked before the general 400-and-above case so these statuses become the ErrRevoked sentinel
  // that Loop and callers test with Is.
  if (status == 401 || status == 410) return ErrRevoked;
  if (status >= 400) {
    std::string body = std::move(resp->body);
    if (body.size() > kMaxHeartbeatErrorBytes) body.resize(kMaxHeartbeatErrorBytes);
    return Error::New(fmt::format("heartbeat {}: {}", status, body));
  }
  Result<HeartbeatResponse> decoded = DecodeHeartbeatResponse(resp->body);
  if (!decoded.ok()) {
    // WrapAs keeps the decode error reachable by Is and As while the message becomes this text,
    // which already contains it.
    return Error::WrapAs(decoded.error(),
                         fmt::format("heartbeat {}: malformed response: {}", status, decoded.error().message()));
  }
  // Revocation wins over a directive in the same answer; that directive is never delivered.
  if (decoded->RevokedAt) {
    logf("service reports device revoked at {}", *decoded->RevokedAt);
    return ErrRevoked;
  }
  // Any non-empty action, including "none", is delivered; the returned response still carries the
  // directive.
  if (!decoded->Update.Action.empty() && UpdateDirectiveFn) UpdateDirectiveFn(decoded->Update);
  return decoded;
}

Error Heartbeater::sendOnce(const CancelToken* cancel) {
  Result<HeartbeatResponse> r = SendOnce(cancel);
  return r.ok() ? Error() : r.error();
}

Error Heartbeater::Loop(const CancelToken& cancel) {
  // Ticks fall on a fixed grid from the start; a beat that overruns a tick
  // waits for the next one, so beats never overlap.
  const Duration interval = Interval > Duration::zero() ? Interval : Duration(heartbeatInterval);
  // The grid is anchored before the first beat runs, so a slow first beat shortens the wait before
  // the second.
  Time next = Time::Now().Add(interval);
  int errors = 0;
  Error err = sendOnce(&cancel);
  // Revocation ends the loop even on the first beat; other first-beat errors are logged and
  // counted.
  if (err.Is(ErrRevoked)) return err;
  if (!err.ok()) {
    logf("heartbeat error: {}", err.message());
    errors = 1;
  } else {
    logf("heartbeat connected");
  }
  while (true) {
    // Ticks already passed are skipped: with 60 s ticks anchored at t, a beat ending at t+130
    // moves next from t+60 past t+120 to t+180, so the wait is 50 s.
    Time now = Time::Now();
    while (next <= now) next = next.Add(interval);
    // WaitFor returning true means cancellation, which ends the loop with success.
    if (cancel.WaitFor(next.Sub(now))) return Error();
    err = sendOnce(&cancel);
    if (err.Is(ErrRevoked)) return err;
    if (!err.ok()) {
      // An error caused by cancelling mid-beat ends the loop quietly instead of being logged.
      if (cancel.Cancelled()) return Error();
      logf("heartbeat error: {}", err.message());
      ++errors;
      continue;
    }
    if (errors > 0) logf("heartbeat recovered after {} error(s)", errors);
    errors = 0;
  }
}

}  // namespace varnel::upload
