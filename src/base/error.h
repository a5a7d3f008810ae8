// Error values: a message, an optional wrapped cause and an identity.
//
// An Error is either ok (no error) or carries a message. Wrapping keeps the
// cause reachable, so callers can test for a particular error through any
// number of wrapping layers with Is() (identity of the sentinel) or As<T>()
// (a typed detail such as an HTTP status).
//
//   const Error kErrNotFound = Error::New("not found");  // a sentinel
//   Error e = Error::Wrap(kErrNotFound, "open config");   // "open config: not found"
//   e.Is(kErrNotFound) == true
//
// Errors are cheap to copy (one shared pointer) and immutable, so they may be
// shared between threads freely.
#ifndef VARNEL_BASE_ERROR_H_
#define VARNEL_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace varnel {

// Typed information attached to an error, recoverable with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  // The ok value.
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // A new error carrying a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);
  // "context: cause" with cause reachable through Is/As. Wrapping ok gives ok.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error with exactly `message` whose cause is `cause` (for formats where
  // the cause's text is not at the end, like "schtasks %v: %w: %s").
  static Error WrapAs(const Error& cause, std::string message);

  bool ok() const { return rep_ == nullptr; }
  // The full text; empty for ok.
  const std::string& message() const;
  // The wrapped cause, or ok.
  Error cause() const;

  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

  // The first detail of type T along the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(r->detail.get())) return d;
    }
    return nullptr;
  }

  // Marks an error as deliberately ignored.
  void IgnoreError() const {}

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Errors whose text begins with "usage:" are command-line usage errors.
bool IsUsageError(const Error& err);

}  // namespace varnel

#endif  // VARNEL_BASE_ERROR_H_
