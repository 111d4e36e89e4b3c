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

#include "ipc/answer.h"
#include "types/app_handle.h"
#include "util/result.h"

namespace zelka {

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

  // Answers. Only the first of them counts.
  void ok_json(std::string json) { answer_.ok_json(std::move(json)); }
  void ok(const nlohmann::json& value);
  void ok_null() { answer_.ok_null(); }
  void fail(std::string text) { answer_.fail(std::move(text)); }
  void fail(const Error& error) { fail(error.text); }

 private:
  Error arg_error(std::string_view key, std::string_view reason) const;
  const nlohmann::json* arg(std::string_view key) const;

  AppHandlePtr app_;
  std::string name_;
  nlohmann::json args_;
  ipc::Answerer answer_;
};

using CallPtr = std::shared_ptr<Call>;

// Converts a value to JSON text for an answer. Object keys come out in
// ascending byte order (nlohmann's objects are ordered maps).
std::string to_json_text(const nlohmann::json& value);

}  // namespace zelka
