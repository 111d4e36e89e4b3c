#pragma once
// What the shell holds on behalf of a page: images, menus, menu items and
// tray icons, each under a numeric id that the page passes back. They belong
// to the page of one window and go with it: when the page closes them, when
// the window goes away and when it loads another document (a reload), so a
// page never finds, nor leaks, what an earlier page made.
//
// Used on the main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zelka::shell {

enum class ResourceKind { Image, Menu, MenuItem, Tray };

std::string_view kind_name(ResourceKind kind);

class ResourceTable {
 public:
  // How many resources one page may hold at once: a page that makes them in
  // a loop without closing them gets an error instead of eating the memory.
  static constexpr std::size_t kMaxPerPage = 10000;

  // Takes `value` under a new id for `page`; `pixels` is what it holds of the
  // page's image budget (kMaxPagePixels), refused when it does not fit.
  Result<std::uint32_t> add(const std::string& page, ResourceKind kind, std::shared_ptr<void> value,
                            std::int64_t pixels = 0);

  // What is left of the image budget of `page`.
  std::int64_t pixels_left(const std::string& page) const;

  // The resource `id` of `page` when it is of `kind`.
  template <class T>
  Result<std::shared_ptr<T>> get(const std::string& page, std::uint32_t id, ResourceKind kind) const {
    ZELKA_TRY(auto found, find(page, id, kind));
    return std::static_pointer_cast<T>(found);
  }

  // Closes one resource of `page`.
  Result<void> close(const std::string& page, std::uint32_t id);

  // Drops everything `page` holds.
  void drop_page(const std::string& page);

  // Which document of the window `page` is: it changes with every
  // drop_page(), so work begun for a page can tell whether that page is
  // still there when it ends.
  std::uint64_t generation(const std::string& page) const;

  std::size_t count(const std::string& page) const;

  // The ids of the resources of `kind` that `page` holds, oldest first.
  std::vector<std::uint32_t> ids_of(const std::string& page, ResourceKind kind) const;

 private:
  struct Entry {
    ResourceKind kind;
    std::shared_ptr<void> value;
    std::int64_t pixels = 0;
  };
  Result<std::shared_ptr<void>> find(const std::string& page, std::uint32_t id, ResourceKind kind) const;

  std::map<std::string, std::map<std::uint32_t, Entry>, std::less<>> pages_;
  std::map<std::string, std::int64_t, std::less<>> pixels_;  // per page, over its images
  std::map<std::string, std::uint64_t, std::less<>> generations_;
  // Ids are never reused, so a stale id can never name a newer resource.
  std::uint32_t next_id_ = 1;
};

// The resource id argument `key` of a built-in command.
Result<std::uint32_t> resource_id_arg(const nlohmann::json& args, std::string_view key, std::string_view command);

}  // namespace zelka::shell
