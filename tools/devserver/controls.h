// Run-time switches of the local service that tests and the demo flip through
// the admin endpoints: injected failures, the update directive, readiness and
// per-event rejection rules. Thread-safe; all state is in memory.
#ifndef VARNEL_TOOLS_DEVSERVER_CONTROLS_H_
#define VARNEL_TOOLS_DEVSERVER_CONTROLS_H_

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace varnel::tools::devserver {

// The calls whose answers can be replaced by an injected failure.
enum class Endpoint { kRegister, kBatch, kHeartbeat };

// "register", "batch" or "heartbeat"; nullopt for other names.
std::optional<Endpoint> ParseEndpoint(std::string_view name);
std::string_view EndpointName(Endpoint endpoint);

struct InjectedFailure {
  int status = 500;
  std::string body;
};

struct Readiness {
  bool ready = true;
  int status = 503;   // answered while not ready
  std::string body;   // answered while not ready
};

// Events matching a rule are rejected with `reason`: those of `kind` (when
// not empty) and those whose id is in `event_ids`.
struct RejectRule {
  std::string kind;
  std::set<std::string> event_ids;
  std::string reason = "rejected_by_rule";
};

class Controls {
 public:
  // The next `count` calls of `endpoint` are answered with `failure` instead
  // of being served. A later call replaces what is left of an earlier one.
  void FailNext(Endpoint endpoint, int count, InjectedFailure failure);
  // Takes one pending failure of `endpoint`, if any.
  std::optional<InjectedFailure> TakeFailure(Endpoint endpoint);
  int PendingFailures(Endpoint endpoint) const;

  // The directive sent with every heartbeat answer; nullopt: none.
  void SetDirective(std::optional<Json> directive);
  std::optional<Json> Directive() const;

  void SetReadiness(Readiness readiness);
  Readiness GetReadiness() const;

  void AddRejectRule(RejectRule rule);
  void ClearRejectRules();
  // The reason of the first rule that matches, or nullopt.
  std::optional<std::string> RejectReason(const std::string& kind, const std::string& event_id) const;

  // Everything above as JSON, for the stats answer.
  Json Describe() const;

 private:
  struct Pending {
    int remaining = 0;
    InjectedFailure failure;
  };
  mutable std::mutex mu_;
  std::map<Endpoint, Pending> failures_;
  std::optional<Json> directive_;
  Readiness readiness_;
  std::vector<RejectRule> rules_;
};

}  // namespace varnel::tools::devserver

#endif  // VARNEL_TOOLS_DEVSERVER_CONTROLS_H_
