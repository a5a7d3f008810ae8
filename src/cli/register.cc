#include "cli/register.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/runtime_dir.h"
#include "cli/version.h"
#include "keystore/keystore.h"

namespace varnel::cli {

namespace {

// --- RFC 3986 syntax, as far as the base URL needs it -----------------------

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// True when every character of `text` is in the set of `allowed` or part of
// a well-formed percent-encoding.
template <typename Allowed>
bool allEncoded(std::string_view text, Allowed allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && !allowed(c)) {
      return false;
    }
  }
  return true;
}

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // IP-literal: an IPv6 address or an IPvFuture, checked for its alphabet.
    if (host.size() < 3 || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.front() == 'v' || inner.front() == 'V') {
      return allEncoded(inner, [](char c) { return c == ':'; }) &&
             inner.find('%') == std::string_view::npos && inner.find('.') != std::string_view::npos;
    }
    for (char c : inner) {
      if (!isHexDigit(c) && c != ':' && c != '.') return false;
    }
    return inner.find(':') != std::string_view::npos;
  }
  return allEncoded(host, [](char) { return false; });  // reg-name or IPv4
}

bool validPort(std::string_view port) {
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;
};

// Parses an absolute URI with an authority ("scheme://authority/path?query#fragment").
// A URI without an authority has no host, so it is refused here as well.
std::optional<ParsedURL> parseAbsoluteURL(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!allEncoded(authority.substr(0, at), [](char c) { return c == ':'; })) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    host = authority.substr(0, port_colon);
    if (!validPort(authority.substr(port_colon + 1))) return std::nullopt;
  }
  if (!validHost(host)) return std::nullopt;

  // Path, query and fragment: pchar plus "/" and "?"; one "#" at most.
  size_t hash = tail.find('#');
  std::string_view before_fragment = tail.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : tail.substr(hash + 1);
  auto pcharOrSlash = [](char c) { return c == ':' || c == '@' || c == '/' || c == '?'; };
  size_t query = before_fragment.find('?');
  if (!allEncoded(before_fragment.substr(0, query), [](char c) { return c == ':' || c == '@' || c == '/'; })) {
    return std::nullopt;
  }
  if (query != std::string_view::npos && !allEncoded(before_fragment.substr(query + 1), pcharOrSlash)) {
    return std::nullopt;
  }
  if (!allEncoded(fragment, pcharOrSlash)) return std::nullopt;

  return ParsedURL{ToLowerASCII(scheme), std::string(host)};
}

// --- registration ----------------------------------------------------------

struct registerResp {
  std::string device_id;
  std::string upload_token;
};

// Parses the body, reporting the parser's own text (without the library's
// bracketed exception tag) for a body that is not JSON.
Result<Json> parseJsonBody(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    std::string_view text = e.what();
    if (!text.empty() && text.front() == '[') {
      size_t close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return Error::New(std::string(text));
  }
}

Result<registerResp> parseRegisterResp(const std::string& body) {
  Result<Json> doc = parseJsonBody(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Error::New("invalid register response: expected a JSON object");
  registerResp resp;
  for (auto [key, out] : {std::pair{"device_id", &resp.device_id}, std::pair{"upload_token", &resp.upload_token}}) {
    const Json* member = JsonMember(*doc, key);
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) return Error::New(fmt::format("invalid register response: {} is not a string", key));
    *out = member->get<std::string>();
  }
  // An answer without both credentials would leave the device unusable while
  // reporting success, and would replace a working registration with empty
  // values; it is refused before anything is stored or wiped.
  if (resp.device_id.empty() || resp.upload_token.empty()) {
    return Error::New("invalid register response: device_id and upload_token are required");
  }
  return resp;
}

}  // namespace

Result<std::string> normalizeBaseURL(const std::string& raw) {
  std::string_view trimmed = TrimSpace(raw);
  std::optional<ParsedURL> url;
  if (!trimmed.empty()) url = parseAbsoluteURL(trimmed);
  if (!url.has_value() || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Error::New("base-url must be a non-empty http or https URL");
  }
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

Error Init(const std::string& base_url, const std::string& invite_code) {
  Result<int64_t> running = readRunningPid();
  if (!running.ok()) return Error::Wrap(running.error(), "could not determine running state");
  if (*running > 0) return Error::New(fmt::format("varnel is running (pid {}); run `varnel stop` before init", *running));

  Result<std::string> base = normalizeBaseURL(base_url);
  if (!base.ok()) return base.error();

  OrderedJson req = OrderedJson::object();
  req["invite_code"] = invite_code;
  req["plugin_version"] = GetPluginVersionInfo().Version;
  req["os"] = "windows";

  HttpRequest request;
  request.method = "POST";
  request.url = *base + kRegisterDevicePath;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = DumpJson(req);
  request.timeout = kRegisterTimeout;
  Result<HttpResponse> response = HttpDo(request);
  if (!response.ok()) return response.error();

  if (response->status >= 400) return Error::New(fmt::format("register failed {}: {}", response->status, response->body));
  Result<registerResp> resp = parseRegisterResp(response->body);
  if (!resp.ok()) return resp.error();

  keystore::Keystore& store = keystore::ProcessKeystore();
  if (Error err = store.Set(keystore::kBaseURLKey, *base); !err.ok()) return err;
  if (Error err = store.Set(keystore::kDeviceIDKey, resp->device_id); !err.ok()) return err;
  if (Error err = store.Set(keystore::kUploadTokenKey, resp->upload_token); !err.ok()) return err;

  // A newly registered device starts from a clean slate: no progress and no
  // queued events from an earlier registration. The buffer key stays.
  if (runtimeDirPath().ok()) {
    RemoveFileIfExists(collectorStatePath()).IgnoreError();
    removeBufferFiles(bufferPath());
  }

  fmt::print("registered device {}\n", resp->device_id);
  std::fflush(stdout);
  return Error();
}

}  // namespace varnel::cli
