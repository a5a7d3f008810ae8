// The local service: routes the agent's calls and the admin endpoints to the
// store and the controls, and serves update artifacts.
//
// Start binds a loopback address and serves on a thread of its own until
// Stop (or destruction). All handlers may run concurrently.
#ifndef VARNEL_TOOLS_DEVSERVER_SERVER_H_
#define VARNEL_TOOLS_DEVSERVER_SERVER_H_

#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/time.h"
#include "tools/devserver/controls.h"
#include "tools/devserver/options.h"
#include "tools/devserver/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace varnel::tools::devserver {

class Server {
 public:
  // Opens the store, adds the invite codes, binds and starts serving.
  // Refuses hosts that are not loopback addresses.
  static Result<std::unique_ptr<Server>> Start(const Options& options, Clock clock = SystemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops serving; waits for the serving thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT": the base URL the agent is given.
  std::string url() const;

  Controls& controls() { return controls_; }
  Store& store() { return *store_; }

 private:
  Server(Options options, Clock clock, std::unique_ptr<Store> store);
  void Route();
  void RouteAdmin();

  // Agent calls.
  void HandleRegister(const httplib::Request& req, httplib::Response& res);
  void HandleBatch(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void HandleHeartbeat(const httplib::Request& req, httplib::Response& res);
  void HandleReady(const httplib::Request& req, httplib::Response& res);
  void HandleArtifact(const httplib::Request& req, httplib::Response& res);

  // The device behind the request's bearer token; answers 401 (unknown) or
  // 500 itself and returns nullopt when there is none.
  std::optional<Device> Authenticate(const httplib::Request& req, httplib::Response& res);

  Options options_;
  Clock clock_;
  std::unique_ptr<Store> store_;
  Controls controls_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

// Writes `body` as the JSON answer with `status`.
void ReplyJson(httplib::Response& res, int status, const Json& body);
// The readiness answer: "checks" with database, migrations and redis each
// {"ok": stores_ok}, and queues with the given issues (texts).
Json ReadinessBody(bool stores_ok, const Json& queue_issues);
// {"error": message} with `status`.
void ReplyError(httplib::Response& res, int status, const std::string& message);

}  // namespace varnel::tools::devserver

#endif  // VARNEL_TOOLS_DEVSERVER_SERVER_H_
