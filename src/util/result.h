#pragma once
// Expected failures travel as values: a Result holds either the value or one
// English error sentence, ready to be handed to the page unchanged.

#include <string>
#include <utility>
#include <variant>

namespace zelka {

struct Error {
  std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error.text)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }
  Error take_error() && { return Error{std::move(err_)}; }

 private:
  std::string err_;
  bool failed_ = false;
};

}  // namespace zelka

// "If it failed, hand the failure up": the success path of a function that
// returns a Result reads straight through.
//
//   ZELKA_TRY(auto file, read_conv_file(id));   // file is the value
//   ZELKA_TRY_VOID(write_conv_file(file));
//
// ZELKA_TRY declares its variable in the enclosing scope, so it stands as a
// statement of its own (not as the only statement of an unbraced if).
#define ZELKA_TRY_CONCAT_INNER(a, b) a##b
#define ZELKA_TRY_CONCAT(a, b) ZELKA_TRY_CONCAT_INNER(a, b)
#define ZELKA_TRY_NAMED(result, var, expr)            \
  auto result = (expr);                               \
  if (!result) return std::move(result).take_error(); \
  var = std::move(result).value()
#define ZELKA_TRY(var, expr) ZELKA_TRY_NAMED(ZELKA_TRY_CONCAT(zelka_try_result_, __LINE__), var, expr)
#define ZELKA_TRY_VOID(expr)                                 \
  do {                                                       \
    if (auto zelka_try_result = (expr); !zelka_try_result) { \
      return std::move(zelka_try_result).take_error();       \
    }                                                        \
  } while (false)
