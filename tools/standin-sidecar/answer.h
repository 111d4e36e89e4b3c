#pragma once
// The canned answer: what the stand-in streams back for a chat request. It is
// built to exercise every part of the page's stream reader and message view:
// thinking text first, then tool calls whose arguments arrive in pieces, then
// Markdown with a list, a code block, a table, inline and display math and a
// link, cut into small fragments the way a model emits tokens.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chat_request.h"

namespace zelka::standin {

namespace delta_keys {
inline constexpr const char* kReasoning = "reasoning_content";
inline constexpr const char* kContent = "content";
inline constexpr const char* kToolCalls = "tool_calls";
inline constexpr const char* kIndex = "index";
inline constexpr const char* kFunction = "function";
inline constexpr const char* kName = "name";
inline constexpr const char* kArguments = "arguments";
}  // namespace delta_keys

// The line that closes every stream; the blank line after each data line
// keeps the body readable by ordinary server-sent-event parsers as well.
inline constexpr std::string_view kDoneLine = "data: [DONE]\n\n";

struct AnswerInput {
  const ChatRequest& request;
  bool has_bearer_token = false;  // only whether one came, never its value
};

// The delta objects of the answer, in the order they are to be sent. Keys
// keep the order they were written in, which reads better in a raw stream.
std::vector<nlohmann::ordered_json> compose_deltas(const AnswerInput& input);

// A fixed answer text as content deltas alone: `fragments` pieces of equal
// size (0: word-sized pieces).
std::vector<nlohmann::ordered_json> fixed_answer_deltas(std::string_view text, std::size_t fragments);

// One "data: {...}" line (with its trailing blank line) carrying `delta` as
// choices[0].delta of a completion chunk.
std::string data_line(const nlohmann::ordered_json& delta, std::string_view chunk_id, std::string_view model,
                      std::int64_t created);

// Word-sized pieces (each word with the white space after it), none longer
// than `max_bytes` and none splitting a UTF-8 character; joined they give the
// text back unchanged.
std::vector<std::string_view> split_words(std::string_view text, std::size_t max_bytes);

// Pieces of at most `max_bytes`, cut only between UTF-8 characters.
std::vector<std::string_view> split_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace zelka::standin
