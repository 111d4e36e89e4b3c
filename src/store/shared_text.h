#pragma once
// Text that can share the bytes of a larger buffer instead of holding a copy.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace zelka {

// A message's images are data URLs of hundreds of kilobytes. Read from a
// conversation file, an image shares the file's text, which stays in memory
// as long as anything read from it does; an image made from a string (one the
// page sends) holds that string. Either way the text never changes, so copies
// share it.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): stands where a string did
      : owner_(std::make_shared<const std::string>(std::move(text))), view_(*owner_) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // The part `view` of owner's text.
  SharedText(std::shared_ptr<const std::string> owner, std::string_view view) noexcept
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }  // NOLINT(google-explicit-constructor)
  const char* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  std::string str() const { return std::string(view_); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view_ == b.view_; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view_; }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view view_;
};

}  // namespace zelka
