// The JSON value type of the code base and the few helpers every module needs.
//
// Json objects keep their members in ascending key order, which is the order
// the system writes maps in. Records whose members must appear in a fixed
// order are written with OrderedJson or by hand.
//
// Nothing here throws: parsing reports failure as nullopt, and encoding
// replaces invalid UTF-8 with U+FFFD.
#ifndef VARNEL_BASE_JSON_H_
#define VARNEL_BASE_JSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact encoding; invalid UTF-8 in strings is replaced, never thrown.
std::string DumpJson(const Json& value);
std::string DumpJson(const OrderedJson& value);
// Encoding indented by `indent` spaces per level.
std::string DumpJsonIndented(const Json& value, int indent);
std::string DumpJsonIndented(const OrderedJson& value, int indent);

// Parses one JSON text. Returns nullopt when the text is not exactly one JSON
// value (trailing white space is allowed).
std::optional<Json> ParseJson(std::string_view text);
std::optional<OrderedJson> ParseOrderedJson(std::string_view text);

// A numeric value as int64: an integer within range, or a double without
// fractional part within range. Anything else (strings, fractions, absent) is
// nullopt.
std::optional<int64_t> JsonToInt64(const Json& value);
// Member `key` of an object through JsonToInt64; nullopt when `object` is not
// an object or lacks the key.
std::optional<int64_t> JsonInt64Member(const Json& object, std::string_view key);
// Member `key` when it is a string, otherwise "".
std::string JsonStringMember(const Json& object, std::string_view key);
// Member `key` when present, otherwise nullptr.
const Json* JsonMember(const Json& object, std::string_view key);

// Sets object[key] = value unless value is empty (for optional members).
void PutIfNotEmpty(OrderedJson& object, const char* key, const std::string& value);

// A JSON string literal for `text` (with quotes), invalid UTF-8 replaced.
std::string JsonQuote(std::string_view text);

}  // namespace varnel

#endif  // VARNEL_BASE_JSON_H_
