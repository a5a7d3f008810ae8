#include "event/event.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/ulid.h"

namespace varnel::event {

Error Event::Validate() const {
  if (ID.empty() || Type.empty()) return Error::New("event missing id or type");
  return Error();
}

std::string EncodeEvent(const Event& e) {
  // Written by hand rather than through OrderedJson so that the payload, which
  // can be large, is not copied into a second JSON tree.
  std::string out;
  out.reserve(128 + e.SessionID.size());
  out += "{\"event_id\":";
  out += JsonQuote(e.ID);
  out += ",\"event_type\":";
  out += JsonQuote(e.Type);
  out += ",\"occurred_at\":";
  out += JsonQuote(FormatRFC3339Nano(e.OccurredAt));
  if (!e.SessionID.empty()) {
    out += ",\"session_id\":";
    out += JsonQuote(e.SessionID);
  }
  out += ",\"payload\":";
  out += DumpJson(e.Payload);
  out += '}';
  return out;
}

OrderedJson EventToJson(const Event& e) {
  OrderedJson j = OrderedJson::object();
  j["event_id"] = e.ID;
  j["event_type"] = e.Type;
  j["occurred_at"] = FormatRFC3339Nano(e.OccurredAt);
  if (!e.SessionID.empty()) j["session_id"] = e.SessionID;
  j["payload"] = e.Payload;  // null stays null; objects keep ascending keys
  return j;
}

namespace {

// A string member, "" when missing or null; an error for any other type.
Error stringField(const Json& value, const char* key, std::string* out) {
  const Json* m = JsonMember(value, key);
  if (m == nullptr || m->is_null()) return Error();
  if (!m->is_string()) return Error::New(fmt::format("decode event: {} is not a string", key));
  *out = m->get<std::string>();
  return Error();
}

}  // namespace

Result<Event> EventFromJson(const Json& value) {
  if (!value.is_object()) return Error::New("decode event: not a json object");
  Event e;
  if (Error err = stringField(value, "event_id", &e.ID); !err.ok()) return err;
  if (Error err = stringField(value, "event_type", &e.Type); !err.ok()) return err;
  if (Error err = stringField(value, "session_id", &e.SessionID); !err.ok()) return err;
  std::string occurred;
  if (Error err = stringField(value, "occurred_at", &occurred); !err.ok()) return err;
  if (!occurred.empty()) {
    Result<Time> t = ParseRFC3339(occurred);
    if (!t.ok()) return Error::Wrap(t.error(), "decode event: occurred_at");
    e.OccurredAt = *t;
  }
  if (const Json* p = JsonMember(value, "payload"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return Error::New("decode event: payload is not an object");
    e.Payload = *p;
  }
  return e;
}

Result<Event> DecodeEvent(std::string_view json) {
  std::optional<Json> value = ParseJson(json);
  if (!value) return Error::New("decode event: invalid json");
  return EventFromJson(*value);
}

std::string NewDeterministicID(std::string_view kind, Time occurred_at, std::string_view identity) {
  Sha256Hasher h;
  h.Update(kind);
  h.Update(std::string_view("\0", 1));
  h.Update(FormatRFC3339Nano(occurred_at.UTC()));
  h.Update(std::string_view("\0", 1));
  h.Update(identity);
  Sha256Digest digest = h.Finish();

  std::array<uint8_t, 10> entropy;
  std::memcpy(entropy.data(), digest.data(), entropy.size());

  // Times a ULID cannot hold (before the epoch, including the zero time, or
  // past 2^48-1 ms) get time 0 so the identifier stays well-formed and stable.
  // Seconds are checked first so that the millisecond product cannot
  // overflow for times far outside the ULID range.
  uint64_t ulid_ms = 0;
  int64_t secs = occurred_at.UnixSeconds();
  if (secs >= 0 && static_cast<uint64_t>(secs) <= kUlidMaxTime / 1000) {
    uint64_t ms = static_cast<uint64_t>(occurred_at.UnixMillis());
    if (ms <= kUlidMaxTime) ulid_ms = ms;
  }
  return "evt_" + EncodeUlid(MakeUlid(ulid_ms, entropy));
}

std::string NewBatchID() { return "bat_" + NewMonotonicUlid(Time::Now()); }

std::string JoinIdentity(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out.push_back('\0');
    out.append(f);
    first = false;
  }
  return out;
}

}  // namespace varnel::event
