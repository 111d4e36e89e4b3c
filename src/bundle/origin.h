#pragma once
// The window's own origin and which addresses its pages may be at.

#include <string_view>

#include "ipc/permissions.h"

namespace zelka::bundle {

// The URI scheme that serves the embedded interface, and the page origin.
inline constexpr std::string_view kScheme = "zelka";
inline constexpr std::string_view kOrigin = "zelka://localhost";

// Local for an address of the embedded interface (zelka://localhost/...),
// Remote for anything else.
ipc::PageOrigin origin_of(std::string_view uri);

// Whether the window may navigate to `uri`: only within its own origin (and
// the blank documents frames start with). Pages from the network must never
// get hold of the IPC bridge.
bool navigation_allowed(std::string_view uri);

}  // namespace zelka::bundle
