#include "cli/runtime.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/platform.h"
#include "base/signals.h"
#include "cli/commands.h"
#include "cli/runtime_dir.h"
#include "cli/version.h"
#include "cli/windows_tools.h"
#include "collector/collector.h"
#include "keystore/keystore.h"
#include "redact/redact.h"
#include "upload/errors.h"
#include "upload/heartbeat.h"
#include "upload/uploader.h"

namespace varnel::cli {
namespace {

constexpr std::chrono::milliseconds kShutdownGrace{100};

// Clean-ups run last registered first, on every exit path after their step.
class CleanupStack {
 public:
  ~CleanupStack() { RunAll(); }
  void Push(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void RunAll() {
    while (!fns_.empty()) {
      std::function<void()> fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// Joins a task's thread when the runtime's scope ends, after the token that
// ends the task was cancelled.
class TaskThread {
 public:
  explicit TaskThread(std::function<void()> fn) : thread_(std::move(fn)) {}
  ~TaskThread() {
    if (thread_.joinable()) thread_.join();
  }
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

 private:
  std::thread thread_;
};

void runHeartbeatTask(upload::Heartbeater& hb, CancelToken& cancel, Logger* logger) {
  Error err = hb.Loop(cancel);
  if (err.ok()) return;
  LogIf(logger, "heartbeat loop exited: {}", err.message());
  if (err.Is(upload::ErrRevoked)) {
    if (Error werr = writeDisabledMarker(kRevokedReason); !werr.ok()) {
      LogIf(logger, "could not write disabled marker: {}", werr.message());
    }
  }
  cancel.Cancel();
}

}  // namespace

void redactPromptText(event::Event& e) {
  if (e.Type != event::kPromptSubmitted || !e.Payload.is_object()) return;
  auto it = e.Payload.find("text");
  if (it == e.Payload.end() || !it->is_string()) return;
  redact::Redacted r = redact::Redact(it->get<std::string>());
  *it = std::move(r.text);
  e.Payload["redaction_report"] = r.report.ToPayloadJson();
}

OrderedJson runtimeHealthSnapshot(const collector::HealthSnapshot& health,
                                  const std::optional<buffer::Stats>& stats) {
  OrderedJson out = collector::HealthSnapshotToJson(health);
  if (!stats) return out;
  if (stats->EvictedEvents != 0) out["buffer_evicted_events_total"] = stats->EvictedEvents;
  if (!stats->LastEvictedAt.IsZero()) out["buffer_last_evicted_at"] = FormatRFC3339Nano(stats->LastEvictedAt.UTC());
  return out;
}

Error runForeground(Logger* logger) {
  keystore::Keystore& keys = keystore::ProcessKeystore();
  if (Error err = keystore::EnsureRegistered(); !err.ok()) return Error::Wrap(err, "registration check");
  if (disabledMarkerExists()) {
    return Error::New("varnel is disabled; run `varnel start` after reinitializing or clearing revocation");
  }
  const std::string base_url = keystore::GetOrEmpty(keys, keystore::kBaseURLKey);
  const std::string device_id = keystore::GetOrEmpty(keys, keystore::kDeviceIDKey);
  const std::string token = keystore::GetOrEmpty(keys, keystore::kUploadTokenKey);

  // Claiming the pid file checks for a live runtime and writes ours in one
  // step, so two runtimes started together cannot both go on.
  if (Error err = acquirePidFile(); !err.ok()) {
    if (err.Is(kErrAlreadyRunning)) return err;
    return Error::Wrap(err, "could not write pid file");
  }
  CleanupStack cleanups;
  cleanups.Push([] { clearPidFile(); });

  const std::filesystem::path buffer_path = bufferPath();
  const std::filesystem::path state_path = collectorStatePath();
  Result<std::filesystem::path> codex_home = codexHomePath();
  if (!codex_home.ok()) return Error::Wrap(codex_home.error(), "codex home");

  Result<std::unique_ptr<buffer::Buffer>> opened = buffer::Buffer::Open(buffer_path, keys);
  if (!opened.ok()) return Error::Wrap(opened.error(), "open buffer");
  std::unique_ptr<buffer::Buffer> buf = std::move(*opened);
  cleanups.Push([&buf] { buf->Close().IgnoreError(); });

  std::unique_ptr<collector::LogFileCollector> coll = collector::NewLogFileCollector(*codex_home, state_path);
  coll->SetLogger(logger);
  coll->Start([&buf, logger](const event::Event& in) {
    event::Event e = in;
    redactPromptText(e);
    if (Error err = buf->Enqueue(e); !err.ok()) {
      LogIf(logger, "buffer enqueue error: {}", err.message());
      return err;
    }
    return Error();
  });
  cleanups.Push([&coll] { coll->Stop(); });

  const std::string& version = GetPluginVersionInfo().Version;
  CancelToken cancel;

  upload::Uploader uploader;
  uploader.BaseURL = base_url;
  uploader.Token = token;
  uploader.DeviceID = device_id;
  uploader.Buf = buf.get();
  uploader.Logger = logger;

  upload::Heartbeater hb;
  hb.BaseURL = base_url;
  hb.Token = token;
  hb.DeviceID = device_id;
  hb.PluginVersion = version;
  hb.CollectorMode = kCollectorModeLogFile;
  hb.BufferDepthFn = [&buf] { return buf->Len().value_or(0); };
  hb.CollectorHealthFn = [&buf, &coll] {
    Result<buffer::Stats> stats = buf->Stats();
    return runtimeHealthSnapshot(coll->Health(), stats.ok() ? std::optional(*stats) : std::nullopt);
  };
  hb.Logger = logger;
  // Self-update is not part of this build: no telemetry and no directives.

  // The tasks end when the token is cancelled; they are joined before the
  // buffer closes (declared after the clean-ups, so destroyed first).
  std::vector<std::unique_ptr<TaskThread>> tasks;
  cleanups.Push([&cancel, &tasks] {
    cancel.Cancel();
    tasks.clear();
  });
  tasks.push_back(std::make_unique<TaskThread>([&] { uploader.Loop(cancel); }));
  tasks.push_back(std::make_unique<TaskThread>([&] { runHeartbeatTask(hb, cancel, logger); }));

  LogIf(logger, "running; mode={} version={} pid={} codex_home={} buffer={} state={}", kCollectorModeLogFile,
        version, platform::CurrentPid(), codex_home->string(), buffer_path.string(), state_path.string());

  Result<std::unique_ptr<InterruptWatch>> watch = WatchInterrupts();
  std::string signal_name;
  if (watch.ok()) {
    signal_name = (*watch)->Wait(cancel);
  } else {
    LogIf(logger, "interrupt subscription failed: {}", watch.error().message());
    cancel.Wait();
  }
  if (!signal_name.empty()) {
    LogIf(logger, "shutdown requested: signal={}", signal_name);
  } else {
    LogIf(logger, "shutdown requested: context done");
  }
  cancel.Cancel();
  std::this_thread::sleep_for(kShutdownGrace);
  LogIf(logger, "shutdown complete");
  cleanups.RunAll();
  return Error();
}

Error Run() {
  Logger logger = Logger::Stderr();
  std::filesystem::path exe = platform::ExecutablePath();
  std::string exe_text = exe.empty() ? "unknown (executable path not available)" : exe.string();
  bool installed = windowsTaskInstalled();
  logger.Logf("startup begin; version={} pid={} ppid={} executable={} service_manager={} service_installed={} log={}",
              GetPluginVersionInfo().Version, platform::CurrentPid(), platform::ParentPid(), exe_text,
              "task-scheduler", installed, logFilePath().string());
  if (Error err = runForeground(&logger); !err.ok()) {
    logger.Logf("startup failed: {}", err.message());
    return err;
  }
  return Error();
}

}  // namespace varnel::cli
