#pragma once
// Background download of one setup file: streamed over HTTP into a ".part"
// file next to the target, reported to every window as progress, error and
// done events, and put in place only once it is complete.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_handle.h"
#include "net/http_client.h"
#include "util/result.h"

namespace zelka {

inline constexpr std::string_view kDownloadAlreadyInProgress = "Download already in progress";
inline constexpr std::string_view kPartSuffix = ".part";

// Event names are the file key followed by these.
inline constexpr std::string_view kProgressEventSuffix = "-download-progress";
inline constexpr std::string_view kErrorEventSuffix = "-download-error";
inline constexpr std::string_view kDoneEventSuffix = "-download-done";

// Keys of the event payloads.
namespace download_keys {
inline constexpr const char* kDownloaded = "downloaded";
inline constexpr const char* kPercent = "percent";
inline constexpr const char* kTotal = "total";
inline constexpr const char* kError = "error";
inline constexpr const char* kPath = "path";
inline constexpr const char* kSize = "size";
}  // namespace download_keys

struct DownloadOptions {
  // No data for this long, before the head or between pieces of the body,
  // fails the download. There is no limit on the whole.
  std::chrono::milliseconds read_timeout = net::kDownloadReadTimeout;
  // The digest that a sidecar download must match, 64 hex
  // digits. None: the one pinned at build time. The empty text: no digest is
  // known, and the download is refused. Never taken from the page.
  std::optional<std::string> sidecar_sha256{};
  // Renames the finished ".part" file onto the target; ::rename unless a test
  // needs a rename that fails. Returns 0 or sets errno and returns -1.
  std::function<int(const char* from, const char* to)> rename_file{};
};

// The digest pinned at build time (CMake ZELKA_SIDECAR_SHA256), lower case;
// empty when the build has none.
std::string_view pinned_sidecar_sha256();

// Whole percent of `done` in `total`, in double precision and truncated: 290
// of 1,000 gives 28. Negative or undefined gives 0; huge values stop at the
// largest 32-bit value.
std::uint32_t whole_percent(std::uint64_t done, std::uint64_t total);

// Downloads `url` into the application data directory as `file_name`. Only
// one download per key runs at a time; a second one ends at once with
// kDownloadAlreadyInProgress and emits nothing. Every other ending emits
// exactly one error or done event. Blocks the calling thread until the end.
Result<void> download_file(AppHandle& app, std::string_view file_key, std::string_view file_name, std::string_view url,
                           const DownloadOptions& options = {});

// The body of the background task that download_setup_file starts: runs the
// download and logs its failure to standard error.
void setup_download_task(const AppHandlePtr& app, const std::string& file_key, const std::string& file_name,
                         const std::string& url, const DownloadOptions& options = {});

}  // namespace zelka
