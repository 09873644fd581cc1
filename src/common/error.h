// Errors are values. An Error carries one message; callers that pass an error
// up a layer wrap it with a short lower-case phrase: "failed to open x: cause".
// Where a caller must tell one failure from another, the error also carries a
// code (and for a refusal by an HTTP server its status), which wrapping keeps:
// callers test the code, never the message's text.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace floe {

// The failures callers branch on; most errors have none.
enum class ErrorCode {
  kNone,
  kNotFound,     // the named thing (a dataset, snapshot, file) does not exist
  kExists,       // the name to be created is taken
  kBrokenPipe,   // the reading side went away (a child's input, a connection)
  kHttpStatus,   // a server answered with a status other than success; httpStatus() says which
  kUnreachable,  // no connection could be made, or it failed before any reply
  kStalled,      // a transfer moved no byte for its stall timeout
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kNone, int httpStatus = 0)
      : message_(std::move(message)), code_(code), httpStatus_(httpStatus) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool is(ErrorCode c) const { return code_ == c; }
  // The status of an ErrorCode::kHttpStatus error; 0 otherwise.
  int httpStatus() const { return httpStatus_; }

  // "context: cause", the one wrapping convention of the code base. The
  // code stays the cause's.
  Error wrap(std::string_view context) const {
    std::string m(context);
    m += ": ";
    m += message_;
    return Error(std::move(m), code_, httpStatus_);
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kNone;
  int httpStatus_ = 0;
};

// Result<T> holds either a value or an Error. Result<void> (alias Status) holds
// only a possible Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const = delete;  // spell the check `.ok()`

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const = delete;  // spell the check `.ok()`
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status okStatus() { return Status(); }

}  // namespace floe

// Propagates an error out of a function returning Result/Status.
#define FLOE_TRY(expr)                          \
  do {                                          \
    auto floe_try_r_ = (expr);                  \
    if (!floe_try_r_.ok()) return floe_try_r_.error(); \
  } while (0)

#define FLOE_CONCAT_INNER_(a, b) a##b
#define FLOE_CONCAT_(a, b) FLOE_CONCAT_INNER_(a, b)
#define FLOE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return tmp.error();                \
  lhs = std::move(tmp).value()

// Declares or assigns `lhs` from a Result, or returns its error:
//   FLOE_ASSIGN_OR_RETURN(auto rows, db.list());
#define FLOE_ASSIGN_OR_RETURN(lhs, expr) \
  FLOE_ASSIGN_OR_RETURN_IMPL_(FLOE_CONCAT_(floe_assign_r_, __LINE__), lhs, expr)
