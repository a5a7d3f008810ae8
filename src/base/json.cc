/*
 * Thin wrappers over nlohmann::json that parse without exceptions, encode with invalid UTF-8
 * replaced, and read typed members from objects. The member readers go through JsonMember, which
 * yields null for non-objects and absent keys. JsonToInt64 brings the three numeric kinds to
 * int64.
 */
#include "base/json.h"

#include <cmath>

namespace varnel {

namespace {

template <typename J>
std::string Dump(const J& value, int indent) {
  // An indent of -1 gives the compact form.
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

template <typename J>
std::optional<J> Parse(std::string_view text) {
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::string DumpJson(const Json& value) { return Dump(value, -1); }
std::string DumpJson(const OrderedJson& value) { return Dump(value, -1); }
std::string DumpJsonIndented(const Json& value, int indent) { return Dump(value, indent); }
std::string DumpJsonIndented(const OrderedJson& value, int indent) { return Dump(value, indent); }

std::optional<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
std::optional<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

std::optional<int64_t> JsonToInt64(const Json& value) {
  // Values stored as signed integers are taken as they are; unsigned ones are range-checked below,
  // so 9223372036854775808 gives nullopt.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 is exactly representable; anything at or above it overflows.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

const Json* JsonMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::optional<int64_t> JsonInt64Member(const Json& object, std::string_view key) {
  const Json* v = JsonMember(object, key);
  if (v == nullptr) return std::nullopt;
  return JsonToInt64(*v);
}

std::string JsonStringMember(const Json& object, std::string_view key) {
  const Json* v = JsonMember(object, key);
  // A member of another type also gives "", the same as a missing one.
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

void PutIfNotEmpty(OrderedJson& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

// Example: a"b becomes "a\"b", quotes included.
std::string JsonQuote(std::string_view text) { return DumpJson(Json(std::string(text))); }

}  // namespace varnel
