#include "redact/redact.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <re2/re2.h>

#include "base/hash.h"

namespace varnel::redact {

namespace {

// A pattern and what every match of it must begin with, which lets the scan
// skip text that cannot hold a match without running the regular expression
// over it. Matching itself is always done by RE2 with the whole text as
// context, so the result is that of a plain left-to-right scan.
struct PatternSource {
  const char* kind;
  const char* regex;
  // Literal texts one of which starts every match; empty for the 40-character
  // pattern, whose matches lie inside a run of its class characters.
  std::vector<std::string_view> prefixes;
};

struct Pattern {
  std::string kind;
  std::string marker;
  std::unique_ptr<RE2> re;
  std::vector<std::string_view> prefixes;
};

// Order matters: Anthropic keys also have the OpenAI form, so they must be
// replaced first to be reported under their own kind.
const PatternSource kPatternSources[] = {
    {"anthropic_api_key", R"(sk-ant-[A-Za-z0-9_\-]{10,})", {"sk-ant-"}},
    {"openai_api_key", R"(sk-(?:proj-)?[A-Za-z0-9_\-]{20,})", {"sk-"}},
    {"github_fine_grained_pat", R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)", {"github_pat_"}},
    {"github_pat", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}\b)", {"gh"}},
    {"gitlab_pat", R"(\bglpat-[A-Za-z0-9_\-]{20,}\b)", {"glpat-"}},
    {"aws_access_key_id", R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)", {"AKIA", "ASIA"}},
    {"aws_secret_access_key", R"(\b[A-Za-z0-9/+]{40}\b)", {}},
    {"private_key_pem", R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)",
     {"-----BEGIN "}},
};

constexpr size_t kSecretRunLength = 40;

bool inSecretClass(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+';
}

const std::vector<Pattern>& patterns() {
  // Compiled once. Every class in the patterns is ASCII, so Latin-1 mode
  // gives the same matches as UTF-8 mode on valid text, lets "." match any
  // byte of invalid text, and is faster. Never destroyed, so threads still
  // running at exit can go on using it.
  static const std::vector<Pattern>* const table = [] {
    auto* t = new std::vector<Pattern>();
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    for (const PatternSource& src : kPatternSources) {
      auto re = std::make_unique<RE2>(src.regex, opts);
      if (!re->ok()) {
        // A broken built-in pattern would silently leak secrets; refuse to run.
        std::fprintf(stderr, "redact: pattern %s does not compile: %s\n", src.kind, re->error().c_str());
        std::abort();
      }
      t->push_back(Pattern{src.kind, std::string("[REDACTED:") + src.kind + "]", std::move(re), src.prefixes});
    }
    return t;
  }();
  return *table;
}

// Finds the leftmost match of `p` starting at or after `pos`.
class Matcher {
 public:
  Matcher(const Pattern& p, const std::string& text) : p_(p), text_(text) {
    for (std::string_view prefix : p.prefixes) next_.push_back(std::string_view(text).find(prefix));
  }

  bool Next(size_t pos, re2::StringPiece* m) {
    return p_.prefixes.empty() ? nextInRun(pos, m) : nextAtPrefix(pos, m);
  }

 private:
  // Every match begins with one of the prefixes, so the candidates are the
  // prefix positions in text order; at each, an anchored match is tried.
  bool nextAtPrefix(size_t pos, re2::StringPiece* m) {
    const std::string_view text(text_);
    while (true) {
      size_t cand = std::string_view::npos;
      for (size_t i = 0; i < p_.prefixes.size(); ++i) {
        if (next_[i] != std::string_view::npos && next_[i] < pos) next_[i] = text.find(p_.prefixes[i], pos);
        cand = std::min(cand, next_[i]);
      }
      if (cand == std::string_view::npos) return false;
      if (p_.re->Match(text_, cand, text_.size(), RE2::ANCHOR_START, m, 1)) return true;
      pos = cand + 1;
    }
  }

  // A match consists of class characters only, so it lies inside a run of
  // them at least 40 long; only such runs are searched.
  bool nextInRun(size_t pos, re2::StringPiece* m) {
    const size_t n = text_.size();
    while (pos < n) {
      while (pos < n && !inSecretClass(static_cast<unsigned char>(text_[pos]))) ++pos;
      size_t end = pos;
      while (end < n && inSecretClass(static_cast<unsigned char>(text_[end]))) ++end;
      if (end - pos >= kSecretRunLength && p_.re->Match(text_, pos, end, RE2::UNANCHORED, m, 1)) return true;
      pos = end;
    }
    return false;
  }

  const Pattern& p_;
  const std::string& text_;
  std::vector<size_t> next_;  // next position of each prefix; npos for none
};

// Replaces every non-overlapping match of `p` in `text`, leftmost first,
// appending one hit per match. The whole text stays the matching context so
// that word boundaries at a resumed position see the preceding byte.
std::string replaceAll(const Pattern& p, std::string text, std::vector<Hit>* hits) {
  std::string out;
  bool replaced = false;
  size_t copied = 0;  // bytes of `text` already handled
  size_t pos = 0;
  Matcher matcher(p, text);
  re2::StringPiece m;
  while (pos <= text.size() && matcher.Next(pos, &m)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    if (!replaced) out.reserve(text.size());
    replaced = true;
    out.append(text, copied, start - copied);
    out += p.marker;
    hits->push_back(Hit{p.kind, fingerprint(std::string_view(m.data(), m.size()))});
    copied = end;
    pos = end > start ? end : end + 1;  // no pattern matches empty; guard anyway
  }
  if (!replaced) return text;  // keep the buffer as it is
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string fingerprint(std::string_view matched) {
  Sha256Digest d = Sha256(matched);
  return "sha256:" + HexEncode(d.data(), 8);
}

Redacted Redact(std::string_view text) {
  Redacted r;
  r.text = std::string(text);
  for (const Pattern& p : patterns()) r.text = replaceAll(p, std::move(r.text), &r.report.Hits);
  return r;
}

const std::vector<std::string>& Kinds() {
  static const std::vector<std::string>* const kinds = [] {
    auto* k = new std::vector<std::string>();
    for (const PatternSource& src : kPatternSources) k->push_back(src.kind);
    return k;
  }();
  return *kinds;
}

OrderedJson Report::ToJson() const {
  OrderedJson j = OrderedJson::object();
  if (Hits.empty()) {
    j["hits"] = nullptr;
    return j;
  }
  OrderedJson list = OrderedJson::array();
  for (const Hit& h : Hits) {
    OrderedJson item = OrderedJson::object();
    item["kind"] = h.Kind;
    item["fingerprint"] = h.Fingerprint;
    list.push_back(std::move(item));
  }
  j["hits"] = std::move(list);
  return j;
}

Json Report::ToPayloadJson() const { return Json(ToJson()); }

}  // namespace varnel::redact
