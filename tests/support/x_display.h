#pragma once
// The test's own connection to the X display the program draws on. Windows
// come and go while a test looks at them (a program ending, WebKit's helper
// windows), so an X error marks the request that caused it as failed instead
// of ending the test process, which is what Xlib's default handler does.

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace zelka::testing {

class ProgramRun;

class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  ::Display* get() const { return display_; }

  // Runs `request` and reports whether it returned true and the server
  // answered it without an error.
  bool succeeded(const std::function<bool()>& request);

  // The viewable top-level window with this title, if there is one now.
  std::optional<::Window> find_window(const std::string& title);

  // Polls for that window until it appears, the program ends or `limit` passes.
  std::optional<::Window> wait_for_window(const std::string& title, ProgramRun& program,
                                          std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  ::Display* display_;
  XErrorHandler previous_ = nullptr;
};

}  // namespace zelka::testing
