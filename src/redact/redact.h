// Secret redaction: replaces substrings that look like credentials with a
// marker naming their kind, and reports each replacement with a short,
// non-reversible fingerprint so leaks can be counted without sending them.
//
// Thread-safety: Redact and fingerprint may be called from any number of
// threads at once; the compiled patterns are built once and read-only.
#ifndef VARNEL_REDACT_REDACT_H_
#define VARNEL_REDACT_REDACT_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace varnel::redact {

// One replacement.
struct Hit {
  std::string Kind;         // "kind": the pattern's kind name
  std::string Fingerprint;  // "fingerprint": "sha256:" + 16 hex characters
};

// All replacements of one Redact call, in the order they were made.
struct Report {
  std::vector<Hit> Hits;  // "hits"; JSON null when empty

  // {"hits":[{"kind":...,"fingerprint":...},...]} or {"hits":null}.
  OrderedJson ToJson() const;
  // The same value as a payload member. Payload maps keep their keys in
  // ascending order, so there each hit reads "fingerprint" before "kind".
  Json ToPayloadJson() const;
};

struct Redacted {
  std::string text;  // the input with every secret replaced by its marker
  Report report;
};

// Applies the secret patterns in their fixed order, each over the output of
// the one before, replacing every match with "[REDACTED:<kind>]". Never fails.
Redacted Redact(std::string_view text);

// "sha256:" followed by the first 16 lower-case hex characters of the
// SHA-256 digest of `matched`; depends on nothing else.
std::string fingerprint(std::string_view matched);

// The pattern kinds in the order they are applied.
const std::vector<std::string>& Kinds();

}  // namespace varnel::redact

#endif  // VARNEL_REDACT_REDACT_H_
