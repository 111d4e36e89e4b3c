#pragma once
// Test-only scripts that run in every page the bridge serves before the
// page's own. Chromium's driver can install such a script itself; classic
// WebDriver (WebKitWebDriver with MiniBrowser) cannot, so the bridge names the
// script at the top of every HTML answer and serves it from its own origin.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zelka::devbridge {

// Where the joined scripts are served.
inline constexpr std::string_view kTestHooksPath = "/__zelka-test-hooks.js";

// The files' texts in order, each ending its own statement, as one script. An
// error names the file that could not be read.
Result<std::string> load_test_hooks(std::span<const std::filesystem::path> files);

// `html` with a classic script tag for kTestHooksPath as the first thing in
// its head: it holds up parsing until it has run, so it runs before every
// script of the page, module scripts included. Without a head tag it goes after the html tag, else
// after the doctype (never before it: that would put the page in quirks mode),
// else first.
std::string with_test_hooks_tag(std::string_view html);

}  // namespace zelka::devbridge
