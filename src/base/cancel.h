// Cancellation and wake-up primitives for the runtime's tasks.
//
// CancelToken: set once, seen by everyone. Waits end at once when it is set,
// so no task sleeps through a shutdown.
// Signal: a one-slot notification (like a channel of capacity 1): any number
// of Notify() calls before a wait collapse into one wake-up.
//
// Both are thread-safe. A Signal may be waited on by one thread at a time.
#ifndef VARNEL_BASE_CANCEL_H_
#define VARNEL_BASE_CANCEL_H_

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

#include "base/time.h"

namespace varnel {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void Cancel();
  bool Cancelled() const;
  // Sleeps up to `d`; returns true when cancelled (at once if already).
  bool WaitFor(Duration d) const;
  // Blocks until cancelled.
  void Wait() const;

  // Calls `fn` when the token is cancelled (at once if it already is). The
  // returned handle removes the callback; it must be removed before the
  // objects it refers to die. Callbacks must not block.
  using CallbackId = std::list<std::function<void()>>::iterator;
  CallbackId AddCallback(std::function<void()> fn) const;
  void RemoveCallback(CallbackId id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  mutable std::list<std::function<void()>> callbacks_;
};

class Signal {
 public:
  enum class WaitResult { kNotified, kTimeout, kCancelled };

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Sets the slot; never blocks.
  void Notify();
  // Takes the slot if set, without waiting.
  bool TryTake();
  // Waits until the slot is set (and takes it), `d` passes, or `cancel` (may
  // be null) is cancelled. Cancellation wins over a pending notification.
  WaitResult WaitFor(Duration d, const CancelToken* cancel);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool woken_ = false;
};

}  // namespace varnel

#endif  // VARNEL_BASE_CANCEL_H_
