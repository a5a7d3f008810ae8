/*
 * Maps endpoint names to and from the Endpoint enum and keeps every Controls switch behind the
 * single mutex mu_. The switches are failure counters per endpoint that TakeFailure counts down,
 * an optional directive, the readiness answer and an ordered list of reject rules. Each method
 * locks for its whole body, so a reader sees each change as a whole, and Describe reads all the
 * state under one lock.
 */
#include "tools/devserver/controls.h"

#include <utility>

namespace varnel::tools::devserver {

std::optional<Endpoint> ParseEndpoint(std::string_view name) {
  if (name == "register") return Endpoint::kRegister;
  if (name == "batch") return Endpoint::kBatch;
  if (name == "heartbeat") return Endpoint::kHeartbeat;
  return std::nullopt;
}

std::string_view EndpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::kRegister:
      return "register";
    case Endpoint::kBatch:
      return "batch";
    case Endpoint::kHeartbeat:
      return "heartbeat";
  }
  // Reached only for a value outside the three enumerators; the caller then gets an empty name.
  return "";
}

void Controls::FailNext(Endpoint endpoint, int count, InjectedFailure failure) {
  std::lock_guard lock(mu_);
  // A negative count is stored as 0, which TakeFailure and Describe treat as nothing left; the new
  // entry replaces an earlier one whole, failure included.
  failures_[endpoint] = Pending{count > 0 ? count : 0, std::move(failure)};
}

std::optional<InjectedFailure> Controls::TakeFailure(Endpoint endpoint) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(endpoint);
  // An exhausted entry stays in the map with remaining 0; e.g. FailNext(kBatch, 2, f) makes two
  // calls return f and the third nullopt.
  if (it == failures_.end() || it->second.remaining <= 0) return std::nullopt;
  --it->second.remaining;
  return it->second.failure;
}

int Controls::PendingFailures(Endpoint endpoint) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(endpoint);
  return it == failures_.end() ? 0 : it->second.remaining;
}

void Controls::SetDirective(std::optional<Json> directive) {
  std::lock_guard lock(mu_);
  directive_ = std::move(directive);
}

std::optional<Json> Controls::Directive() const {
  std::lock_guard lock(mu_);
  return directive_;
}

void Controls::SetReadiness(Readiness readiness) {
  std::lock_guard lock(mu_);
  readiness_ = std::move(readiness);
}

Readiness Controls::GetReadiness() const {
  std::lock_guard lock(mu_);
  return readiness_;
}

void Controls::AddRejectRule(RejectRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void Controls::ClearRejectRules() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

std::optional<std::string> Controls::RejectReason(const std::string& kind, const std::string& event_id) const {
  std::lock_guard lock(mu_);
  for (const RejectRule& rule : rules_) {
    // Rules are tried in the order added; an empty kind matches by id alone.
    if ((!rule.kind.empty() && rule.kind == kind) || rule.event_ids.count(event_id) > 0) return rule.reason;
  }
  return std::nullopt;
}

Json Controls::Describe() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  Json fail = Json::object();
  for (const auto& [endpoint, pending] : failures_) {
    if (pending.remaining > 0) {
      fail[std::string(EndpointName(endpoint))] = {{"remaining", pending.remaining},
                                                   {"status", pending.failure.status}};
    }
  }
  out["fail_next"] = std::move(fail);
  out["update_directive"] = directive_ ? *directive_ : Json(nullptr);
  out["ready"] = readiness_.ready;
  out["reject_rules"] = rules_.size();
  return out;
}

}  // namespace varnel::tools::devserver
