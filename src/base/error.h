// Errors as values. An Error is either "no error" (the default) or a message
// meant for the user; ok() tells which. Copies of one Error share its identity, so a
// well-known error (such as errNotPaired) is recognised with is(), never by
// comparing texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ambrel {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message)
      : msg_(std::make_shared<const std::string>(std::move(message))) {}

  bool ok() const { return msg_ == nullptr; }  // true when there is no error
  const std::string& message() const;
  // True when both are the same error value (or both are "no error").
  bool is(const Error& other) const { return msg_ == other.msg_; }

 private:
  std::shared_ptr<const std::string> msg_;
};

// The end of a byte stream; its message is "EOF".
extern const Error errEOF;

// Ends the process with err's message on standard error: a Result's value
// was asked for where there is none.
[[noreturn]] void noValueIn(const Error& err);

// A value or an error. Asking for the value of an error (value(), *, ->)
// ends the process with the error's message.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT
  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() { return checked(); }
  const T& value() const {
    if (!value_) noValueIn(err_);
    return *value_;
  }
  T* operator->() { return &checked(); }
  T& operator*() { return checked(); }

 private:
  T& checked() {
    if (!value_) noValueIn(err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace ambrel
