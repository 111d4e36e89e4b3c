/*
 * Text-only path operations in the POSIX manner. normalize does the real work: join and resolve
 * build one string and pass it through normalize, while dirname and basename share strip_trailing
 * to drop trailing slashes. extname is built on basename, and no function here touches the file
 * system.
 */
#include "shell/families/path_text.h"

namespace zelka::shell::path_text {

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // Using "<=" visits the piece after a final "/", so "a//b/" yields "a", "", "b", "" and the
  // empty pieces are skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." cancels the segment before it unless that is also "..": "../../a" keeps both, and
      // "x/../y" gives "y".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  if (absolute) out.push_back('/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // When every segment cancels out, as in "a/..", the result is ".".
  if (out.empty()) out.push_back('.');
  if (trailing && out != "/") out += '/';
  return out;
}

// Empty segments are skipped, so no empty segment adds an extra "/"; with none left, normalize("")
// gives ".".
std::string join(const std::vector<std::string>& segments) {
  std::string joined;
  for (const std::string& s : segments) {
    if (s.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& segments, std::string_view base) {
  std::string joined;
  bool absolute = false;
  // Segments are prepended from the right until one starts with "/": ["/x", "y", "/z", "w"] gives
  // "/z/w" and the base is not used.
  for (auto it = segments.rbegin(); it != segments.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    joined = joined.empty() ? *it : *it + "/" + joined;
    absolute = it->front() == '/';
  }
  if (!absolute) joined = joined.empty() ? std::string(base) : std::string(base) + "/" + joined;
  std::string out = normalize(joined);
  // normalize keeps a trailing "/", which resolve drops; the root "/" keeps its only character.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {
// The path without its trailing "/"s; "/" stays when nothing else is left.
std::string_view strip_trailing(std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}
}  // namespace

// "/a/b/" loses its trailing "/", its last "/" sits at 2 and the result is "/a"; a slash at index
// 0 means the parent is the root.
std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = strip_trailing(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // Slashes between the parent and the name are removed too, so "a//b" gives "a".
  return std::string(strip_trailing(path.substr(0, slash)));
}

std::string basename(std::string_view path, std::string_view ext) {
  path = strip_trailing(path);
  // Only the root, or a path made only of slashes, reduces to "/" here and has no last segment.
  if (path == "/") return "";
  const std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The suffix is removed only when something is left before it: "x.txt" with ext "x.txt" stays
  // "x.txt".
  if (!ext.empty() && base.size() > ext.size() && base.substr(base.size() - ext.size()) == ext) {
    base.remove_suffix(ext.size());
  }
  return std::string(base);
}

std::string extname(std::string_view path) {
  const std::string base = basename(path);
  // Without this check, ".." would yield "." from its second dot.
  if (base == "..") return "";
  const std::size_t dot = base.rfind('.');
  // A dot at index 0 starts no extension; "a." still gives ".".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace zelka::shell::path_text
