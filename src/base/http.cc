/*
 * Runs one HTTP exchange per call through a fresh libcurl easy handle. HttpDo fills a Transfer
 * record that the body, header and progress callbacks share. The body goes either to the response
 * string, up to a cap, or to a download file. Headers are collected with lower-case names, and the
 * progress callback polls the cancel token. After the transfer, libcurl result codes are mapped to
 * errors prefixed with the verb and URL, and cancellation wraps kErrHttpCancelled. IsHttpUrl
 * checks a URL with libcurl's URL parser.
 */
#include "base/http.h"

#include "base/strings.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <mutex>

namespace varnel {

const Error kErrHttpCancelled = Error::New("context canceled");

namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must run once before handles are used; call_once makes the first caller do it
  // even when threads race.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on HttpDo's stack while curl_easy_perform runs; capped and write_failed tell HttpDo why a
// callback stopped the transfer.
struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  std::FILE* file = nullptr;
  bool capped = false;
  bool write_failed = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->file != nullptr) {
    if (std::fwrite(data, 1, n, t->file) != n) {
      t->write_failed = true;
      return 0;
    }
    return n;
  }
  // Example: a cap of 10 with 4 bytes kept and an 8-byte chunk gives room 6, so six bytes are kept
  // and the transfer is stopped.
  size_t room = t->request->max_response_bytes - t->response->body.size();
  if (n > room) {
    t->response->body.append(data, room);
    t->capped = true;
    return 0;  // stops the transfer; reported as success below
  }
  t->response->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();  // a new response after a redirect
    return n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the header block, are skipped.
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value(TrimSpace(std::string_view(line).substr(colon + 1)));
  t->response->headers.emplace_back(std::move(name), std::move(value));
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
  return (t->request->cancel != nullptr && t->request->cancel->Cancelled()) ? 1 : 0;
}

std::string VerbName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string v = method;
  // Only letters after the first are lowered: "POST" becomes "Post" and "DELETE" becomes "Delete".
  for (size_t i = 1; i < v.size(); ++i) v[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
  return v;
}

}  // namespace

bool IsHttpUrl(const std::string& url) {
  GlobalInit();
  CURLU* u = curl_url();
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string s = scheme;
      // Any other scheme is rejected, and so is a URL without a host, because getting its host
      // fails and ok stays false.
      ok = (s == "http" || s == "https") && host != nullptr && host[0] != '\0';
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

Result<HttpResponse> HttpDo(const HttpRequest& request) {
  GlobalInit();
  // A token that is already cancelled fails the call before any handle is created.
  if (request.cancel != nullptr && request.cancel->Cancelled()) {
    return Error::WrapAs(kErrHttpCancelled, VerbName(request.method) + " \"" + request.url + "\": context canceled");
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error::New("http: cannot create a handle");
  HttpResponse response;
  Transfer transfer{&request, &response};
  if (!request.download_to.empty()) {
    transfer.file = std::fopen(request.download_to.c_str(), "wb");
    if (transfer.file == nullptr) {
      curl_easy_cleanup(curl);
      return Error::New("create " + request.download_to.string() + ": cannot open file");
    }
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise send "Expect: 100-continue" for large bodies.
  headers = curl_slist_append(headers, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // libcurl runs progress callbacks only with NOPROGRESS off, and that callback carries the
  // cancellation check.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (request.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Every method other than GET sends the body, even when it is empty.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Keep POST on 301/302 the way browsers and common clients do not: a
    // redirected upload must not silently turn into a GET.
    curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status is read before the handle is cleaned up; it stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (transfer.file != nullptr && std::fclose(transfer.file) != 0) transfer.write_failed = true;

  std::string prefix = VerbName(request.method) + " \"" + request.url + "\": ";
  // Hitting the cap makes OnBody return 0, which libcurl reports as a write error; with capped
  // set, that is treated as success.
  if (rc == CURLE_WRITE_ERROR && transfer.capped) rc = CURLE_OK;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error::WrapAs(kErrHttpCancelled, prefix + "context canceled");
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return Error::New(prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  // Checked after the cancel and timeout cases, so those take precedence over a failed file write.
  if (transfer.write_failed) return Error::New(prefix + "write " + request.download_to.string() + " failed");
  if (rc != CURLE_OK) {
    // errbuf holds libcurl's detailed message when it set one; otherwise the generic text for the
    // code is used.
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error::New(prefix + reason);
  }
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace varnel
