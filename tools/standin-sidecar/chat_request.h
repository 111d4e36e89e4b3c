#pragma once
// The body of POST /v1/chat/completions as the page sends it, checked and
// reduced to what the canned answer needs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zelka::standin {

namespace chat_keys {
inline constexpr const char* kModel = "model";
inline constexpr const char* kMessages = "messages";
inline constexpr const char* kStream = "stream";
inline constexpr const char* kRole = "role";
inline constexpr const char* kContent = "content";
inline constexpr const char* kType = "type";
inline constexpr const char* kText = "text";
inline constexpr const char* kImageUrl = "image_url";
inline constexpr const char* kUrl = "url";
}  // namespace chat_keys

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAgent = "agent";
inline constexpr std::string_view kDefaultModel = "desktop";

struct ReceivedImage {
  std::string media_type;  // as the data URL names it, e.g. "image/png"
  std::size_t byte_count = 0;
};

struct ChatRequest {
  std::string model;
  std::size_t message_count = 0;
  // The newest user message: its text parts joined, and the images it carries.
  std::string user_text;
  std::vector<ReceivedImage> images;
};

// Fails with one plain sentence naming the first fault found; the server
// answers it with status 400.
Result<ChatRequest> parse_chat_request(std::string_view body);

}  // namespace zelka::standin
