// Delivery of the console interrupt to the runtime's main wait.
//
// While an InterruptWatch lives, Ctrl+C (SIGINT; on POSIX hosts also
// SIGTERM, the polite stop request of service managers and `kill`) no
// longer ends the process; instead Wait() returns the signal's name. When the
// watch is destroyed the default handling comes back. Only one watch may
// exist at a time; create it on the main thread.
#ifndef VARNEL_BASE_SIGNALS_H_
#define VARNEL_BASE_SIGNALS_H_

#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/result.h"

namespace varnel {

class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
  // Blocks until an interrupt arrives, returning its name ("interrupt" for
  // Ctrl+C, "terminated" for SIGTERM), or until `cancel` is cancelled,
  // returning "". An interrupt that arrived earlier is returned at once.
  virtual std::string Wait(const CancelToken& cancel) = 0;
};

// Starts watching; fails when the platform refuses the subscription.
Result<std::unique_ptr<InterruptWatch>> WatchInterrupts();

}  // namespace varnel

#endif  // VARNEL_BASE_SIGNALS_H_
