#include "test_hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/files.h"

namespace zelka::devbridge {
namespace {

bool same_letters(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Where the start tag `name` ("<head") ends (just after its ">"), or npos. A
// longer name with the same start ("<header") is not the tag.
std::size_t end_of_start_tag(std::string_view html, std::string_view name) {
  auto from = html.begin();
  for (;;) {
    const auto at = std::search(from, html.end(), name.begin(), name.end(), same_letters);
    if (at == html.end()) return std::string_view::npos;
    const std::size_t after = static_cast<std::size_t>(at - html.begin()) + name.size();
    if (after < html.size() && (html[after] == '>' || std::isspace(static_cast<unsigned char>(html[after])))) {
      const std::size_t close = html.find('>', after);
      return close == std::string_view::npos ? std::string_view::npos : close + 1;
    }
    from = at + 1;
  }
}

}  // namespace

Result<std::string> load_test_hooks(std::span<const std::filesystem::path> files) {
  std::string script;
  for (const auto& file : files) {
    auto text = read_whole_file(file);
    if (!text) return make_error(fmt::format("--serve-hooks {}: {}", file.string(), text.error()));
    script += *text;
    // A file without a final semicolon or line feed must not run into the next.
    script += "\n;\n";
  }
  return script;
}

std::string with_test_hooks_tag(std::string_view html) {
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kTestHooksPath);
  std::size_t at = end_of_start_tag(html, "<head");
  if (at == std::string_view::npos) at = end_of_start_tag(html, "<html");
  if (at == std::string_view::npos) at = end_of_start_tag(html, "<!doctype");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + tag.size());
  out.append(html.substr(0, at)).append(tag).append(html.substr(at));
  return out;
}

}  // namespace zelka::devbridge
