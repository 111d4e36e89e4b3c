#pragma once
// Paths as text, in the POSIX manner: nothing here looks at the file system.

#include <string>
#include <string_view>
#include <vector>

namespace zelka::shell::path_text {

// Collapses repeated "/", "." segments and ".." against the segment before it;
// a ".." above the root of an absolute path is dropped. Keeps one trailing
// "/"; the empty path is ".".
std::string normalize(std::string_view path);
// The non-empty segments joined by "/", normalised; "." when none are left.
std::string join(const std::vector<std::string>& segments);
// The segments taken from the right until one is absolute, in front of
// `base` when none is, normalised, without a trailing "/".
std::string resolve(const std::vector<std::string>& segments, std::string_view base);
// Everything before the last segment: "." for a bare name, "/" for the root.
std::string dirname(std::string_view path);
// The last segment, without trailing "/"; without `ext` when it ends with it.
std::string basename(std::string_view path, std::string_view ext = {});
// From the last "." of the last segment on; "" when it has none (a leading
// dot, as in ".bashrc", starts no extension).
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace zelka::shell::path_text
