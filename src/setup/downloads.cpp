#include "setup/downloads.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "setup/setup_files.h"
#include "setup/sha256.h"
#include "util/json_answer.h"
#include "util/os_error.h"

#ifndef ZELKA_SIDECAR_SHA256
#define ZELKA_SIDECAR_SHA256 ""
#endif

namespace zelka {

namespace {

namespace fs = std::filesystem;

// The permissions of a downloaded model server executable.
constexpr mode_t kExecutableMode = 0755;

constexpr std::string_view kNoChecksumConfigured = "no checksum configured for the runtime download";
constexpr std::string_view kChecksumMismatch = "checksum mismatch";

void log_line(std::string_view text) {
  // One write per line, so lines of concurrent downloads never interleave.
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Holds the file key in active_downloads for as long as the download runs,
// and gives it back however the download ends.
class KeyClaim {
 public:
  KeyClaim(AppState& state, std::string key) : state_(state), key_(std::move(key)) {}
  KeyClaim(const KeyClaim&) = delete;
  KeyClaim& operator=(const KeyClaim&) = delete;
  ~KeyClaim() {
    // A poisoned lock cannot be repaired from here; the key then stays, and
    // the poisoned-lock answer tells the next download why.
    if (auto downloads = state_.active_downloads.lock()) (*downloads)->erase(key_);
  }

 private:
  AppState& state_;
  std::string key_;
};

// The ".part" file. Each chunk is written to it as it arrives, so the count
// of bytes that progress reports is what the file holds, and a chunk that the
// disk refuses fails as a write, not later at the flush.
class PartFile {
 public:
  static Result<PartFile> create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return make_error(os_error_text(errno));
    return PartFile(fd);
  }

  PartFile(PartFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { close_quietly(); }

  bool write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Nothing is held back in memory; close() is where a file system that
  // writes late (over a network) reports what it could not write.
  bool flush_and_close() { return ::close(std::exchange(fd_, -1)) == 0; }

  void close_quietly() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// One run of download_file once its key is claimed. Each failure emits its
// one error event and returns the text that the task logs.
class Download {
 public:
  Download(AppHandle& app, std::string_view key, std::string_view file_name, std::string_view url,
           const DownloadOptions& options)
      : app_(app), key_(key), file_name_(file_name), url_(url), options_(options) {}

  Result<void> run();

 private:
  void emit(std::string_view suffix, const nlohmann::json& payload) {
    // Paths need not be UTF-8; bytes that are not become U+FFFD.
    app_.send_event(fmt::format("{}{}", key_, suffix), to_json_text(payload));
  }
  void emit_progress(std::uint64_t downloaded, std::uint32_t percent, std::uint64_t total) {
    emit(kProgressEventSuffix, nlohmann::json{{download_keys::kDownloaded, downloaded},
                                              {download_keys::kPercent, percent},
                                              {download_keys::kTotal, total}});
  }
  Error fail(const std::string& event_text, std::string returned) {
    emit(kErrorEventSuffix, nlohmann::json{{download_keys::kError, event_text}});
    return make_error(std::move(returned));
  }
  Error fail(const std::string& text) { return fail(text, text); }
  // As fail(), then the ".part" file goes (after the event, as the page sees
  // it; a failed removal changes nothing about the outcome).
  Error fail_removing_part(const std::string& event_text, std::string returned) {
    Error error = fail(event_text, std::move(returned));
    ::unlink(part_path_.c_str());
    return error;
  }

  // The body as text for an error message: only its first few hundred bytes
  // are quoted, so no more than that is read. A body that breaks off counts
  // as empty.
  static std::string body_excerpt(net::ResponseStream& response) {
    const std::string content_type(response.head().header("content-type").value_or(""));
    auto bytes = response.read_up_to(2 * net::kBodyExcerptBytes + 8);
    if (!bytes) return {};
    return net::body_excerpt(*bytes, content_type);
  }

  std::string verification_failure(const std::string& digest) const {
    const std::string expected = lower(options_.sidecar_sha256.value_or(std::string(pinned_sidecar_sha256())));
    if (expected.empty()) return std::string(kNoChecksumConfigured);
    if (expected != digest) return std::string(kChecksumMismatch);
    return {};
  }

  AppHandle& app_;
  std::string_view key_;
  std::string_view file_name_;
  std::string_view url_;
  const DownloadOptions& options_;
  fs::path part_path_;
};

Result<void> Download::run() {
  auto dir = resolve_setup_dir(app_);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / file_name_;

  auto client = net::HttpClient::create(net::download_options(options_.read_timeout));
  if (!client) return fail(fmt::format("HTTP client: {}", client.error()));

  auto response = client->open(net::Request{.method = net::Method::kGet, .url = std::string(url_)});
  if (!response) return fail(fmt::format("Request failed: {}", response.error()));
  const net::ResponseHead& head = response->head();

  if (!net::is_success(head.status)) {
    const std::string status = net::status_text(head.status);
    return fail(fmt::format("Server returned {}: {}", status, body_excerpt(*response)),
                fmt::format("Server error {}", status));
  }

  // An error page or an API answer where the file should be: the service is
  // misconfigured or a portal is in the way. Matched as written, not folded.
  const std::string content_type(head.header_text("content-type"));
  if (contains(content_type, "text/html") || contains(content_type, "application/json")) {
    return fail(fmt::format("Unexpected content type ({}): {}", content_type, body_excerpt(*response)),
                "Unexpected content type");
  }

  // Without a declared length a cut-off download cannot be told from a
  // complete one, so it is not accepted at all.
  if (!head.content_length || *head.content_length == 0) return fail("No Content-Length.", "No Content-Length");
  const std::uint64_t total = *head.content_length;

  std::error_code ignored;
  fs::create_directories(target.parent_path(), ignored);
  part_path_ = *dir / fmt::format("{}{}", file_name_, kPartSuffix);

  auto part = PartFile::create(part_path_);
  if (!part) return fail("Create failed", fmt::format("Create failed: {}", part.error()));

  // The executable is code that runs later: its bytes are hashed as they
  // stream, so it can be checked against the pinned digest before it may
  // replace anything. The model is data and is not checked.
  std::optional<Sha256> hash;
  if (key_ == kSidecarFileKey) hash.emplace();

  std::uint64_t written = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) {
      // A connection closed before the declared length is a short body, not
      // a broken one: it ends here and is reported as incomplete below.
      if (response->ended_short()) break;
      part->close_quietly();
      const std::string text = fmt::format("Download error: {}", chunk.error());
      return fail_removing_part(text, text);
    }
    if (chunk->empty()) break;
    if (!part->write(*chunk)) {
      part->close_quietly();
      return fail_removing_part("Write failed", "Write failed");
    }
    if (hash) hash->update(*chunk);
    const std::uint64_t before = written;
    written += chunk->size();
    const std::uint32_t percent = whole_percent(written, total);
    if (percent != whole_percent(before, total)) emit_progress(written, percent, total);
  }
  emit_progress(written, 100, total);

  if (!part->flush_and_close()) return fail_removing_part("Flush failed", "Flush failed");

  if (written != total) {
    return fail_removing_part(fmt::format("Incomplete: {}/{}", written, total), "Incomplete download");
  }

  if (hash) {
    const std::string reason = verification_failure(hash->hex_digest());
    if (!reason.empty())
      return fail_removing_part(fmt::format("Verification failed: {}", reason), "Verification failed");
  }

  // The earlier target stays usable until this moment. When the rename
  // cannot be done (another file system, a busy target), a copy still gets
  // the file in place.
  const int renamed = options_.rename_file ? options_.rename_file(part_path_.c_str(), target.c_str())
                                           : ::rename(part_path_.c_str(), target.c_str());
  if (renamed != 0) {
    std::error_code copy_error;
    fs::copy_file(part_path_, target, fs::copy_options::overwrite_existing, copy_error);
    if (copy_error) return fail("Finalize failed");
    ::unlink(part_path_.c_str());
  }

  if (key_ == kSidecarFileKey) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && ::chmod(target.c_str(), kExecutableMode) != 0) {
      log_line(fmt::format("[zelka-desktop] chmod +x failed: {}", os_error_text(errno)));
    }
  }

  emit(kDoneEventSuffix, nlohmann::json{{download_keys::kPath, target.string()}, {download_keys::kSize, written}});
  return {};
}

}  // namespace

std::string_view pinned_sidecar_sha256() { return ZELKA_SIDECAR_SHA256; }

std::uint32_t whole_percent(std::uint64_t done, std::uint64_t total) {
  const double percent = std::trunc(static_cast<double>(done) / static_cast<double>(total) * 100.0);
  // NaN (0 of 0) fails both comparisons and lands on 0 with the negatives.
  if (!(percent > 0.0)) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (percent > static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint32_t>(percent);
}

Result<void> download_file(AppHandle& app, std::string_view file_key, std::string_view file_name, std::string_view url,
                           const DownloadOptions& options) {
  AppState& state = app.state();
  {
    // Test and insertion under one hold: two downloads of one key never run
    // together. The key already there belongs to the running download.
    ZELKA_TRY(auto downloads, state.active_downloads.lock());
    const std::string key(file_key);
    if (downloads->contains(key)) return make_error(std::string(kDownloadAlreadyInProgress));
    downloads->insert(key);
  }
  KeyClaim claim(state, std::string(file_key));
  return Download(app, file_key, file_name, url, options).run();
}

void setup_download_task(const AppHandlePtr& app, const std::string& file_key, const std::string& file_name,
                         const std::string& url, const DownloadOptions& options) {
  auto done = download_file(*app, file_key, file_name, url, options);
  if (!done) log_line(fmt::format("[zelka-desktop] Download {} failed: {}", file_key, done.error()));
}

}  // namespace zelka
