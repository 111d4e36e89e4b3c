/*
 * Builds the canned streaming answer. tool_calls_for picks tool calls from words in the newest
 * user text, and reasoning_text and content_text describe the request. compose_deltas cuts all of
 * this into reasoning deltas, then tool-call deltas, then content deltas. The split helpers cut
 * only between UTF-8 characters and return views, which stay valid only while the string they
 * point into lives. data_line wraps one delta as a completion chunk line, and fixed_answer_deltas
 * streams a given text as content deltas alone.
 */
#include "answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace zelka::standin {
namespace {

using json = nlohmann::ordered_json;
namespace d = delta_keys;

// A word piece longer than 24 bytes is cut further by split_bytes, so no reasoning or content
// delta goes over this limit.
constexpr std::size_t kWordFragmentMax = 24;
// Argument JSON goes out in pieces of at most 7 bytes, so a reader holds invalid JSON until every
// piece of a call has been joined.
constexpr std::size_t kArgumentPieceBytes = 7;
// The echo and the tool arguments quote the user; a pasted novel need not be
// streamed back word by word.
constexpr std::size_t kEchoMaxBytes = 500;
constexpr std::size_t kToolTextMaxBytes = 120;

// UTF-8 continuation bytes have the pattern 10xxxxxx; every other byte starts a character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// The longest prefix of `text` of at most `max_bytes` that ends between characters.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
  // The cut backs up from max_bytes to the start of the character found there. For "aé" (bytes 61
  // C3 A9) with a limit of 2, text[2] is a continuation byte, so the cut moves to 1.
  if (text.size() <= max_bytes) return text.size();
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  // For "é" alone with a limit of 1, the backward scan reaches 0, so the forward scan below
  // returns 2.
  if (cut > 0) return cut;
  // The first character alone is longer than the limit: take it whole, as a
  // piece may not end inside a character.
  cut = max_bytes;
  while (cut < text.size() && is_continuation_byte(text[cut])) ++cut;
  return cut;
}

// The "…" is added only when bytes were cut, so a text within the limit comes back unchanged.
std::string excerpt(std::string_view text, std::size_t max_bytes) {
  const std::size_t length = utf8_prefix_length(text, max_bytes);
  std::string out(text.substr(0, length));
  if (length < text.size()) out += "…";
  return out;
}

// This counts the bytes that start a character, which for valid UTF-8 is the number of code
// points: "aé" gives 2 from 3 bytes.
std::size_t count_characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

// Each byte is lowered on its own, so the result keeps the original's length and offsets.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

struct ToolCall {
  std::string_view trigger;
  std::string_view name;
  json arguments;
};

// A word in the user's text asks for a tool; each word found adds one call,
// so a text naming two of them yields two calls with indices 0 and 1.
std::vector<ToolCall> tool_calls_for(const ChatRequest& request) {
  // Matching is by substring on the lowered text, so "Maps" or "toolbox" also trigger a call. The
  // calls always come in the order weather, map, tool, whatever order the words had.
  const std::string lowered = ascii_lower(request.user_text);
  // Every call quotes the same excerpt, taken from the original text and not the lowered one.
  const std::string quoted = excerpt(request.user_text, kToolTextMaxBytes);
  std::vector<ToolCall> calls;
  if (lowered.find("weather") != std::string::npos) {
    calls.push_back({"weather", "get_weather", json{{"location", quoted}, {"unit", "celsius"}}});
  }
  if (lowered.find("map") != std::string::npos) {
    // The coordinates and zoom are fixed; only the query comes from the user.
    calls.push_back({"map", "show_map", json{{"query", quoted}, {"lat", 47.0707}, {"lon", 15.4395}, {"zoom", 13}}});
  }
  if (lowered.find("tool") != std::string::npos) {
    calls.push_back({"tool", "echo", json{{"text", quoted}}});
  }
  return calls;
}

std::string reasoning_text(const AnswerInput& input, const std::vector<ToolCall>& calls) {
  const ChatRequest& request = input.request;
  const std::size_t characters = count_characters(request.user_text);
  std::string text =
      fmt::format("The conversation holds {} message{}; the newest user message has {} character{} of text. ",
                  request.message_count, request.message_count == 1 ? "" : "s", characters, characters == 1 ? "" : "s");
  if (!request.images.empty()) {
    text += fmt::format("It comes with {} image{}. ", request.images.size(), request.images.size() == 1 ? "" : "s");
  }
  // Only the presence of a token is mentioned, never its value.
  if (input.has_bearer_token) text += "The request carried a bearer token. ";
  for (const ToolCall& call : calls) {
    text +=
        fmt::format("The word \"{}\" asks for a tool, so I will call {} before answering. ", call.trigger, call.name);
  }
  text += "I will answer with a sample of Markdown: a list, a code block, a table, math and a link.";
  return text;
}

// Each line gets a "> " prefix, and an empty line gets a bare ">" so the quote is not broken.
// Because the loop runs while start <= size, a text ending in a newline gets a last ">" line.
std::string blockquote(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The last line has no newline: find returns npos, which min clamps to the text's size.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    out += line.empty() ? ">\n" : fmt::format("> {}\n", line);
    start = end + 1;
  }
  return out;
}

std::string content_text(const AnswerInput& input, const std::vector<ToolCall>& calls) {
  const ChatRequest& request = input.request;
  std::string text = "This answer comes from the stand-in model server; no model runs here.\n\n";

  if (request.user_text.empty()) {
    text += "Your message holds no text.\n\n";
  } else {
    // The echo is at most 500 bytes, quoted and followed by a blank line.
    text += "You wrote:\n\n" + blockquote(excerpt(request.user_text, kEchoMaxBytes)) + "\n";
  }
  text += fmt::format("It is message {} of this conversation.\n\n", request.message_count);

  for (const ReceivedImage& image : request.images) {
    text += fmt::format(
        "I received an image ({}, {} bytes); the stand-in cannot look at it, "
        "but it arrived whole.\n\n",
        image.media_type, image.byte_count);
  }
  for (const ToolCall& call : calls) {
    text += fmt::format(
        "I announced a call of `{}` above; the stand-in runs no tools, so there "
        "is no result to show.\n\n",
        call.name);
  }

  // Inline formulas avoid single backslashes: the page's math rule leaves
  // those as plain text, while display math takes any command.
  text +=
      "Here is a sample of what the chat view renders:\n"
      "\n"
      "- a list item with **bold** and *italic* text\n"
      "- an item with `inline code`\n"
      "  - and a nested item\n"
      "\n"
      "1. first step\n"
      "2. second step\n"
      "\n"
      "```cpp\n"
      "#include <iostream>\n"
      "\n"
      "int main() {\n"
      "  std::cout << \"Hello from the stand-in\\n\";\n"
      "}\n"
      "```\n"
      "\n"
      "| Piece | Field |\n"
      "|:------|:------|\n"
      "| thinking | `reasoning_content` |\n"
      "| answer | `content` |\n"
      "| tool call | `tool_calls` |\n"
      "\n"
      "Inline math: $E = mc^2$ and $a^2 + b^2 = c^2$.\n"
      "\n"
      "Display math:\n"
      "\n"
      "$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$\n"
      "\n"
      "A link: [CommonMark help](https://commonmark.org/help/).";
  return text;
}

// The piece is copied into the JSON, so the delta no longer depends on the string the view pointed
// into.
json text_delta(const char* key, std::string_view piece) { return json{{key, std::string(piece)}}; }

// The name is set only when non-empty. arguments is always present and is empty on the delta that
// names the call.
json tool_delta(std::size_t index, std::string_view name, std::string_view arguments) {
  json function{{d::kArguments, std::string(arguments)}};
  if (!name.empty()) function[d::kName] = std::string(name);
  return json{{d::kToolCalls, json::array({json{{d::kIndex, index}, {d::kFunction, function}}})}};
}

}  // namespace

// A limit of 0 is treated as 1. utf8_prefix_length returns at least one whole character for
// non-empty text, so every pass shortens text and the loop ends.
std::vector<std::string_view> split_bytes(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> pieces;
  if (max_bytes == 0) max_bytes = 1;
  while (!text.empty()) {
    const std::size_t length = utf8_prefix_length(text, max_bytes);
    pieces.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return pieces;
}

// For "hi  there" the pieces are "hi  " and "there". White space at the very start forms a piece
// of its own, and any word longer than max_bytes is cut by split_bytes.
std::vector<std::string_view> split_words(std::string_view text, std::size_t max_bytes) {
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !is_space(text[end])) ++end;
    while (end < text.size() && is_space(text[end])) ++end;
    for (std::string_view piece : split_bytes(text.substr(pos, end - pos), max_bytes)) {
      pieces.push_back(piece);
    }
    pos = end;
  }
  return pieces;
}

std::vector<json> compose_deltas(const AnswerInput& input) {
  // The calls are worked out once and passed to both text builders, so reasoning and content
  // mention the same calls.
  const std::vector<ToolCall> calls = tool_calls_for(input.request);
  std::vector<json> deltas;

  const std::string reasoning = reasoning_text(input, calls);
  for (std::string_view piece : split_words(reasoning, kWordFragmentMax)) {
    deltas.push_back(text_delta(d::kReasoning, piece));
  }

  // Each call first names itself, then the argument pieces of all calls take
  // turns, so a reader must keep the slots apart by index.
  std::vector<std::string> arguments;
  // These are views into arguments, which must not change until the deltas below have copied them.
  std::vector<std::vector<std::string_view>> pieces;
  arguments.reserve(calls.size());
  for (const ToolCall& call : calls) {
    arguments.push_back(call.arguments.dump());
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    pieces.push_back(split_bytes(arguments[i], kArgumentPieceBytes));
    // Every call's naming delta goes out before any argument piece.
    deltas.push_back(tool_delta(i, calls[i].name, ""));
  }
  // Take argument strings of 20 and 10 bytes, cut into pieces of 7, 7, 6 and 7, 3. Rounds 0 and 1
  // send a piece of each, round 2 sends only the first call's piece, and round 3 finds nothing and
  // ends the loop.
  for (std::size_t round = 0;; ++round) {
    bool any = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (round < pieces[i].size()) {
        deltas.push_back(tool_delta(i, "", pieces[i][round]));
        any = true;
      }
    }
    if (!any) break;
  }

  const std::string content = content_text(input, calls);
  for (std::string_view piece : split_words(content, kWordFragmentMax)) {
    deltas.push_back(text_delta(d::kContent, piece));
  }
  return deltas;
}

// An empty text yields no deltas in either mode.
std::vector<json> fixed_answer_deltas(std::string_view text, std::size_t fragments) {
  std::vector<std::string_view> pieces;
  if (fragments == 0) {
    pieces = split_words(text, kWordFragmentMax);
  } else {
    // Cut k ends at k/fragments of the text, moved on to the next character.
    std::size_t start = 0;
    for (std::size_t k = 1; k <= fragments && start < text.size(); ++k) {
      // The last end is always the text's end, so rounding never drops bytes: 10 bytes in 3
      // fragments end at 3, 6 and 10, giving pieces of 3, 3 and 4.
      std::size_t end = k == fragments ? text.size() : text.size() * k / fragments;
      while (end < text.size() && is_continuation_byte(text[end])) ++end;
      // With more fragments than bytes some ends repeat and are skipped, so 2 bytes in 4 fragments
      // give two pieces.
      if (end <= start) continue;
      pieces.push_back(text.substr(start, end - start));
      start = end;
    }
  }
  std::vector<json> deltas;
  deltas.reserve(pieces.size());
  for (std::string_view piece : pieces) deltas.push_back(text_delta(d::kContent, piece));
  return deltas;
}

// finish_reason is null in every chunk built here.
std::string data_line(const json& delta, std::string_view chunk_id, std::string_view model, std::int64_t created) {
  const json chunk{
      {"id", std::string(chunk_id)},
      {"object", "chat.completion.chunk"},
      {"created", created},
      {"model", std::string(model)},
      {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})},
  };
  // Replacing rather than throwing on bad UTF-8 keeps a stray byte from
  // ending the stream; the pieces are cut between characters, so it should
  // never be needed.
  return fmt::format("data: {}\n\n", chunk.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace zelka::standin
