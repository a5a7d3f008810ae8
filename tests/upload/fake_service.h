// An in-process stand-in for the service: a loopback HTTP server whose
// answers a test scripts per request, recording every request it receives.
#ifndef VARNEL_TESTS_UPLOAD_FAKE_SERVICE_H_
#define VARNEL_TESTS_UPLOAD_FAKE_SERVICE_H_

// Must match how the system's cpp-httplib library was built.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace varnel::upload::testing {

struct RecordedRequest {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string content_encoding;
  std::string body;  // decompressed by the server when gzip-encoded
  Json json;         // body parsed (null when not JSON)
};

struct Answer {
  int status = 200;
  std::string body;
};

class FakeService {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  explicit FakeService(Handler handler = nullptr) : handler_(std::move(handler)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r;
      r.path = req.path;
      r.authorization = req.get_header_value("Authorization");
      r.content_type = req.get_header_value("Content-Type");
      r.content_encoding = req.get_header_value("Content-Encoding");
      r.body = req.body;
      r.json = ParseJson(r.body).value_or(Json());
      Handler h;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        h = handler_;
      }
      Answer a = h ? h(r) : Answer{200, "{}"};
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    server_.Post(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }
  // Polls until at least `n` requests arrived or `limit` passes.
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count() >= n;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

// A batch answer accepting every event of the request.
inline Answer AcceptAll(const RecordedRequest& r) {
  Json accepted = Json::array();
  for (const Json& e : r.json.value("events", Json::array())) accepted.push_back(e.value("event_id", ""));
  return Answer{200, DumpJson(Json{{"accepted", accepted}})};
}

}  // namespace varnel::upload::testing

#endif  // VARNEL_TESTS_UPLOAD_FAKE_SERVICE_H_
