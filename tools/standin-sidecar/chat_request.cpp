/*
 * Checks a chat-completion body and reduces it to a ChatRequest: the model name, the message
 * count, and the text and image summaries of the last message whose role is user.
 * parse_chat_request walks every message in order and hands each content to parse_content.
 * parse_content decodes each image through parse_image_url, only to learn its byte count. The
 * first failure anywhere is returned as an error that names its path, such as
 * messages[1].content[0].
 */
#include "chat_request.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base64.h"

namespace zelka::standin {
namespace {

using nlohmann::json;
namespace k = chat_keys;

// The media type runs from after "data:" up to the first ";base64,".
constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kBase64Marker = ";base64,";

// One message's content in reduced form: its text parts joined by newlines, and one entry per
// image.
struct MessageContent {
  std::string text;
  std::vector<ReceivedImage> images;
};

// Only Base64 data URLs are taken: that is what the page sends, and a link to
// elsewhere would ask this server to fetch from the network on a user's behalf.
Result<ReceivedImage> parse_image_url(const std::string& url, std::string_view where) {
  if (!url.starts_with(kDataPrefix)) {
    return make_error(fmt::format("{} is not a data URL.", where));
  }
  const auto marker = url.find(kBase64Marker);
  if (marker == std::string::npos) {
    return make_error(fmt::format("{} is not a Base64 data URL.", where));
  }
  // The payload is everything after the first ";base64,". It is decoded only to count its bytes,
  // and the bytes themselves are dropped.
  const auto decoded = decode_base64(std::string_view(url).substr(marker + kBase64Marker.size()));
  if (!decoded) {
    return make_error(fmt::format("{} does not hold valid Base64.", where));
  }
  // "data:image/png;base64,..." gives "image/png"; "data:;base64,..." gives an empty type, which
  // is replaced below.
  std::string media_type = url.substr(kDataPrefix.size(), marker - kDataPrefix.size());
  if (media_type.empty()) media_type = "application/octet-stream";
  return ReceivedImage{std::move(media_type), decoded->size()};
}

Result<MessageContent> parse_content(const json& content, std::string_view where) {
  // A plain string is the whole text and carries no images.
  if (content.is_string()) return MessageContent{content.get<std::string>(), {}};
  if (!content.is_array()) {
    return make_error(fmt::format("{}.content must be a text or a list of parts.", where));
  }

  MessageContent out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const json& part = content[i];
    const std::string part_where = fmt::format("{}.content[{}]", where, i);
    if (!part.is_object()) return make_error(fmt::format("{} must be an object.", part_where));
    const auto type = part.find(k::kType);
    if (type == part.end() || !type->is_string()) {
      return make_error(fmt::format("{} needs a text \"type\".", part_where));
    }

    if (*type == k::kText) {
      const auto text = part.find(k::kText);
      if (text == part.end() || !text->is_string()) {
        return make_error(fmt::format("{} needs a text \"text\".", part_where));
      }
      // Text parts are joined with a single newline between them, with no newline before the first
      // part.
      if (!out.text.empty()) out.text += '\n';
      out.text += text->get<std::string>();
    } else if (*type == k::kImageUrl) {
      const auto image = part.find(k::kImageUrl);
      if (image == part.end() || !image->is_object()) {
        return make_error(fmt::format("{} needs an object \"image_url\".", part_where));
      }
      const auto url = image->find(k::kUrl);
      if (url == image->end() || !url->is_string()) {
        return make_error(fmt::format("{}.image_url needs a text \"url\".", part_where));
      }
      // The location grows at each level, for example messages[0].content[1].image_url.url, so an
      // error points at the exact field.
      auto received = parse_image_url(url->get<std::string>(), part_where + ".image_url.url");
      if (!received) return std::move(received).take_error();
      out.images.push_back(std::move(*received));
    } else {
      // An unknown part type fails the whole request rather than being skipped.
      return make_error(fmt::format("{} has the unknown type \"{}\".", part_where, type->get<std::string>()));
    }
  }
  return out;
}

}  // namespace

Result<ChatRequest> parse_chat_request(std::string_view body) {
  // No exceptions from the parser: a hostile body is an expected failure.
  const json root = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return make_error("The request body is not valid JSON.");
  if (!root.is_object()) return make_error("The request body must be a JSON object.");

  ChatRequest request;
  // This default is used only when the body has no model member; a model that is present must be a
  // string.
  request.model = std::string(kDefaultModel);
  if (const auto model = root.find(k::kModel); model != root.end()) {
    if (!model->is_string()) return make_error("\"model\" must be a text.");
    request.model = model->get<std::string>();
  }
  // Every answer is streamed, the only form the page reads; the flag is
  // still checked so that a wrong type is caught.
  if (const auto stream = root.find(k::kStream); stream != root.end() && !stream->is_boolean()) {
    return make_error("\"stream\" must be true or false.");
  }

  const auto messages = root.find(k::kMessages);
  if (messages == root.end()) return make_error("The request body has no \"messages\".");
  if (!messages->is_array()) return make_error("\"messages\" must be a list.");
  if (messages->empty()) return make_error("\"messages\" must not be empty.");

  // Each user message overwrites this, so only the last one counts. Agent messages are still fully
  // checked, images included, and then dropped.
  std::optional<MessageContent> newest_user;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const json& message = (*messages)[i];
    const std::string where = fmt::format("messages[{}]", i);
    if (!message.is_object()) return make_error(fmt::format("{} must be an object.", where));

    const auto role = message.find(k::kRole);
    if (role == message.end() || !role->is_string()) {
      return make_error(fmt::format("{} needs a text \"role\".", where));
    }
    // Any other role is an error.
    if (*role != kRoleUser && *role != kRoleAgent) {
      return make_error(
          fmt::format("{}.role must be \"user\" or \"agent\", not \"{}\".", where, role->get<std::string>()));
    }
    const auto content = message.find(k::kContent);
    if (content == message.end()) {
      return make_error(fmt::format("{} has no \"content\".", where));
    }
    auto parsed = parse_content(*content, where);
    if (!parsed) return std::move(parsed).take_error();
    if (*role == kRoleUser) newest_user = std::move(*parsed);
  }
  if (!newest_user) return make_error("\"messages\" holds no message with the role \"user\".");

  // This counts every message, agent ones included: three messages with one user turn give 3.
  request.message_count = messages->size();
  request.user_text = std::move(newest_user->text);
  request.images = std::move(newest_user->images);
  return request;
}

}  // namespace zelka::standin
