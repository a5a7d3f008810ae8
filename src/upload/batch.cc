#include "upload/batch.h"

#include <utility>

#include <fmt/format.h>

#include "base/gzip.h"
#include "base/http.h"
#include "base/strings.h"
#include "event/policy.h"
#include "upload/errors.h"

namespace varnel::upload {
namespace {

constexpr size_t kLogBodyLimit = 512;

// A list member of the answer: missing or null is empty; anything else must
// be an array.
Error decodeStringList(const Json& object, const char* key, std::vector<std::string>* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_array()) return Error::New(fmt::format("decode batch response: {} is not a list", key));
  for (const Json& v : *it) {
    if (!v.is_string()) {
      return Error::New(fmt::format("decode batch response: {} holds a non-string element", key));
    }
    out->push_back(v.get<std::string>());
  }
  return Error();
}

Error decodeRejectedMember(const Json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_string()) {
    return Error::New(fmt::format("decode batch response: rejected {} is not a string", key));
  }
  *out = it->get<std::string>();
  return Error();
}

Error decodeRejected(const Json& element, RejectedEvent* out) {
  if (element.is_string()) {
    out->EventID = element.get<std::string>();
    return Error();
  }
  if (!element.is_object()) {
    return Error::New("decode batch response: rejected element is neither a string nor an object");
  }
  for (auto [key, field] : {std::pair{"event_id", &out->EventID}, std::pair{"id", &out->ID},
                            std::pair{"reason", &out->Reason}, std::pair{"error", &out->Error}}) {
    if (Error err = decodeRejectedMember(element, key, field); !err.ok()) return err;
  }
  return Error();
}

}  // namespace

Result<BatchResponse> DecodeBatchResponse(std::string_view body) {
  std::optional<Json> parsed = ParseJson(body);
  if (!parsed) return Error::New("decode batch response: invalid json");
  BatchResponse out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Error::New("decode batch response: not a json object");
  if (Error err = decodeStringList(*parsed, "accepted", &out.accepted); !err.ok()) return err;
  if (Error err = decodeStringList(*parsed, "duplicates", &out.duplicates); !err.ok()) return err;
  auto it = parsed->find("rejected");
  if (it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("decode batch response: rejected is not a list");
    for (const Json& element : *it) {
      RejectedEvent r;
      if (Error err = decodeRejected(element, &r); !err.ok()) return err;
      out.rejected.push_back(std::move(r));
    }
  }
  return out;
}

std::string normalizeUploadReason(std::string_view reason) {
  std::string r = ToLowerASCII(TrimSpace(reason));
  if (r == kReasonRepair || r == kReasonBackfill) return r;
  return std::string(kReasonRealtime);
}

std::string uploadReasonForEvent(const event::Event& e) {
  std::string marker;
  if (e.Payload.is_object()) {
    auto it = e.Payload.find(kUploadReasonMarker);
    if (it != e.Payload.end() && it->is_string()) marker = it->get<std::string>();
  }
  if (normalizeUploadReason(marker) == kReasonBackfill) return std::string(kReasonBackfill);
  return std::string(kReasonRealtime);
}

event::Event stripUploadReasonMarker(const event::Event& e) {
  if (!e.Payload.is_object() || !e.Payload.contains(kUploadReasonMarker)) return e;
  event::Event out = e;
  Json payload = Json::object();
  for (auto it = e.Payload.begin(); it != e.Payload.end(); ++it) {
    if (it.key() != kUploadReasonMarker) payload[it.key()] = it.value();
  }
  out.Payload = std::move(payload);
  return out;
}

std::vector<event::Event> stripUploadReasonMarkers(const std::vector<event::Event>& events) {
  std::vector<event::Event> out;
  out.reserve(events.size());
  for (const event::Event& e : events) out.push_back(stripUploadReasonMarker(e));
  return out;
}

SanitizedBatch sanitizeBatch(const std::vector<event::Event>& events) {
  SanitizedBatch out;
  for (const event::Event& e : events) {
    if (!event::ShouldUpload(e)) {
      out.dropped_ids.push_back(e.ID);
      continue;
    }
    Result<event::Sanitized> s = event::SanitizeForUpload(e);
    if (!s.ok()) {
      out.invalid_ids.push_back(e.ID);
      continue;
    }
    out.uploadable.push_back(std::move(s->event));
  }
  return out;
}

std::vector<uploadBatch> splitUploadBatches(const std::vector<event::Event>& events) {
  std::vector<uploadBatch> batches;
  for (const event::Event& e : events) {
    std::string reason = uploadReasonForEvent(e);
    if (batches.empty() || batches.back().Reason != reason) {
      batches.push_back(uploadBatch{std::move(reason), {}});
    }
    batches.back().Events.push_back(stripUploadReasonMarker(e));
  }
  return batches;
}

std::vector<std::string> eventIDs(const std::vector<event::Event>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const event::Event& e : events) ids.push_back(e.ID);
  return ids;
}

std::vector<std::string> rejectedEventIDs(const std::vector<RejectedEvent>& rejected) {
  std::vector<std::string> ids;
  for (const RejectedEvent& r : rejected) {
    if (!r.RejectedID().empty()) ids.push_back(r.RejectedID());
  }
  return ids;
}

std::string truncateLog(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() <= kLogBodyLimit) return std::string(t);
  return std::string(t.substr(0, kLogBodyLimit)) + "...";
}

Result<std::string> encodeBatchRequest(const std::string& device_id, std::string_view reason,
                                       const std::vector<event::Event>& events) {
  OrderedJson body = OrderedJson::object();
  body["device_id"] = device_id;
  body["batch_id"] = event::NewBatchID();
  body["upload_reason"] = normalizeUploadReason(reason);
  OrderedJson list = OrderedJson::array();
  for (const event::Event& e : events) list.push_back(event::EventToJson(stripUploadReasonMarker(e)));
  body["events"] = std::move(list);
  return GzipCompress(DumpJson(body));
}

Result<BatchResponse> PushEventsWithReason(const CancelToken* cancel, const std::string& base_url,
                                           const std::string& token, const std::string& device_id,
                                           std::string_view reason,
                                           const std::vector<event::Event>& events) {
  if (events.empty()) return BatchResponse{};
  SanitizedBatch batch = sanitizeBatch(events);
  if (!batch.invalid_ids.empty()) {
    return Error::New(
        fmt::format("client rejected {} invalid events before upload", batch.invalid_ids.size()));
  }
  if (batch.uploadable.empty()) {
    BatchResponse out;
    out.accepted = std::move(batch.dropped_ids);
    return out;
  }

  Result<std::string> compressed = encodeBatchRequest(device_id, reason, batch.uploadable);
  if (!compressed.ok()) return compressed.error();

  HttpRequest req;
  req.method = "POST";
  req.url = base_url + std::string(kBatchPath);
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Content-Type", "application/json"},
                 {"Content-Encoding", "gzip"}};
  req.body = std::move(*compressed);
  req.timeout = kBatchTimeout;
  req.max_response_bytes = kMaxBatchResponseBytes;
  req.cancel = cancel;
  Result<HttpResponse> resp = HttpDo(req);
  if (!resp.ok()) return resp.error();

  if (resp->status == 401 || resp->status == 410) return ErrRevoked;
  if (resp->status < 400) {
    Result<BatchResponse> decoded = DecodeBatchResponse(resp->body);
    if (!decoded.ok()) return decoded.error();
    for (std::string& id : batch.dropped_ids) decoded->accepted.push_back(std::move(id));
    return decoded;
  }
  return NewHTTPStatusError(resp->status, std::move(resp->body));
}

}  // namespace varnel::upload
