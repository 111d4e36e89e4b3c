/*
 * Answers lookups in the embedded GResource bundle: each key is joined to the prefix, checked with
 * the resource info call and read as bytes. serve() turns a request into a key by the serving
 * rules, using contains() as the existence test, then reads those bytes and picks their content
 * type. keys() walks the directory tree from the prefix down.
 */
#include "assets/asset_store.h"

#include <algorithm>
#include <functional>

#include "assets/serving.h"

namespace zelka::assets {

std::string_view ServedAsset::view() const {
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes.get(), &size);
  return {static_cast<const char*>(data), size};
}

AssetStore::AssetStore(glib::ResourceRef resource, std::string prefix)
    : resource_(std::move(resource)), prefix_(std::move(prefix)) {}

// No slash is added here: the prefix ends in "/", so key "a/b.js" under "/zelka/ui/" becomes
// "/zelka/ui/a/b.js".
std::string AssetStore::resource_path(const std::string& key) const { return prefix_ + key; }

bool AssetStore::contains(const std::string& key) const {
  // Keys never hold NUL or end in "/" (that would name a directory entry).
  if (key.empty() || key.find('\0') != std::string::npos || key.back() == '/') return false;
  gsize size = 0;
  guint32 flags = 0;
  return g_resource_get_info(resource_.get(), resource_path(key).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &size, &flags,
                             nullptr) != FALSE;
}

glib::BytesPtr AssetStore::bytes(const std::string& key) const {
  if (!contains(key)) return nullptr;
  return glib::BytesPtr(
      g_resource_lookup_data(resource_.get(), resource_path(key).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

std::optional<ServedAsset> AssetStore::serve(std::string_view uri_or_path) const {
  const std::string requested = request_key(uri_or_path);
  auto key = resolve_key(requested, [this](const std::string& k) { return contains(k); });
  if (!key) return std::nullopt;
  ServedAsset out{*key, bytes(*key), {}};
  if (!out.bytes) return std::nullopt;
  // The requested key, not the resolved one, is passed: a request for "docs" answered by
  // "docs.html" has no dot, so without HTML bytes it gets text/html.
  out.content_type = content_type(out.view(), requested);
  return out;
}

std::vector<std::string> AssetStore::keys() const {
  std::vector<std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    char** children =
        g_resource_enumerate_children(resource_.get(), (prefix_ + dir).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (children == nullptr) return;
    for (char** child = children; *child != nullptr; ++child) {
      std::string name = dir + *child;
      // Enumerated directories come back with a trailing "/", so the full relative name serves as
      // the next level's prefix.
      if (!name.empty() && name.back() == '/') {
        walk(name);
      } else {
        out.push_back(std::move(name));
      }
    }
    // Each recursive call frees its own child array.
    g_strfreev(children);
  };
  walk("");
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zelka::assets
