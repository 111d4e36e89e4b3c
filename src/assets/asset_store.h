#pragma once
// The embedded interface: files compiled into the executable as a GResource
// bundle under one prefix, read-only for the life of the process, so lookups
// need no lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/glib_ptr.h"
#include "util/result.h"

namespace zelka::assets {

// One answer of the store: the key served, its bytes unchanged, its type.
struct ServedAsset {
  std::string key;
  glib::BytesPtr bytes;
  std::string_view content_type;

  std::string_view view() const;
};

class AssetStore {
 public:
  // `prefix` is the resource path the keys hang under, ending in "/".
  AssetStore(glib::ResourceRef resource, std::string prefix);

  // The interface built into this executable.
  static AssetStore embedded();

  bool contains(const std::string& key) const;
  // The bytes of one key, or null when the store has no such file.
  glib::BytesPtr bytes(const std::string& key) const;

  // Answers a request URI (or bare path) by the serving rules; nothing only
  // when the store lacks even "index.html".
  std::optional<ServedAsset> serve(std::string_view uri_or_path) const;

  // Every file key, sorted.
  std::vector<std::string> keys() const;

 private:
  std::string resource_path(const std::string& key) const;

  glib::ResourceRef resource_;
  std::string prefix_;
};

}  // namespace zelka::assets
