// The foreground runtime behind `varnel run`: the agent process itself.
//
// It checks that it may run (registered, not disabled, no other runtime),
// claims the pid file, opens the buffer, starts the collector with an event
// handler that redacts prompt text and queues every event, runs the uploader
// and the heartbeat on tasks of their own, and waits for Ctrl+C (or SIGTERM)
// or for the heartbeat to end the run after a revocation.
//
// Everything it logs goes through one process-wide logger on standard error.
#ifndef VARNEL_CLI_RUNTIME_H_
#define VARNEL_CLI_RUNTIME_H_

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "buffer/buffer.h"
#include "collector/health.h"
#include "event/event.h"

namespace varnel::cli {

inline constexpr const char* kCollectorModeLogFile = "log_file";

// Start-up, wait and shutdown. Returns an error only for a failed start-up;
// the clean-ups registered before the failing step have run by then.
Error runForeground(Logger* logger);

// What the heartbeat reports as the collector's health while the runtime
// runs: the snapshot's members, then "buffer_evicted_events_total" (left out
// when zero) and "buffer_last_evicted_at" (left out when never). Without
// buffer statistics it is the plain snapshot.
OrderedJson runtimeHealthSnapshot(const collector::HealthSnapshot& health,
                                  const std::optional<buffer::Stats>& stats);

// Redacts the "text" of a prompt event in place and records the report as
// "redaction_report"; other events, and prompts whose text is not a string,
// are left alone.
void redactPromptText(event::Event& e);

}  // namespace varnel::cli

#endif  // VARNEL_CLI_RUNTIME_H_
