#pragma once
// Addresses of the maker's remote service, fixed at build time (CMake cache
// variables ZELKA_API_BASE_URL and ZELKA_PROBE_MODEL_ID). The default build
// points at tools/standin-service on loopback.

#include <string>
#include <string_view>

namespace zelka {

// Scheme and host followed by "/v1", no trailing slash.
inline constexpr std::string_view api_base_url = ZELKA_API_BASE_URL;
inline constexpr std::string_view probe_model_id = ZELKA_PROBE_MODEL_ID;

// `base` with every trailing "/v1" removed ("https://h/v1/v1" gives "https://h").
inline std::string strip_v1_suffix(std::string_view base) {
  while (base.size() >= 3 && base.substr(base.size() - 3) == "/v1") base.remove_suffix(3);
  return std::string(base);
}

// Scheme and host only: the base of the setup downloads.
inline std::string download_base_url() { return strip_v1_suffix(api_base_url); }

}  // namespace zelka
