/*
 * Drives end-to-end runs: it spawns the development service and varnel processes as Child objects
 * whose output is appended to log files, waits on them by polling, and talks to the service over
 * HTTP. A Harness owns one temporary directory holding the home, service database and every
 * process log; its constructor starts the service and reads its URL from the service log, and its
 * destructor stops it. Free functions build the JSON lines of rollout and history files and append
 * them to disk.
 */
#include "e2e/agent_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/process.h"
#include "base/hash.h"
#include "base/random.h"

extern char** environ;

namespace varnel::e2e {
namespace {

// environ with `overrides` ("NAME=value") replacing or adding entries.
std::vector<std::string> MergedEnv(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : overrides) replaced |= o.substr(0, o.find('=')) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::string NewUUID() {
  // Slices 32 random hex digits into 8-4-4-4-12 groups, putting a literal 7 and a literal a in
  // place of hex[12] and hex[16].
  std::string hex = HexEncode(RandomBytes(16));
  return fmt::format("{}-{}-7{}-a{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(13, 3), hex.substr(17, 3),
                     hex.substr(20, 12));
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output)
    : output_(output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is opened for appending with mode 0600, standard error is made a copy of it,
  // and standard input reads /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> merged = MergedEnv(env);
  // envp points into merged, which stays alive until after posix_spawn.
  for (std::string& e : merged) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is used as a path as given; posix_spawn does not search PATH.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // On spawn failure pid_ stays -1, so started() is false and Wait, Signal and the destructor do
  // nothing.
  pid_ = rc == 0 ? pid : -1;
}

// The source's pid is cleared so its destructor does not kill the moved child.
Child::Child(Child&& other) noexcept : pid_(other.pid_), output_(std::move(other.output_)) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A child still owned by the target is killed and reaped before being replaced.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = other.pid_;
    output_ = std::move(other.output_);
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

// Polls waitpid without blocking every 20 ms until the child is reaped or the limit passes; on
// timeout the child keeps running and stays owned.
std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Cleared after reaping so the destructor does not signal a reused pid.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Killed by a signal maps to 128 plus its number, for example 143 for SIGTERM.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Child::Output() const { return varnel::testing::ReadFileOrEmpty(output_); }

// Checks once more after the deadline, so with a zero limit pred is still called once.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

// home_ is built from dir_, which relies on dir_ being declared before home_.
Harness::Harness() : home_(dir_.path() / "home") {
  fs::create_directories(codexHome());
  fs::path server = varnel::testing::BuildDir() / "tools" / "bin" / "varnel-devserver";
  fs::path out = dir_.path() / "service.log";
  service_ = Child({server.string(), "--invite", kInvite, "--db", (dir_.path() / "service.db").string()}, {}, out);
  // The result is not checked; if the line never appears, url_ stays empty and serviceUp() is
  // false.
  Eventually([&] { return service_.Output().find("listening on ") != std::string::npos; },
             std::chrono::seconds(10));
  std::string text = service_.Output();
  size_t at = text.find("listening on ");
  if (at != std::string::npos) {
    size_t start = at + std::string("listening on ").size();
    // Takes the rest of that line as the base URL, or the rest of the log if no line feed follows.
    url_ = text.substr(start, text.find('\n', start) - start);
  }
}

Harness::~Harness() {
  service_.Signal(SIGTERM);
  // If the service outlives the five seconds, the Child destructor later kills it.
  service_.Wait(std::chrono::seconds(5));
}

fs::path Harness::binary() const { return varnel::testing::BuildDir() / "varnel"; }

std::vector<std::string> Harness::env() const {
  std::string path = (varnel::testing::BuildDir() / "tools" / "bin").string();
  if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
  // An empty VARNEL_BASE_URL overrides any inherited value, and the stubs directory comes first on
  // PATH.
  return {"HOME=" + home_.string(), "PATH=" + path, "VARNEL_WINSTUB_STATE=" + (dir_.path() / "winstub").string(),
          "VARNEL_BASE_URL="};
}

Harness::RunResult Harness::Varnel(const std::vector<std::string>& args) {
  // Shares the counter with StartAgent, so every command and agent log gets a distinct file name.
  fs::path out = dir_.path() / fmt::format("cmd-{}.log", ++agents_);
  std::vector<std::string> argv = {binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, env(), out);
  std::optional<int> code = c.Wait(std::chrono::seconds(60));
  // A run that times out reports -1 and is killed when c is destroyed.
  return RunResult{code.value_or(-1), c.Output()};
}

void Harness::Init() {
  RunResult r = Varnel({"init", "--base-url", url_, kInvite});
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

Child Harness::StartAgent() {
  fs::path out = dir_.path() / fmt::format("agent-{}.log", ++agents_);
  return Child({binary().string(), "run"}, env(), out);
}

Json Harness::Get(const std::string& path) {
  HttpRequest req;
  req.url = url_ + path;
  req.timeout = std::chrono::seconds(10);
  Result<HttpResponse> r = HttpDo(req);
  // Transport errors, non-200 statuses and unparsable bodies all yield a null Json.
  if (!r.ok() || r->status != 200) return Json();
  return ParseJson(r->body).value_or(Json());
}

Json Harness::Post(const std::string& path, const Json& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url_ + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = DumpJson(body);
  req.timeout = std::chrono::seconds(10);
  Result<HttpResponse> r = HttpDo(req);
  if (!r.ok() || r->status != 200) return Json();
  return ParseJson(r->body).value_or(Json());
}

std::vector<Json> Harness::Events(const std::string& kind) {
  // An empty kind asks for every event, without a query string.
  Json list = Get("/admin/events" + (kind.empty() ? std::string() : "?kind=" + kind)).value("events", Json::array());
  return std::vector<Json>(list.begin(), list.end());
}

std::string Stamp(Time t) {
  CivilTime c = t.UTC().Civil();
  // Millisecond digits are truncated from the nanoseconds, not rounded.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanos / 1000000);
}

Session NewRollout(const fs::path& codex_home, const std::string& cwd) {
  Time now = Time::Now();
  // Local time names the directory and file, while the session_meta timestamp is written in UTC by
  // Stamp.
  CivilTime l = now.Local().Civil();
  Session s;
  s.id = NewUUID();
  s.path = codex_home / "sessions" / fmt::format("{:04d}", l.year) / fmt::format("{:02d}", l.month) /
           fmt::format("{:02d}", l.day) /
           fmt::format("rollout-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}-{}.jsonl", l.year, l.month, l.day, l.hour,
                       l.minute, l.second, s.id);
  fs::create_directories(s.path.parent_path());
  Json meta = {{"id", s.id},
               {"timestamp", Stamp(now)},
               {"cwd", cwd},
               {"originator", "codex_cli_rs"},
               {"cli_version", "0.98.0"},
               {"source", "cli"},
               {"model_provider", "openai"},
               {"base_instructions", {{"text", "You are a coding agent."}}}};
  OrderedJson line = {{"timestamp", Stamp(now)}, {"type", "session_meta"}, {"payload", OrderedJson(meta)}};
  AppendLine(s.path, DumpJson(line));
  return s;
}

void AppendLine(const fs::path& file, const std::string& line) {
  // Reopens in append mode for each line; binary mode keeps the line feed untranslated.
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
}

namespace {
std::string EventMsg(Time t, const Json& payload) {
  OrderedJson line = {{"timestamp", Stamp(t)}, {"type", "event_msg"}, {"payload", OrderedJson(payload)}};
  return DumpJson(line);
}
}  // namespace

std::string HistoryLine(const std::string& session_id, Time t, const std::string& text) {
  // ts is whole Unix seconds, unlike the millisecond stamps of rollout lines.
  OrderedJson line = {{"session_id", session_id}, {"ts", t.UnixSeconds()}, {"text", text}};
  return DumpJson(line);
}

std::string UserMessageLine(Time t, const std::string& text) {
  return EventMsg(t, {{"type", "user_message"}, {"message", text}, {"local_images", Json::array()},
                      {"text_elements", Json::array()}});
}

std::string TokenCountLine(Time t, int64_t input, int64_t output, int64_t cumulative) {
  // Builds a usage object whose total_tokens is in plus out, for example 10 and 5 give 15.
  auto usage = [](int64_t in, int64_t out) {
    return Json{{"input_tokens", in}, {"cached_input_tokens", 0}, {"output_tokens", out},
                {"reasoning_output_tokens", 0}, {"total_tokens", in + out}};
  };
  return EventMsg(t, {{"type", "token_count"},
                      {"info", {{"total_token_usage", usage(cumulative, 0)},
                                {"last_token_usage", usage(input, output)},
                                {"model_context_window", 272000}}},
                      {"rate_limits", nullptr}});
}

std::string TaskCompleteLine(Time t, const std::string& turn_id) {
  // completed_at is in Unix seconds; the message and duration are fixed values.
  return EventMsg(t, {{"type", "task_complete"}, {"turn_id", turn_id}, {"last_agent_message", "Done."},
                      {"completed_at", t.UnixSeconds()}, {"duration_ms", 4200}});
}

}  // namespace varnel::e2e
