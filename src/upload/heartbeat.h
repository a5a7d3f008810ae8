// The heartbeat: a once-a-minute report of the agent's health to the
// service, whose answer may revoke the device or carry an update directive.
//
// The heartbeater knows nothing of the buffer, collector or update state; it
// reads them through the callbacks, all called on the task that runs
// SendOnce/Loop. Error texts inside the reported values are scrubbed of
// local paths before they leave the machine.
#ifndef VARNEL_UPLOAD_HEARTBEAT_H_
#define VARNEL_UPLOAD_HEARTBEAT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/time.h"

namespace varnel::upload {

inline constexpr std::string_view kHeartbeatPath = "/api/v1/plugin/heartbeat";
inline constexpr std::chrono::seconds heartbeatInterval{60};
inline constexpr std::chrono::seconds kHeartbeatTimeout{15};
inline constexpr size_t kMaxHeartbeatErrorBytes = 4096;

// Self-update status reported with each beat. TargetVersion and LastError
// distinguish "none" (nullopt, key left out) from an empty text (sent).
struct UpdateTelemetry {
  std::string Channel;                       // "channel", left out when empty
  std::string CurrentVersion;                // "current_version", left out when empty
  std::optional<std::string> TargetVersion;  // "target_version"
  std::string Status;                        // "status", left out when empty
  std::optional<std::string> LastError;      // "last_error"
  std::string GOOS;                          // "goos", left out when empty
  std::string GOARCH;                        // "goarch", left out when empty
};
OrderedJson UpdateTelemetryToJson(const UpdateTelemetry& t);

// What the service asks of the agent's self-update. An empty Action means
// nothing to do.
struct UpdateDirective {
  std::string Action;       // "action": "apply", "available", "none" or ""
  std::string Reason;       // "reason"
  std::string Version;      // "version"
  std::string ArtifactURL;  // "artifact_url"
  std::string SHA256;       // "sha256"
  std::string Signature;    // "signature"
  bool Mandatory = false;   // "mandatory"
  bool Restart = false;     // "restart"
};
// Keys left out when empty or false.
OrderedJson UpdateDirectiveToJson(const UpdateDirective& d);

struct HeartbeatResponse {
  // "revoked_at": set (possibly to "") when present and not null.
  std::optional<std::string> RevokedAt;
  UpdateDirective Update;  // "update"; empty when absent or null
};
// Decodes an answer body; fails on text that is not a JSON object, or on
// members of the wrong type.
Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body);

struct Heartbeater {
  std::string BaseURL;        // also reported as "service_url"
  std::string Token;
  std::string DeviceID;
  std::string PluginVersion;
  std::string CollectorMode;  // "collector_mode", left out when empty
  std::function<int64_t()> BufferDepthFn;                        // absent: 0
  std::function<OrderedJson()> CollectorHealthFn;                // absent: no "collector_health"
  std::function<UpdateTelemetry()> UpdateTelemetryFn;            // absent: no "update"
  std::function<void(const UpdateDirective&)> UpdateDirectiveFn;  // must return quickly
  varnel::Logger* Logger = nullptr;                               // not owned; null: silent
  // Time between beats in Loop (tests shorten it).
  Duration Interval = heartbeatInterval;

  // One beat. Errors: ErrRevoked (401/410, or an answer with revoked_at),
  // "heartbeat %d: malformed response: %w", "heartbeat %d: %s" (at most 4096
  // bytes of body) for other statuses of 400 and above, transport errors.
  // A directive with an action is handed to UpdateDirectiveFn before
  // returning, unless the device is revoked.
  Result<HeartbeatResponse> SendOnce(const CancelToken* cancel);
  Error sendOnce(const CancelToken* cancel);

  // Beats at once, then every Interval, until `cancel` is cancelled (returns
  // ok) or the device is revoked (returns ErrRevoked). Other errors are
  // logged and the next tick tries again.
  Error Loop(const CancelToken& cancel);

  // The request body of one beat (callbacks already called).
  OrderedJson buildRequest(int64_t depth, const std::optional<OrderedJson>& health,
                           const std::optional<UpdateTelemetry>& update) const;

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    LogIf(Logger, format, std::forward<Args>(args)...);
  }
};

// A copy of `value` with every string under a key whose lower-cased name ends
// in "_error" (array elements inherit their array's key) passed through
// SanitizeLocalPaths.
OrderedJson sanitizeHeartbeatValue(const OrderedJson& value);
OrderedJson sanitizeHeartbeatDecoded(const OrderedJson& value, std::string_view key);

}  // namespace varnel::upload

#endif  // VARNEL_UPLOAD_HEARTBEAT_H_
