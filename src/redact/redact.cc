#include "redact/redact.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <re2/re2.h>

#include "base/hash.h"

namespace varnel::redact {

namespace {

struct Pattern {
  std::string kind;
  std::unique_ptr<RE2> re;
};

// Order matters: Anthropic keys also have the OpenAI form, so they must be
// replaced first to be reported under their own kind.
constexpr std::pair<const char*, const char*> kPatternSources[] = {
    {"anthropic_api_key", R"(sk-ant-[A-Za-z0-9_\-]{10,})"},
    {"openai_api_key", R"(sk-(?:proj-)?[A-Za-z0-9_\-]{20,})"},
    {"github_fine_grained_pat", R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)"},
    {"github_pat", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}\b)"},
    {"gitlab_pat", R"(\bglpat-[A-Za-z0-9_\-]{20,}\b)"},
    {"aws_access_key_id", R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)"},
    {"aws_secret_access_key", R"(\b[A-Za-z0-9/+]{40}\b)"},
    {"private_key_pem", R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)"},
};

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
    for (const auto& [kind, source] : kPatternSources) {
      auto re = std::make_unique<RE2>(source, opts);
      if (!re->ok()) {
        // A broken built-in pattern would silently leak secrets; refuse to run.
        std::fprintf(stderr, "redact: pattern %s does not compile: %s\n", kind, re->error().c_str());
        std::abort();
      }
      t->push_back(Pattern{kind, std::move(re)});
    }
    return t;
  }();
  return *table;
}

// Replaces every non-overlapping match of `p` in `text`, leftmost first,
// appending one hit per match. The whole text stays the matching context so
// that word boundaries at a resumed position see the preceding byte.
std::string replaceAll(const Pattern& p, std::string text, std::vector<Hit>* hits) {
  const std::string marker = "[REDACTED:" + p.kind + "]";
  std::string out;
  bool replaced = false;
  size_t copied = 0;  // bytes of `text` already handled
  size_t pos = 0;
  re2::StringPiece input(text);
  re2::StringPiece m;
  while (pos <= text.size() && p.re->Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    if (!replaced) out.reserve(text.size());
    replaced = true;
    out.append(text, copied, start - copied);
    out += marker;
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
    for (const auto& [kind, source] : kPatternSources) k->push_back(kind);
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

Json Report::ToPayloadJson() const {
  Json j = Json::object();
  if (Hits.empty()) {
    j["hits"] = nullptr;
    return j;
  }
  Json list = Json::array();
  for (const Hit& h : Hits) list.push_back(Json{{"kind", h.Kind}, {"fingerprint", h.Fingerprint}});
  j["hits"] = std::move(list);
  return j;
}

}  // namespace varnel::redact
