/*
 * Keeps an X connection whose error handler only sets a flag, so a failed request can be detected
 * instead of ending the process. succeeded clears the flag, runs the request and syncs with the
 * server, so any error has arrived before the flag is read. The window lookups wrap each Xlib call
 * in succeeded. find_window checks the root's direct children once; wait_for_window repeats that
 * while the program runs.
 */
#include "x_display.h"

#include <thread>

#include "program_run.h"

namespace zelka::testing {
namespace {

// Set by the error handler; Xlib calls it on the thread that waits for the
// reply, which is the test's own.
bool request_failed = false;

int note_error(::Display*, XErrorEvent*) {
  request_failed = true;
  return 0;
}

}  // namespace

// The handler applies to the whole process; the previous one is restored in the destructor.
XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) { previous_ = XSetErrorHandler(&note_error); }

XDisplay::~XDisplay() {
  XSetErrorHandler(previous_);
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool XDisplay::succeeded(const std::function<bool()>& request) {
  request_failed = false;
  const bool ok = request();
  // XSync waits until the server has processed every request, so an error from this one reaches
  // the handler before the flag is read.
  XSync(display_, False);
  return ok && !request_failed;
}

std::optional<::Window> XDisplay::find_window(const std::string& title) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!succeeded(
          [&] { return XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0; })) {
    return std::nullopt;
  }
  std::optional<::Window> found;
  // Stops at the first viewable child with exactly this title.
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs{};
    const bool named = succeeded([&] { return XFetchName(display_, children[i], &name) != 0; });
    if (named && name != nullptr && title == name &&
        succeeded([&] { return XGetWindowAttributes(display_, children[i], &attrs) != 0; }) &&
        attrs.map_state == IsViewable) {
      found = children[i];
    }
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<::Window> XDisplay::wait_for_window(const std::string& title, ProgramRun& program,
                                                  std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto window = find_window(title)) return window;
    // This is checked after the search, so a window that appeared just before the program ended is
    // still returned.
    if (!program.running()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace zelka::testing
