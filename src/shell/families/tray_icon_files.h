#pragma once
// The files through which a tray icon's image reaches the desktop. The
// status-notifier mechanism names an icon, which the desktop looks up in a
// folder the item gives; so each image set on a tray icon is written as a PNG
// file into a folder of that icon's own, readable by this user alone, under
// the user's runtime directory. The folder goes with the icon.
//
// Needs no display, so that it runs under the address sanitizer too.

#include <memory>
#include <string>

#include "shell/image.h"
#include "util/result.h"

namespace zelka::shell {

class TrayIconFiles {
 public:
  // The desktop shows tray icons at 16 to 48 pixels: a larger image is
  // written scaled down to fit this many pixels on its longer side.
  static constexpr int kMaxSide = 256;

  static Result<std::unique_ptr<TrayIconFiles>> create();
  ~TrayIconFiles();
  TrayIconFiles(const TrayIconFiles&) = delete;
  TrayIconFiles& operator=(const TrayIconFiles&) = delete;

  const std::string& folder() const { return folder_; }

  // Writes `image` under a name not used before (a desktop may keep an icon
  // it has read under its name) and removes the file before it. Returns the
  // icon's name: the file name without ".png".
  Result<std::string> write(const Image& image);

  // Removes the current file; the icon has no image.
  void clear();

 private:
  explicit TrayIconFiles(std::string folder) : folder_(std::move(folder)) {}

  std::string folder_;
  std::string current_;  // the current file's icon name, empty when none
  unsigned next_ = 1;
};

}  // namespace zelka::shell
