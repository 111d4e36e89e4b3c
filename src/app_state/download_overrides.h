#pragma once
// Where a host that is not the shipped program (the dev bridge, tests) fetches
// the setup files from, and the digest the fetched model server executable
// must match. The shipped program sets neither: its downloads use the
// built-in service address and the digest pinned at build time.

#include <optional>
#include <string>

namespace zelka {

struct DownloadOverrides {
  // Scheme and host (and port) of the download service, no trailing "/".
  std::optional<std::string> base_url{};
  // 64 hex digits; replaces the pinned digest for the sidecar download.
  std::optional<std::string> sidecar_sha256{};
};

}  // namespace zelka
