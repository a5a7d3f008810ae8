#include "base/error.h"

namespace varnel {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, std::move(detail)}));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  if (cause.ok()) return Error();
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  return WrapAs(cause, std::move(message));
}

Error Error::WrapAs(const Error& cause, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_, nullptr}));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (target.ok()) return ok();
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

bool IsUsageError(const Error& err) { return err.message().rfind("usage:", 0) == 0; }

}  // namespace varnel
