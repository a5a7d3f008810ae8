/*
 * Builds the HTTP service on cpp-httplib. Start checks the host, opens the store, loads the invite
 * codes, registers the agent and admin routes and binds. It then runs the accept loop on a thread
 * of its own and returns only once that loop is running or has ended. Route connects each agent
 * path to its handler, and the batch path reads its body in chunks so that the inflated size stays
 * capped. Stop and the destructor both stop the listener and join the thread.
 */
#include "tools/devserver/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace varnel::tools::devserver {
namespace {

// Batches are at most a hundred events; this leaves ample room and still
// bounds what one request can make the service hold.
constexpr size_t kMaxBodyBytes = 32u << 20;

}  // namespace

void ReplyJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(DumpJson(body), "application/json");
}

void ReplyError(httplib::Response& res, int status, const std::string& message) {
  ReplyJson(res, status, Json{{"error", message}});
}

Server::Server(Options options, Clock clock, std::unique_ptr<Store> store)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      store_(std::move(store)),
      http_(std::make_unique<httplib::Server>()) {}

Result<std::unique_ptr<Server>> Server::Start(const Options& options, Clock clock) {
  if (!IsLoopbackHost(options.host)) {
    return Error::New(fmt::format("refusing to listen on {}: only loopback addresses are allowed", options.host));
  }
  Result<std::unique_ptr<Store>> store = Store::Open(options.db);
  if (!store.ok()) return Error::Wrap(store.error(), "open store");
  std::unique_ptr<Server> server(new Server(options, std::move(clock), std::move(*store)));
  if (server->options_.host == "localhost") server->options_.host = "127.0.0.1";
  for (const std::string& code : options.invites) {
    if (Error e = server->store_->AddInvite(code, server->clock_()); !e.ok()) return Error::Wrap(e, "add invite");
  }
  server->Route();
  server->RouteAdmin();
  httplib::Server& http = *server->http_;
  http.set_payload_max_length(kMaxBodyBytes);
  if (options.verbose) {
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "devserver: %s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }
  // bind_to_any_port returns the port it chose. A failed bind in either branch leaves port_ at
  // zero or below, which the single check below catches.
  if (options.port == 0) {
    server->port_ = http.bind_to_any_port(server->options_.host);
  } else if (http.bind_to_port(server->options_.host, options.port)) {
    server->port_ = options.port;
  } else {
    server->port_ = -1;
  }
  if (server->port_ <= 0) {
    return Error::New(fmt::format("listen on {}:{}: cannot bind", server->options_.host, options.port));
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The thread uses http by reference; it stays valid because the Server that owns http_ joins
  // this thread in Stop, which its destructor calls.
  server->thread_ = std::thread([&http, ended] {
    http.listen_after_bind();
    ended->store(true);
  });
  // Stop only takes effect once the accept loop runs, so wait for it.
  while (!http.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An ended loop that was never seen running means listen_after_bind returned without serving;
  // the error is returned, and the server is destroyed on the way out.
  if (ended->load()) return Error::New(fmt::format("serve on {}: accept loop ended at once", server->url()));
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // A thread that never started or was already joined leaves nothing to stop, so a second Stop, or
  // the destructor after Stop, returns at once.
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
}

std::string Server::url() const { return fmt::format("http://{}:{}", options_.host, port_); }

void Server::Route() {
  httplib::Server& http = *http_;
  http.Post("/api/v1/plugin/register-device",
            [this](const httplib::Request& req, httplib::Response& res) { HandleRegister(req, res); });
  // The body is collected here, after the transport has inflated a gzip
  // body, so the size of the inflated batch is bounded as well.
  http.Post("/api/v1/plugin/events/batch",
            [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
              std::string body;
              bool too_large = false;
              bool ok = reader([&](const char* data, size_t n) {
                // The check runs before appending, so the body never grows past kMaxBodyBytes.
                // Returning false stops the reader, and too_large is tested first so that case
                // answers 413, not 400.
                if (body.size() + n > kMaxBodyBytes) {
                  too_large = true;
                  return false;
                }
                body.append(data, n);
                return true;
              });
              if (too_large) return ReplyError(res, 413, "batch body too large");
              if (!ok) return ReplyError(res, 400, "unreadable body");
              HandleBatch(req, res, body);
            });
  http.Post("/api/v1/plugin/heartbeat",
            [this](const httplib::Request& req, httplib::Response& res) { HandleHeartbeat(req, res); });
  http.Get("/api/health/ready", [this](const httplib::Request& req, httplib::Response& res) { HandleReady(req, res); });
  http.Get("/artifacts/(.+)",
           [this](const httplib::Request& req, httplib::Response& res) { HandleArtifact(req, res); });
  // An exception that escapes a handler becomes a JSON 500 with its what() text; a non-standard
  // exception keeps "internal error".
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ReplyError(res, 500, what);
  });
}

}  // namespace varnel::tools::devserver
