/*
 * Decides whether a URI belongs to the bundled local origin and whether a page may navigate there:
 * local URIs and the two built-in about pages are allowed.
 */
#include "shell/bundle/origin.h"

namespace zelka::bundle {

PageOrigin origin_of(std::string_view uri) {
  if (uri.substr(0, kOrigin.size()) != kOrigin) return PageOrigin::Remote;
  const std::string_view rest = uri.substr(kOrigin.size());
  // "zelka://localhost.evil/" or "zelka://localhost:1/" name another origin.
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return PageOrigin::Local;
  return PageOrigin::Remote;
}

bool navigation_allowed(std::string_view uri) {
  if (origin_of(uri) == PageOrigin::Local) return true;
  return uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace zelka::bundle
