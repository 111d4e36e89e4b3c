#pragma once
// One call of a program command inside its task: reads its arguments by key,
// reaches the state and answers exactly once. A body that hands the call on
// to a continuation keeps the CallPtr alive; a call its last owner lets go
// unanswered is answered by the Answerer.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_handle.h"
#include "ipc/answer.h"
#include "util/json_answer.h"
#include "util/result.h"

namespace zelka {

class Args;

class Call {
 public:
  Call(AppHandlePtr app, std::string name, nlohmann::json args, ipc::Answerer answer);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& name() const { return name_; }
  AppHandle& app() { return *app_; }
  const AppHandlePtr& app_ptr() const { return app_; }
  AppState& state() { return app_->state(); }

  // Argument readers. Their errors are the argument error texts, which name the
  // key, the command and the reason; the body answers with them unchanged.
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  // The same readers, keeping the first error, so a handler reads every
  // argument and checks once.
  Args args() const;

  // Answers. Only the first of them counts.
  void ok_json(std::string json) { answer_.ok_json(std::move(json)); }
  void ok(const nlohmann::json& value);
  void ok_null() { answer_.ok_null(); }
  void fail(std::string text) { answer_.fail(std::move(text)); }
  void fail(const Error& error) { fail(error.text); }
  // A body's result: its error, or null / the value as `encode` writes it.
  void answer(const Result<void>& result) { result ? ok_null() : fail(result.error()); }
  template <class T, class Encode>
  void answer(const Result<T>& result, Encode&& encode) {
    if (!result) return fail(result.error());
    ok_json(encode(*result));
  }

 private:
  Error arg_error(std::string_view key, std::string_view reason) const;
  const nlohmann::json* arg(std::string_view key) const;

  AppHandlePtr app_;
  std::string name_;
  nlohmann::json args_;
  ipc::Answerer answer_;
};

using CallPtr = std::shared_ptr<Call>;

class Args {
 public:
  explicit Args(const Call& call) : call_(call) {}

  std::string text(std::string_view key) { return keep(call_.text(key)); }
  std::optional<std::string> optional_text(std::string_view key) { return keep(call_.optional_text(key)); }
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key) {
    return keep(call_.optional_text_list(key));
  }

  explicit operator bool() const { return !error_; }
  const Error& error() const { return *error_; }

 private:
  template <class T>
  T keep(Result<T> read) {
    if (read) return std::move(read).value();
    if (!error_) error_ = std::move(read).take_error();
    return T{};
  }

  const Call& call_;
  std::optional<Error> error_;
};

inline Args Call::args() const { return Args(*this); }

}  // namespace zelka
