/*
 * Turns a request URI into a store key and picks a content type, without touching any store.
 * request_key drops scheme, authority, query and fragment, decodes percent escapes and trims
 * slashes; resolve_key tries fallbacks against a caller-supplied existence test; content_type
 * sniffs the leading bytes before it looks at the key's ending.
 */
#include "assets/serving.h"

#include <array>

#include "util/ascii.h"
#include "util/utf8.h"

namespace zelka::assets {

namespace {

// A result of -1 makes percent_decode_lossy keep the "%" as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_html_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The tag openings by which browsers recognise an HTML document; each must be
// followed by a space or ">" to count.
constexpr std::array<std::string_view, 17> kHtmlOpenings = {
    "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
    "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};

bool looks_like_html(std::string_view bytes) {
  std::size_t i = 0;
  // A UTF-8 byte order mark is skipped before the whitespace, so one followed by "<html>" still
  // counts.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < bytes.size() && is_html_space(static_cast<unsigned char>(bytes[i]))) ++i;
  const std::string_view rest = bytes.substr(i);
  for (std::string_view opening : kHtmlOpenings) {
    // One byte must follow the opening, so a text that is exactly "<p" is not HTML.
    if (rest.size() <= opening.size()) continue;
    if (!equals_ignoring_ascii_case(rest.substr(0, opening.size()), opening)) continue;
    // The space-or-">" check keeps "<b" from matching "<br>" or "<body>"; those have entries of
    // their own.
    const char next = rest[opening.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

bool looks_like_png(std::string_view bytes) { return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8); }

struct Ending {
  std::string_view ending;
  std::string_view type;
};

// Common endings of web assets. "html" is listed for completeness: unknown
// endings fall back to it as well.
constexpr std::array<Ending, 20> kEndings = {{
    {"html", "text/html"},       {"htm", "text/html"},
    {"js", "text/javascript"},   {"mjs", "text/javascript"},
    {"css", "text/css"},         {"json", "application/json"},
    {"map", "application/json"}, {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},
    {"svg", "image/svg+xml"},    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},       {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},         {"otf", "font/otf"},
    {"txt", "text/plain"},       {"wasm", "application/wasm"},
}};

constexpr std::string_view kDefaultType = "text/html";

}  // namespace

std::string_view uri_path(std::string_view uri) {
  if (const auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    const auto authority = scheme_end + 3;
    const auto path_start = uri.find_first_of("/?#", authority);
    uri = path_start == std::string_view::npos ? std::string_view() : uri.substr(path_start);
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must exist: a "%4" at the end stays literal.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  return utf8::lossy(raw);
}

std::string request_key(std::string_view uri_or_path) {
  std::string_view path = uri_path(uri_or_path);
  // The trailing slash goes before decoding, so "/docs%2F" becomes "docs/", not "docs".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string key = percent_decode_lossy(path);
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  if (key.empty()) key = kIndexKey;
  return key;
}

std::optional<std::string> resolve_key(const std::string& key, const std::function<bool(const std::string&)>& exists) {
  const bool usable = key.find('\0') == std::string::npos;
  if (usable) {
    // The first existing one wins: "about", then "about.html", then "about/index.html".
    for (std::string candidate : {key, key + ".html", key + "/index.html"}) {
      if (exists(candidate)) return candidate;
    }
  }
  std::string index(kIndexKey);
  if (exists(index)) return index;
  return std::nullopt;
}

std::string_view content_type(std::string_view bytes, std::string_view requested_key) {
  if (looks_like_png(bytes)) return "image/png";
  if (looks_like_html(bytes)) return "text/html";
  // Only the text after the last dot counts: "v1.2/readme" gives ending "2/readme", which matches
  // nothing and falls back to text/html.
  const auto dot = requested_key.rfind('.');
  if (dot == std::string_view::npos) return kDefaultType;
  const std::string_view ending = requested_key.substr(dot + 1);
  for (const Ending& entry : kEndings) {
    if (equals_ignoring_ascii_case(entry.ending, ending)) return entry.type;
  }
  return kDefaultType;
}

}  // namespace zelka::assets
