#pragma once
// The routes of the stand-in for the maker's remote service: the two setup
// downloads, sign-up and sign-in, and the chat-completion probe.

#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "accounts.h"

namespace zelka::standin {

inline constexpr int kDefaultPort = 9411;
inline constexpr char kProbeModelFallback[] = "zelka-cloud-1";

struct ServiceOptions {
  int port = kDefaultPort;
  std::optional<std::filesystem::path> data_dir{};
  // Holds sidecar/linux/<name> and models/desktop.litertlm. Without it every
  // download answers 404.
  std::optional<std::filesystem::path> files_dir{};
};

// A name that stays inside its folder: not empty, not "." or "..", and
// without "/", "\" or any control character.
bool is_plain_file_name(std::string_view name);

void add_routes(httplib::Server& server, const ServiceOptions& options, AccountStore& accounts);

}  // namespace zelka::standin
