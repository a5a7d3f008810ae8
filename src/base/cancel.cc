#include "base/cancel.h"

#include <vector>

namespace varnel {

void CancelToken::Cancel() {
  std::list<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& fn : callbacks) fn();
}

bool CancelToken::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

bool CancelToken::WaitFor(Duration d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

void CancelToken::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

CancelToken::CallbackId CancelToken::AddCallback(std::function<void()> fn) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (cancelled_) {
    lock.unlock();
    fn();
    return callbacks_.end();
  }
  callbacks_.push_back(std::move(fn));
  return std::prev(callbacks_.end());
}

void CancelToken::RemoveCallback(CallbackId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // After Cancel() the list was swapped out and the callback already ran.
  if (cancelled_ || id == callbacks_.end()) return;
  callbacks_.erase(id);
}

void Signal::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Signal::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

Signal::WaitResult Signal::WaitFor(Duration d, const CancelToken* cancel) {
  CancelToken::CallbackId id{};
  if (cancel != nullptr) {
    id = cancel->AddCallback([this] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        woken_ = true;
      }
      cv_.notify_all();
    });
  }
  WaitResult result;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto cancelled = [&] { return cancel != nullptr && cancel->Cancelled(); };
    bool done = cv_.wait_for(lock, d, [&] { return pending_ || woken_; });
    woken_ = false;
    if (cancelled()) {
      result = WaitResult::kCancelled;
    } else if (done && pending_) {
      pending_ = false;
      result = WaitResult::kNotified;
    } else {
      result = WaitResult::kTimeout;
    }
  }
  if (cancel != nullptr) cancel->RemoveCallback(id);
  return result;
}

}  // namespace varnel
