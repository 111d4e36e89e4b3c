#pragma once
// Whole-file reads and crash-safe whole-file replacement.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zelka {

// Reads the whole file. Errors are the system's text ("... (os error N)").
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Reads the whole file into `buffer`, whose memory is reused from call to
// call; the answer points into it and stays valid until the next use.
Result<std::string_view> read_whole_file_reusing(const std::filesystem::path& path, std::string& buffer);

// The same for the entry `name` of the open directory `dir_fd` (as from
// dirfd()): a directory's files are read without walking its path again.
Result<std::string_view> read_whole_file_reusing_at(int dir_fd, const char* name, std::string& buffer);

enum class FileAccess {
  kDefault,    // 0666 less the process's umask, like any new file
  kOwnerOnly,  // 0600 from the first byte, also when the file existed before
};

// What marks a temporary file of replace_file, before its random digits.
inline constexpr std::string_view kTemporaryMarker = ".tmp-";
inline constexpr std::size_t kMinTemporaryNameBytes = 32;

// The name of replace_file's temporary file for a target of that name: it
// starts with ".", ends in ".tmp-" and 16 hex digits of `random`, and is
// never longer than the target's name or 32 bytes, whichever is more.
std::string temporary_name(std::string_view target_name, std::uint64_t random);

// True for a name temporary_name can make (the only files replace_file
// leaves behind, and only when the process dies between create and rename).
bool is_temporary_name(std::string_view name);

// Removes the plain files directly in dir whose name is_leftover accepts and
// that nobody has written for min_age (another copy of the program may still
// be writing a younger one). Symbolic links and directories are left alone and
// never followed; failures are ignored, as a later start tries again.
void remove_stale_files(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& is_leftover,
                        std::chrono::seconds min_age);

// Replaces the file's whole content. The bytes go to a temporary file in the
// same directory (a name not ending in ".json", so a listing never counts it),
// which is synced and renamed over the target; the directory is synced after.
// A failure or a crash at any moment leaves the old content or the new one.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          FileAccess access = FileAccess::kDefault);

}  // namespace zelka
