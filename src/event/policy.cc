/*
 * Decides which events are uploaded and trims their payloads before upload. ShouldUpload keeps
 * every event except quick, successful, silent tool_ran events for bookkeeping tools or read-only
 * shell commands, matched on normalized command text. SanitizeForUpload validates the event and
 * cuts each over-long string anywhere in the payload at a UTF-8 boundary. It marks the payload
 * when anything was cut, and swaps the whole payload for a two-flag object when the encoded event
 * still exceeds the size limit.
 */
#include "event/policy.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/strings.h"

namespace varnel::event {

namespace {

// Tool names that ShouldUpload drops, but only after the failure, duration and stderr checks have
// not already forced an upload.
constexpr std::array<std::string_view, 4> kBookkeepingTools = {
    "get_goal", "update_plan", "read_thread_terminal", "load_workspace_dependencies"};

// Commands worth reporting even when they succeed quickly: tests, builds,
// history-changing git operations and schema migrations.
constexpr std::array<std::string_view, 24> kSignificantFragments = {
    "npm run test", "npm test",       "npm run build",     "npm run typecheck",    "npm run lint",
    "pnpm test",    "pnpm build",     "yarn test",         "yarn build",           "go test",
    "cargo test",   "pytest",         "make",              "docker build",         "docker compose build",
    "docker compose up", "git commit", "git push",         "git merge",            "git rebase",
    "git cherry-pick", "git revert",  "prisma migrate",    "prisma db push"};

// A command containing one of these may write, so it is never read-only.
constexpr std::array<std::string_view, 4> kWriteIndicators = {" >", ">>", " tee ", "sed -i"};

// Inspection commands; the trailing blank of some entries is part of the
// entry, so "lsof" is not taken for "ls ".
constexpr std::array<std::string_view, 22> kReadOnlyPrefixes = {
    "rg ",          "grep ",         "sed ",       "cat ",          "ls ",
    "pwd",          "find ",         "head ",      "tail ",         "wc ",
    "nl ",          "git status",    "git diff",   "git show",      "git log",
    "git branch",   "git rev-parse", "git ls-files", "docker ps",   "docker logs",
    "docker compose ps", "docker compose logs"};


bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Length of the longest prefix of s (at most n bytes) that is valid UTF-8 as
// a whole; walks whole sequences instead of re-validating each candidate.
size_t validUtf8PrefixLength(std::string_view s, size_t n) {
  size_t i = 0;
  size_t valid = 0;
  // A continuation byte must also lie below n, so a sequence that runs past the limit counts as
  // incomplete.
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    } else {
      return valid;  // invalid lead byte: nothing from here on is valid
    }
    // A sequence straddling the limit is dropped whole: with n = 5 and a three-byte character
    // starting at index 4, the result is 4.
    if (i + len > n) return valid;
    for (size_t k = 1; k < len; ++k) {
      if (!cont(i + k)) return valid;
    }
    // The second byte's range excludes the overlong, surrogate and out-of-range encodings that the
    // lead-byte ranges alone still admit.
    if (len >= 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xE0 && c1 < 0xA0) return valid;   // overlong
      if (c == 0xED && c1 > 0x9F) return valid;   // surrogate
      if (c == 0xF0 && c1 < 0x90) return valid;   // overlong
      if (c == 0xF4 && c1 > 0x8F) return valid;   // above U+10FFFF
    }
    i += len;
    valid = i;
  }
  return valid;
}

Json sanitizeValue(const Json& v, bool* cut);

// A new object with every value sanitized; keys are kept whole.
Json sanitizeMap(const Json& m, bool* cut) {
  // A null payload stays null, so SanitizeForUpload adds no truncation flag to it.
  if (m.is_null()) return Json();
  if (!m.is_object()) return sanitizeValue(m, cut);
  Json out = Json::object();
  for (auto it = m.begin(); it != m.end(); ++it) out[it.key()] = sanitizeValue(it.value(), cut);
  return out;
}

Json sanitizeValue(const Json& v, bool* cut) {
  switch (v.type()) {
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // Strings within the limit are returned as they are and leave `cut` untouched.
      if (s.size() <= kStringLimit) return v;
      return Json(truncateStringBytes(s, static_cast<int64_t>(kStringLimit), cut));
    }
    case Json::value_t::object:
      return sanitizeMap(v, cut);
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& el : v) out.push_back(sanitizeValue(el, cut));
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

// Trims, collapses each run of ASCII whitespace to one blank and lowercases byte by byte; "  Git
// Status\n" becomes "git status".
std::string normalizeCommand(std::string_view cmd) {
  std::string out;
  out.reserve(cmd.size());
  std::string_view rest = TrimSpace(cmd);
  bool in_space = false;
  for (char c : rest) {
    if (IsSpaceASCII(c)) {
      in_space = true;
      continue;
    }
    if (in_space) out.push_back(' ');
    in_space = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Fragments match anywhere in the text, so "cmake ." counts as significant through "make".
bool isSignificantCommand(std::string_view normalized) {
  return std::any_of(kSignificantFragments.begin(), kSignificantFragments.end(),
                     [&](std::string_view f) { return contains(normalized, f); });
}

bool isReadOnlyCommand(std::string_view normalized) {
  if (normalized.empty()) return false;
  // Write indicators are checked before the prefixes, so "cat a > b" is not read-only even though
  // it starts with "cat ".
  for (std::string_view w : kWriteIndicators) {
    if (contains(normalized, w)) return false;
  }
  for (std::string_view p : kReadOnlyPrefixes) {
    // Equality with the trimmed entry lets a bare "ls" or "git status" match, while "lsof" neither
    // equals "ls" nor starts with "ls ".
    if (normalized == TrimSpace(p) || normalized.starts_with(p)) return true;
  }
  return false;
}

// Non-tool events always pass. A failure, a slow run or non-blank stderr forces an upload before
// the name is looked at. An empty command is uploaded, and a significant command wins over a
// read-only one.
bool ShouldUpload(const Event& e) {
  if (e.Type != kToolRan) return true;
  const Json& p = e.Payload;
  if (std::optional<int64_t> code = JsonInt64Member(p, "exit_code"); code && *code != 0) return true;
  if (std::optional<int64_t> ms = JsonInt64Member(p, "duration_ms"); ms && *ms >= kSlowToolCallMillis) return true;
  if (!TrimSpace(JsonStringMember(p, "stderr_redacted")).empty()) return true;
  std::string name = JsonStringMember(p, "command_name");
  if (std::find(kBookkeepingTools.begin(), kBookkeepingTools.end(), name) != kBookkeepingTools.end()) return false;
  if (name != "exec_command") return true;
  std::string c = normalizeCommand(JsonStringMember(p, "cmd"));
  if (c.empty()) return true;
  if (isSignificantCommand(c)) return true;
  return !isReadOnlyCommand(c);
}

std::string truncateStringBytes(std::string_view s, int64_t limit, bool* cut) {
  if (static_cast<int64_t>(s.size()) <= limit) return std::string(s);
  *cut = true;
  // The result never exceeds limit: the marker's room is taken from the kept bytes, and when limit
  // is smaller than the marker the prefix fills the limit with no marker.
  if (limit <= 0) return std::string();
  const int64_t marker = static_cast<int64_t>(kTruncationMarker.size());
  int64_t keep = limit - marker;
  if (keep < 0) keep = limit;
  size_t kept = validUtf8PrefixLength(s, static_cast<size_t>(keep));
  std::string out(s.substr(0, kept));
  if (limit >= marker) out += kTruncationMarker;
  return out;
}

Result<Sanitized> SanitizeForUpload(const Event& e) {
  if (Error err = e.Validate(); !err.ok()) return err;
  Sanitized out;
  out.event = e;
  bool cut = false;
  try {
    out.event.Payload = sanitizeMap(e.Payload, &cut);
    // The flag is only added to an object payload; a scalar or array payload is sanitized but not
    // flagged.
    if (cut && out.event.Payload.is_object()) out.event.Payload["_client_truncated"] = true;
  } catch (const std::exception& ex) {  // allocation failure on a huge payload
    return Error::New(std::string("sanitize payload: ") + ex.what());
  }
  std::string encoded = EncodeEvent(out.event);
  if (encoded.size() > kEventSizeLimit) {
    // Fallback when the sanitized event is still too large. Only the ID, type, time and session
    // remain, so if those alone exceed the limit the event is rejected.
    out.event.Payload = Json{{"_client_payload_dropped", true}, {"_client_truncated", true}};
    encoded = EncodeEvent(out.event);
    if (encoded.size() > kEventSizeLimit) {
      return Error::New(fmt::format("event payload too large after dropping payload: {} bytes", encoded.size()));
    }
    cut = true;
  }
  // `changed` is true after either string truncation or a dropped payload.
  out.changed = cut;
  return out;
}

}  // namespace varnel::event
