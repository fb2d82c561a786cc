// The one error style of the rooms that do I/O: a call returns its value or
// an Error whose text names the cause, ready to be said on one line; only a
// program's main decides what an error means for its exit.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace common {

struct Error {
    std::string text;
};

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}    // NOLINT(google-explicit-constructor): returned as is
    Result(Error error) : value_(std::move(error)) {} // NOLINT(google-explicit-constructor)

    bool ok() const { return value_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T &value() & { return std::get<0>(value_); }
    const T &value() const & { return std::get<0>(value_); }
    T &&value() && { return std::get<0>(std::move(value_)); }
    const Error &error() const { return std::get<1>(value_); }

  private:
    std::variant<T, Error> value_;
};

// The value of an action that has none: `return Ok{};` or `return Error{...};`.
struct Ok {};
using Outcome = Result<Ok>;

} // namespace common
