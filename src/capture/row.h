// Decoding of rollout lines (internal to the capture parsers).
//
// Decoding follows the usual rules for typed records: a member that is
// absent or null leaves its field empty; a member of the wrong JSON type
// makes the decode fail. Integers must be JSON integers.
#ifndef VARNEL_CAPTURE_ROW_H_
#define VARNEL_CAPTURE_ROW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace varnel::capture {

// One line of a rollout file.
struct RolloutRow {
  Json doc;        // the whole line
  Time timestamp;  // as written (offset kept); zero when absent or null
  std::string type;

  // The raw "payload" member; nullptr when absent.
  const Json* payload() const { return JsonMember(doc, "payload"); }
};

// nullopt when the line is not a JSON object, "timestamp" is not a valid
// RFC 3339 text or "type" is not a string.
std::optional<RolloutRow> decodeRolloutRow(std::string_view line);

// Reads members of a JSON object (or of null, which reads as all-empty) and
// remembers whether any of them had the wrong type.
class Fields {
 public:
  // `obj` nullptr (an absent value) or a non-object fails the decode.
  explicit Fields(const Json* obj) : obj_(obj), ok_(obj != nullptr && (obj->is_object() || obj->is_null())) {}

  bool ok() const { return ok_; }

  std::string str(std::string_view key);
  bool boolean(std::string_view key);
  int64_t integer(std::string_view key);
  // The member itself (nullptr when absent); never fails.
  const Json* raw(std::string_view key) const;

 private:
  const Json* obj_;
  bool ok_;
};

// Cheap classification of a line from its leading members, without decoding
// it. Codex writes {"timestamp":...,"type":...,"payload":{"type":...,...}};
// when the leading members have that shape the types are known, otherwise
// they are unknown and the caller must decode the line. A member that a line
// repeats later is not looked for: such objects have no single meaning.
struct LineShape {
  bool type_known = false;
  std::string_view type;
  bool payload_type_known = false;
  std::string_view payload_type;
};
LineShape classifyLine(std::string_view line);

// Whether an event_msg line might hold "collaboration_mode_kind" (so it can
// be skipped without decoding only when this is false).
bool mayHoldModeKind(std::string_view line);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_ROW_H_
