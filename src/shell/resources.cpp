/*
 * Keeps a page's resources as type-erased shared pointers, each with a kind and a pixel count,
 * under 32-bit ids drawn from one counter for all pages. add limits how many entries a page holds
 * and how many pixels its images hold together, and pixels_ keeps each page's running pixel total.
 * find checks the page, the id and the kind. close and drop_page remove entries and return their
 * pixels. drop_page also raises the page's generation.
 */
#include "shell/resources.h"

#include <fmt/format.h>

#include <limits>

#include "shell/image.h"

namespace zelka::shell {

// The switch returns for every named kind, and the last line answers for any other value.
std::string_view kind_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Image: return "an image";
    case ResourceKind::Menu: return "a menu";
    case ResourceKind::MenuItem: return "a menu item";
    case ResourceKind::Tray: return "a tray icon";
  }
  return "a resource";
}

Result<std::uint32_t> ResourceTable::add(const std::string& page, ResourceKind kind, std::shared_ptr<void> value,
                                         std::int64_t pixels) {
  auto& held = pages_[page];
  if (held.size() >= kMaxPerPage) {
    return make_error(fmt::format("the page holds {} resources, the most it may: close some first", kMaxPerPage));
  }
  // For example, with 10,000,000 pixels already held, an image of 7,000,000 is refused, because it
  // exceeds the 6,777,216 left.
  if (pixels > pixels_left(page)) {
    return make_error(
        fmt::format("the page's images hold {} pixels and this one has {}; a page's images may hold at "
                    "most {} pixels in all: close some images first",
                    kMaxPagePixels - pixels_left(page), pixels, kMaxPagePixels));
  }
  // Ids are never reused, and the largest uint32 value is never handed out.
  if (next_id_ == std::numeric_limits<std::uint32_t>::max()) return make_error("no resource ids are left");
  const std::uint32_t id = next_id_++;
  held.emplace(id, Entry{kind, std::move(value), pixels});
  // Only a positive pixel count is added, so non-image entries leave the total alone.
  if (pixels > 0) pixels_[page] += pixels;
  return id;
}

std::int64_t ResourceTable::pixels_left(const std::string& page) const {
  auto p = pixels_.find(page);
  return kMaxPagePixels - (p == pixels_.end() ? 0 : p->second);
}

Result<std::shared_ptr<void>> ResourceTable::find(const std::string& page, std::uint32_t id, ResourceKind kind) const {
  auto p = pages_.find(page);
  if (p == pages_.end() || p->second.count(id) == 0) {
    return make_error(fmt::format("there is no resource with id {}: it was never made or has been closed", id));
  }
  const Entry& entry = p->second.at(id);
  // For example, a menu id asked for as a tray icon gets "resource 5 is a menu, not a tray icon".
  if (entry.kind != kind) {
    return make_error(fmt::format("resource {} is {}, not {}", id, kind_name(entry.kind), kind_name(kind)));
  }
  return entry.value;
}

Result<void> ResourceTable::close(const std::string& page, std::uint32_t id) {
  auto p = pages_.find(page);
  if (p == pages_.end() || p->second.count(id) == 0) {
    return make_error(fmt::format("there is no resource with id {}: it was never made or has been closed", id));
  }
  // Taken out first: destroying a resource may run code that looks at the table.
  Entry gone = std::move(p->second.at(id));
  p->second.erase(id);
  if (gone.pixels > 0) pixels_[page] -= gone.pixels;
  return {};
}

std::uint64_t ResourceTable::generation(const std::string& page) const {
  auto g = generations_.find(page);
  return g == generations_.end() ? 0 : g->second;
}

void ResourceTable::drop_page(const std::string& page) {
  // Raised even for a page with no entries. A caller holding an older value can then tell that the
  // page was dropped since then.
  ++generations_[page];
  auto p = pages_.find(page);
  if (p == pages_.end()) return;
  // Holding the moved entries here delays their destruction until the page is gone from pages_ and
  // pixels_.
  auto gone = std::move(p->second);
  pages_.erase(p);
  pixels_.erase(page);
}

std::size_t ResourceTable::count(const std::string& page) const {
  auto p = pages_.find(page);
  return p == pages_.end() ? 0 : p->second.size();
}

std::vector<std::uint32_t> ResourceTable::ids_of(const std::string& page, ResourceKind kind) const {
  std::vector<std::uint32_t> out;
  auto p = pages_.find(page);
  if (p == pages_.end()) return out;
  for (const auto& [id, entry] : p->second) {
    if (entry.kind == kind) out.push_back(id);
  }
  return out;
}

Result<std::uint32_t> resource_id_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || it->is_null()) {
    return make_error(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                  command, command, key));
  }
  // Rejects negative numbers, floats such as 3.0, non-numbers, and anything above 4294967295.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return make_error(fmt::format("invalid args `{}` for command `{}`: expected a resource id", key, command));
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace zelka::shell
