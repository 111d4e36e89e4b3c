#pragma once
// Low-level pieces shared by the JSON reader and writer of the store.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelka::json_text {

// Returns the first byte in [p, end) that is '"', '\\' or below U+0020: the
// bytes that end a plain run inside a JSON string, both when reading and when
// writing. Returns end when there is none. Vectorised: strings here hold whole
// images, so this loop is where the time goes.
const char* find_special(const char* p, const char* end) noexcept;

// The offsets of a string's escapes, in storage kept from string to string.
class EscapeList {
 public:
  const std::size_t* begin() const noexcept { return data_.data(); }
  const std::size_t* end() const noexcept { return data_.data() + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }
  // For a writer that keeps its own cursor: cursor() is the end of the list
  // and limit() the end of the room; make_room() grows the room to at least
  // `more` past the cursor and returns the cursor in the new room; finish()
  // ends the list at the cursor.
  std::size_t* cursor() noexcept { return data_.data() + size_; }
  std::size_t* limit() noexcept { return data_.data() + data_.size(); }
  std::size_t* make_room(std::size_t* at, std::size_t more) {
    size_ = static_cast<std::size_t>(at - data_.data());
    if (size_ + more > data_.size()) data_.resize(std::max(2 * data_.size(), size_ + more));
    return cursor();
  }
  void finish(std::size_t* at) noexcept { size_ = static_cast<std::size_t>(at - data_.data()); }

 private:
  std::vector<std::size_t> data_;  // its size is the room in use
  std::size_t size_ = 0;
};

// What scan_string found in the body of a JSON string.
struct StringScan {
  // The first byte that is '"' or below U+0020 and not escaped (the byte after
  // a backslash is), or end when there is none.
  const char* stop;
  // No byte before stop is 0x80 or above; otherwise the body still has to be
  // checked as UTF-8.
  bool ascii;
};

// Scans a string's body from p, just past its opening quote, in one pass: it
// finds where the body stops, notes whether it is all ASCII and appends the
// offset from p of every backslash that starts an escape before the stop to
// `escapes`. Escapes are stepped over (a backslash and the byte after it),
// not checked: the caller decodes them. Vectorised: bodies hold whole images.
StringScan scan_string(const char* p, const char* end, EscapeList& escapes);

// The scan has a version per instruction set; scan_string takes the best one
// this processor has. These let tests run every version it can run.
enum class ScanIsa { kPortable, kSse2, kAvx2, kAvx512 };
std::vector<ScanIsa> supported_scan_isas();
StringScan scan_string(ScanIsa isa, const char* p, const char* end, EscapeList& escapes);

// Appends s as a quoted JSON string: only '"', '\\' and control characters are
// escaped (\b \t \n \f \r, else \u00xx); everything else, "/" and non-ASCII
// included, is copied as it stands.
void append_quoted(std::string& out, std::string_view s);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Offset of the first byte that breaks UTF-8 (bytes.size() when none).
std::size_t first_invalid_utf8(std::string_view bytes) noexcept;

}  // namespace zelka::json_text

namespace zelka {
// The bytes as text, each byte that breaks UTF-8 shown as U+FFFD.
std::string utf8_lossy(std::string_view bytes);
}  // namespace zelka
