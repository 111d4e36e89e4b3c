#pragma once
// The two setup files that the program fetches on first start (the model
// server's executable and the model it loads): their keys, names and download
// addresses, and the status answers that say whether they are in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_handle.h"
#include "util/result.h"

namespace zelka {

// File keys: what the page passes and what names the events.
inline constexpr std::string_view kModelFileKey = "model";
inline constexpr std::string_view kSidecarFileKey = "sidecar";

// Names in the application data directory. The status answers and the start
// of the model server always look for these, whatever name a download used.
inline constexpr std::string_view kModelFileName = "desktop.litertlm";
inline constexpr std::string_view kSidecarFileName = "litert-sidecar";

// The platform segment of the executable's download path.
inline constexpr std::string_view kSidecarPlatform = "linux";

inline constexpr std::string_view kInvalidFileKey = "Invalid file_key. Use 'model' or 'sidecar'.";
inline constexpr std::string_view kInvalidFileName =
    "Invalid filename. Use a plain file name without '/' (not empty, '.' or '..').";

// The application data directory, or "Failed to get app data dir: {}" with
// the resolver's reason.
Result<std::filesystem::path> resolve_setup_dir(const AppHandle& app);

// Bytes in MiB rounded to one decimal (halves away from zero): 1,572,864
// gives 1.5, 3 MiB gives 3.0.
double size_in_mib(std::uint64_t bytes);

// Whether the two setup files are in place, with their sizes in MiB when a
// second look still finds them.
struct SetupStatus {
  bool model_exists = false;
  std::optional<double> model_size_mb;
  bool sidecar_exists = false;
  std::optional<double> sidecar_size_mb;

  bool ready() const { return model_exists && sidecar_exists; }
};
Result<SetupStatus> setup_status(const AppHandle& app);

// The model file (always kModelFileName): its size when it exists.
struct ModelStatus {
  bool exists = false;
  std::uint64_t size_bytes = 0;
  double size_mb = 0;
};
Result<ModelStatus> model_status(const AppHandle& app);

// Keys of the status answers and of the answer to a download's start.
namespace setup_keys {
inline constexpr const char* kModelExists = "model_exists";
inline constexpr const char* kModelSizeMb = "model_size_mb";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kSidecarExists = "sidecar_exists";
inline constexpr const char* kSidecarSizeMb = "sidecar_size_mb";
inline constexpr const char* kExists = "exists";
inline constexpr const char* kFilename = "filename";
inline constexpr const char* kSizeBytes = "size_bytes";
inline constexpr const char* kSizeMb = "size_mb";
inline constexpr const char* kFileKey = "file_key";
inline constexpr const char* kStarted = "started";
}  // namespace setup_keys

// {"model_exists", "model_size_mb"?, "ready", "sidecar_exists", "sidecar_size_mb"?}
std::string setup_status_json(const SetupStatus& status);
// {"exists": false, "filename"} or {"exists": true, "filename", "size_bytes", "size_mb"}
std::string model_status_json(const ModelStatus& status);

// Not empty, not "." or "..", no "/" and no NUL: a name that stays inside the
// directory it is joined to.
bool is_plain_file_name(std::string_view name);

// Every byte outside the URL's unreserved characters (letters, digits,
// "-", ".", "_", "~") as %XX, so the name is exactly one path segment.
std::string percent_encode_segment(std::string_view text);

std::string model_download_url(std::string_view base);
std::string sidecar_download_url(std::string_view base, std::string_view file_name);

// What a download request resolves to: the key, the file name in the data
// directory and the URL to fetch it from.
struct SetupFileChoice {
  std::string file_key;
  std::string file_name;
  std::string url;
};
// The answer to a download's start: {"file_key", "filename", "started": true}.
std::string download_started_json(const SetupFileChoice& choice);

// The key compared byte for byte; a given name must be a plain file name
// ("model" ignores it). Errors: kInvalidFileKey, kInvalidFileName.
Result<SetupFileChoice> choose_setup_file(std::string_view file_key, const std::optional<std::string>& file_name,
                                          std::string_view base);

}  // namespace zelka
