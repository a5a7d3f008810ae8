// Result<T>: a value or an error, for operations that produce something.
//
//   Result<std::string> r = ReadFile(path);
//   if (!r.ok()) return Error::Wrap(r.error(), "read config");
//   use(*r);
#ifndef VARNEL_BASE_RESULT_H_
#define VARNEL_BASE_RESULT_H_

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace varnel {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(!error_.ok() && "Result built from an ok error");
  }

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` on error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace varnel

#endif  // VARNEL_BASE_RESULT_H_
