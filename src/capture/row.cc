#include "capture/row.h"

#include <limits>

namespace varnel::capture {

std::optional<RolloutRow> decodeRolloutRow(std::string_view line) {
  auto doc = ParseJson(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  RolloutRow row;
  row.doc = std::move(*doc);
  if (const Json* ts = JsonMember(row.doc, "timestamp"); ts != nullptr && !ts->is_null()) {
    if (!ts->is_string()) return std::nullopt;
    auto t = ParseRFC3339(ts->get_ref<const std::string&>());
    if (!t.ok()) return std::nullopt;
    row.timestamp = *t;
  }
  if (const Json* type = JsonMember(row.doc, "type"); type != nullptr && !type->is_null()) {
    if (!type->is_string()) return std::nullopt;
    row.type = type->get<std::string>();
  }
  return row;
}

const Json* Fields::raw(std::string_view key) const {
  if (obj_ == nullptr || !obj_->is_object()) return nullptr;
  return JsonMember(*obj_, key);
}

std::string Fields::str(std::string_view key) {
  const Json* v = raw(key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) {
    ok_ = false;
    return "";
  }
  return v->get<std::string>();
}

bool Fields::boolean(std::string_view key) {
  const Json* v = raw(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) {
    ok_ = false;
    return false;
  }
  return v->get<bool>();
}

int64_t Fields::integer(std::string_view key) {
  const Json* v = raw(key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    return v->get<int64_t>();
  }
  ok_ = false;
  return 0;
}

namespace {

// A forward-only scanner over the start of a JSON text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // A string without escapes; false when there is none here.
  bool plainString(std::string_view* out) {
    if (!eat('"')) return false;
    size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        *out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
      ++i_;
    }
    return false;
  }
  // Skips a string (escapes allowed), number or literal; false for objects,
  // arrays and anything malformed.
  bool skipScalar() {
    char c = peek();
    if (c == '"') {
      ++i_;
      while (i_ < s_.size()) {
        char d = s_[i_++];
        if (d == '\\') {
          ++i_;
        } else if (d == '"') {
          return true;
        }
      }
      return false;
    }
    if (c == '{' || c == '[' || c == '\0') return false;
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
           s_[i_] != '\t' && s_[i_] != '\r' && s_[i_] != '\n') {
      ++i_;
    }
    return i_ > start;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Finds the "type" member among the leading scalar members of the object
// that starts at the scanner's position.
bool leadingType(Scanner& sc, std::string_view* type) {
  if (!sc.eat('{')) return false;
  for (bool first = true;; first = false) {
    if (!first && !sc.eat(',')) return false;
    std::string_view key;
    if (!sc.plainString(&key) || !sc.eat(':')) return false;
    if (key == "type") return sc.plainString(type);
    if (!sc.skipScalar()) return false;
  }
}

}  // namespace

LineShape classifyLine(std::string_view line) {
  LineShape shape;
  Scanner sc(line);
  if (!sc.eat('{')) return shape;
  for (bool first = true;; first = false) {
    if (!first && !sc.eat(',')) return shape;
    std::string_view key;
    if (!sc.plainString(&key) || !sc.eat(':')) return shape;
    if (key == "type") {
      if (shape.type_known || !sc.plainString(&shape.type)) {
        shape.type_known = false;  // repeated or not a plain string: decode the line
        return shape;
      }
      shape.type_known = true;
      continue;
    }
    if (key == "payload") {
      if (sc.peek() == '{') shape.payload_type_known = leadingType(sc, &shape.payload_type);
      return shape;  // stop here: the payload's remaining members are not walked
    }
    if (!sc.skipScalar()) return shape;
  }
}

bool mayHoldModeKind(std::string_view line) {
  // A key spelt with escapes decodes to the same name, so any escape
  // sequence of that kind forces a decode as well.
  return line.find("collaboration_mode_kind") != std::string_view::npos ||
         line.find("\\u") != std::string_view::npos;
}

}  // namespace varnel::capture
