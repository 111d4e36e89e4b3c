/*
 * Locates the two setup files in the application data directory, reports whether they are there
 * and how large, checks requested names, builds the download URLs and renders the JSON answers.
 * setup_status and model_status both go through resolve_setup_dir and length_of. choose_setup_file
 * combines the name check, percent_encode_segment and the URL builders into one SetupFileChoice.
 */
#include "setup/setup_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "util/json_answer.h"
#include "util/os_error.h"

namespace zelka {

namespace {

// Metadata through the link, as the model server's start sees the file: a
// dangling link is no file, a directory of that name is one.
std::optional<std::uint64_t> length_of(const std::filesystem::path& path) {
  // ::stat follows symbolic links; any failure (a missing file, a broken link or denied access
  // alike) gives no length rather than an error.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<std::filesystem::path> resolve_setup_dir(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return make_error(fmt::format("Failed to get app data dir: {}", dir.error()));
  return std::move(dir).value();
}

double size_in_mib(std::uint64_t bytes) {
  // Scaled by ten before rounding so one decimal survives; std::round takes
  // halves away from zero.
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

Result<SetupStatus> setup_status(const AppHandle& app) {
  ZELKA_TRY(auto dir, resolve_setup_dir(app));
  const auto model_path = dir / kModelFileName;
  const auto sidecar_path = dir / kSidecarFileName;
  SetupStatus status;
  status.model_exists = length_of(model_path).has_value();
  status.sidecar_exists = length_of(sidecar_path).has_value();
  // The size comes from a second look; a file that vanished in between just
  // goes without its size.
  if (status.model_exists) {
    if (auto length = length_of(model_path)) status.model_size_mb = size_in_mib(*length);
  }
  if (status.sidecar_exists) {
    if (auto length = length_of(sidecar_path)) status.sidecar_size_mb = size_in_mib(*length);
  }
  return status;
}

Result<ModelStatus> model_status(const AppHandle& app) {
  ZELKA_TRY(auto dir, resolve_setup_dir(app));
  const auto model_path = dir / kModelFileName;
  // Unlike setup_status, a file that disappears between this look and the stat below yields an
  // error with the errno text, not a status without a size.
  if (!length_of(model_path)) return ModelStatus{};
  struct stat st {};
  if (::stat(model_path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  return ModelStatus{.exists = true, .size_bytes = length, .size_mb = size_in_mib(length)};
}

bool is_plain_file_name(std::string_view name) {
  // '.' and '..' are matched exactly, so other dotted names such as '..x' pass; inside the name
  // only '/' and NUL are refused.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string percent_encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // The cast to unsigned char keeps bytes above 0x7F from formatting as negative values: a
      // space becomes %20, '/' becomes %2F and the byte 0xC3 becomes %C3.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// base is used exactly as given, so a trailing '/' in it yields a double slash; the model name is
// a fixed constant and is not encoded.
std::string model_download_url(std::string_view base) { return fmt::format("{}/models/{}", base, kModelFileName); }

std::string sidecar_download_url(std::string_view base, std::string_view file_name) {
  return fmt::format("{}/sidecar/{}/{}", base, kSidecarPlatform, percent_encode_segment(file_name));
}

Result<SetupFileChoice> choose_setup_file(std::string_view file_key, const std::optional<std::string>& file_name,
                                          std::string_view base) {
  if (file_key == kSidecarFileKey) {
    // The default name applies only when no name was given; a given empty string is kept and fails
    // the check below.
    std::string name = file_name.value_or(std::string(kSidecarFileName));
    // The name is joined to the data directory and becomes an executable
    // there: it must not climb out of it.
    if (!is_plain_file_name(name)) return make_error(std::string(kInvalidFileName));
    std::string url = sidecar_download_url(base, name);
    return SetupFileChoice{std::string(kSidecarFileKey), std::move(name), std::move(url)};
  }
  if (file_key == kModelFileKey) {
    // The model always downloads under kModelFileName; any file_name passed in is ignored.
    return SetupFileChoice{std::string(kModelFileKey), std::string(kModelFileName), model_download_url(base)};
  }
  return make_error(std::string(kInvalidFileKey));
}

std::string setup_status_json(const SetupStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  out[setup_keys::kModelExists] = status.model_exists;
  out[setup_keys::kSidecarExists] = status.sidecar_exists;
  out[setup_keys::kReady] = status.ready();
  // A size is left out of the object, not set to null, when the second look found nothing.
  if (status.model_size_mb) out[setup_keys::kModelSizeMb] = *status.model_size_mb;
  if (status.sidecar_size_mb) out[setup_keys::kSidecarSizeMb] = *status.sidecar_size_mb;
  return to_json_text(out);
}

std::string model_status_json(const ModelStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  out[setup_keys::kFilename] = kModelFileName;
  out[setup_keys::kExists] = status.exists;
  // For a missing file the answer holds only filename and exists.
  if (status.exists) {
    out[setup_keys::kSizeBytes] = status.size_bytes;
    out[setup_keys::kSizeMb] = status.size_mb;
  }
  return to_json_text(out);
}

std::string download_started_json(const SetupFileChoice& choice) {
  nlohmann::json out = nlohmann::json::object();
  out[setup_keys::kFileKey] = choice.file_key;
  out[setup_keys::kFilename] = choice.file_name;
  out[setup_keys::kStarted] = true;
  return to_json_text(out);
}

}  // namespace zelka
