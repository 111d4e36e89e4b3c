#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/os_error.h"
#include "util/random.h"

namespace zelka {

namespace {

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the close's own error (it can carry a late write error).
  int close_checked() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

Error os_error(int errnum) { return make_error(os_error_text(errnum)); }

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string temporary_name(std::string_view target_name, std::uint64_t random) {
  // ".<start of the name>.tmp-<16 hex digits>": as long as the target's name
  // (so any name that can stand in the directory can be replaced), or 32
  // bytes for a shorter one, which every file system allows.
  const std::size_t length = std::max(target_name.size(), kMinTemporaryNameBytes);
  const std::size_t fixed = 1 + kTemporaryMarker.size() + 16;
  const std::string_view start = target_name.substr(0, length - fixed);
  return fmt::format(".{}{}{:016x}", start, kTemporaryMarker, random);
}

bool is_temporary_name(std::string_view name) {
  constexpr std::size_t kDigits = 16;
  if (name.size() < 1 + kTemporaryMarker.size() + kDigits || name.front() != '.') return false;
  const std::string_view digits = name.substr(name.size() - kDigits);
  const std::string_view marker = name.substr(name.size() - kDigits - kTemporaryMarker.size(), kTemporaryMarker.size());
  return marker == kTemporaryMarker && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void remove_stale_files(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& is_leftover,
                        std::chrono::seconds min_age) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  DIR* listing = ::fdopendir(::dup(dir_fd.get()));
  if (listing == nullptr) return;
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (!is_leftover(name)) continue;
    // Looked at where it stands, never through a link; only a plain file is
    // ours to remove.
    struct stat st {};
    if (::fstatat(dir_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > cutoff) continue;
    ::unlinkat(dir_fd.get(), name, 0);
  }
  ::closedir(listing);
}

Result<std::string_view> read_whole_file_reusing(const std::filesystem::path& path, std::string& buffer) {
  return read_whole_file_reusing_at(AT_FDCWD, path.c_str(), buffer);
}

Result<std::string_view> read_whole_file_reusing_at(int dir_fd, const char* name, std::string& buffer) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  // The file's size is asked for only when the buffer is full: a reused
  // buffer mostly holds the next file already.
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      // One byte more than the file's size, so the read that finds the end
      // needs no second allocation; the buffer only ever grows, so reused
      // buffers are not cleared again.
      struct stat st {};
      std::size_t wanted = buffer.size() * 2;
      if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        wanted = std::max(wanted, static_cast<std::size_t>(st.st_size) + 1);
      }
      buffer.resize(std::max<std::size_t>(wanted, 1));
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), used);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::string buffer;
  ZELKA_TRY(auto read, read_whole_file_reusing(path, buffer));
  buffer.resize(read.size());
  return buffer;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0666;

  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / temporary_name(path.filename().native(), random_u64());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return os_error(errno);
  Fd fd(raw);

  auto fail = [&](int errnum) -> Result<void> {
    ::unlink(temp.c_str());
    return os_error(errnum);
  };
  // The umask can only take bits away; make the private mode exact.
  if (access == FileAccess::kOwnerOnly && ::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close_checked() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

  // Make the rename itself durable. The content is already in place, so a
  // file system that cannot sync directories is not an error here.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.valid()) ::fsync(dir_fd.get());
  return {};
}

}  // namespace zelka
