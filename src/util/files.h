#pragma once
// Whole-file reads and crash-safe whole-file replacement.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zelka {

// Reads the whole file. Errors are the system's text ("... (os error N)").
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Reads the whole file into `buffer`, whose memory is reused from call to
// call; the answer points into it and stays valid until the next use.
Result<std::string_view> read_whole_file_reusing(const std::filesystem::path& path, std::string& buffer);

enum class FileAccess {
  kDefault,    // 0666 less the process's umask, like any new file
  kOwnerOnly,  // 0600 from the first byte, also when the file existed before
};

// Replaces the file's whole content. The bytes go to a temporary file in the
// same directory (a name not ending in ".json", so a listing never counts it),
// which is synced and renamed over the target; the directory is synced after.
// A failure or a crash at any moment leaves the old content or the new one.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          FileAccess access = FileAccess::kDefault);

}  // namespace zelka
