#pragma once
// How a request for the embedded interface is answered: which asset a request
// path names and what content type goes with it. Pure logic over a lookup
// function, shared by the window's URI scheme and the loopback dev bridge so
// both serve exactly the same bytes under the same rules.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelka::assets {

// The asset that stands for every path that names nothing else.
inline constexpr std::string_view kIndexKey = "index.html";

// The one header every asset response carries, naming the page's own origin.
inline constexpr std::string_view kAllowOriginHeader = "Access-Control-Allow-Origin";

// The path part of a request URI: "zelka://localhost/a/b?q#f" -> "/a/b". A
// text without "scheme://" is taken as a path; query and fragment are dropped.
std::string_view uri_path(std::string_view uri);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
// Bytes that do not form UTF-8 come out as U+FFFD (utf8::lossy).
std::string percent_decode_lossy(std::string_view text);

// The store key a request path asks for: query and fragment dropped, one
// trailing "/" dropped, percent escapes decoded, one leading "/" dropped; the
// empty path stands for "index.html". Keys carry no leading "/".
std::string request_key(std::string_view uri_or_path);

// The key that answers `key`: the key itself, else key + ".html", else
// key + "/index.html", else "index.html", whichever exists first. Nothing when
// not even the index exists. A key holding NUL never matches (stores address
// their files by C strings, so it could otherwise name a shorter key).
std::optional<std::string> resolve_key(const std::string& key, const std::function<bool(const std::string&)>& exists);

// The content type of an answer: by the leading bytes when they are a known
// format (HTML, PNG), else by the requested key's ending after its last ".";
// unknown endings and keys without "." are served as "text/html".
std::string_view content_type(std::string_view bytes, std::string_view requested_key);

}  // namespace zelka::assets
