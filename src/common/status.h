// Status and Result<T>: errors as values.
//
// A Status is either OK or carries an error code and the exact message text. Messages are part
// of the interface (the Python layer classifies errors by their text), so they are stored
// verbatim. Storage errors also carry an I/O kind. Nothing in the core throws.
//
// Thread safety: Status and Result are plain values; distinct objects may be used from
// distinct threads freely.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarndb {

//! The I/O kind of a storage error; `kNone` for errors that are not about I/O.
enum class IoKind : uint8_t {
  kNone = 0,
  kInvalidData,
  kInvalidInput,
  kWouldBlock,
  kNotFound,
  kOther,
};

//! How an error reaches a caller of the Python layer when its message text alone does not
//! decide it: `kByMessage` leaves it to the text (store/error_kind.h).
enum class ErrorClass : uint8_t {
  kByMessage = 0,
  kInvalidArgument,  //!< ValueError: the caller's arguments are wrong
  kRuntime,          //!< RuntimeError: the operation failed
  kCancelled,        //!< the caller asked the operation to stop (common/progress.h)
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK

  static Status OK() { return Status(); }
  static Status Error(std::string message, IoKind kind = IoKind::kNone) {
    Status s;
    s.error_ = true;
    s.kind_ = kind;
    s.message_ = std::move(message);
    return s;
  }
  static Status InvalidData(std::string m) { return Error(std::move(m), IoKind::kInvalidData); }
  static Status InvalidInput(std::string m) { return Error(std::move(m), IoKind::kInvalidInput); }
  static Status WouldBlock(std::string m) { return Error(std::move(m), IoKind::kWouldBlock); }
  static Status NotFound(std::string m) { return Error(std::move(m), IoKind::kNotFound); }
  static Status IoError(std::string m) { return Error(std::move(m), IoKind::kOther); }
  //! An error reported as the caller's invalid argument, whatever its text says.
  static Status InvalidArgument(std::string m) {
    Status s = Error(std::move(m));
    s.class_ = ErrorClass::kInvalidArgument;
    return s;
  }
  //! An error reported as a failure of the operation, whatever its text says.
  static Status Failure(std::string m) {
    Status s = Error(std::move(m));
    s.class_ = ErrorClass::kRuntime;
    return s;
  }

  //! The operation stopped because its caller asked it to (Progress::request_stop); what it
  //! leaves behind is each operation's to say.
  static Status Cancelled() {
    Status s = Error("Operation cancelled");
    s.class_ = ErrorClass::kCancelled;
    return s;
  }

  bool ok() const { return !error_; }
  bool is_cancelled() const { return error_ && class_ == ErrorClass::kCancelled; }
  explicit operator bool() const { return ok(); }
  //! The display text of the error; empty for OK.
  const std::string& message() const { return message_; }
  IoKind kind() const { return kind_; }
  ErrorClass error_class() const { return class_; }

  bool operator==(const Status& o) const {
    return error_ == o.error_ && kind_ == o.kind_ && message_ == o.message_;
  }

 private:
  bool error_ = false;
  IoKind kind_ = IoKind::kNone;
  ErrorClass class_ = ErrorClass::kByMessage;
  std::string message_;
};

//! A value or an error Status. Accessing the value of an error aborts.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : v_(std::in_place_index<1>, std::move(status)) {  // NOLINT
    if (std::get<1>(v_).ok()) {
      std::fprintf(stderr, "tarndb: Result constructed from an OK status\n");
      std::abort();
    }
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<1>(v_);
  }
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void check() const {
    if (!ok()) {
      std::fprintf(stderr, "tarndb: value of an error Result: %s\n",
                   std::get<1>(v_).message().c_str());
      std::abort();
    }
  }
  std::variant<T, Status> v_;
};

}  // namespace tarndb

#define TARN_CONCAT_INNER(a, b) a##b
#define TARN_CONCAT(a, b) TARN_CONCAT_INNER(a, b)

//! Returns the Status from the enclosing function when `expr` is an error.
#define TARN_RETURN_IF_ERROR(expr)                       \
  do {                                                   \
    ::tarndb::Status _tarn_st = (expr);                  \
    if (!_tarn_st.ok()) return _tarn_st;                 \
  } while (0)

#define TARN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.status();              \
  lhs = std::move(tmp).value()

//! `TARN_ASSIGN_OR_RETURN(auto x, f());` declares x from a Result or returns its error.
#define TARN_ASSIGN_OR_RETURN(lhs, expr) \
  TARN_ASSIGN_OR_RETURN_IMPL(TARN_CONCAT(_tarn_res_, __LINE__), lhs, expr)
