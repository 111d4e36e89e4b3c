/*
 * Classifies a URI as the embedded interface's origin or not, and decides which addresses the
 * window may navigate to.
 */
#include "bundle/origin.h"

namespace zelka::bundle {

ipc::PageOrigin origin_of(std::string_view uri) {
  if (uri.substr(0, kOrigin.size()) != kOrigin) return ipc::PageOrigin::Remote;
  const std::string_view rest = uri.substr(kOrigin.size());
  // "zelka://localhost.evil/" or "zelka://localhost:1/" name another origin.
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return ipc::PageOrigin::Local;
  return ipc::PageOrigin::Remote;
}

bool navigation_allowed(std::string_view uri) {
  if (origin_of(uri) == ipc::PageOrigin::Local) return true;
  // Exact matches only, so "about:blank#x" is refused.
  return uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace zelka::bundle
