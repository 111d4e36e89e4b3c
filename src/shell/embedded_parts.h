#pragma once
// The embedded parts: everything built into the executable that the shell
// needs before it can build the application (the configuration, the
// permission set, the interface's files, the window icon). Read once at
// start, then read-only.

#include <cstdint>
#include <vector>

#include "assets/asset_store.h"
#include "bundle/bundle.h"
#include "shell/image.h"
#include "util/result.h"

namespace zelka::shell {

using WindowIcon = Image;

struct EmbeddedParts {
  bundle::AppConfig config;
  ipc::PermissionSet permissions;
  assets::AssetStore assets;
  WindowIcon icon;
};

// Reads the embedded configuration and permission set, checks that the store
// holds the start page, and decodes the window icon from "favicon.png".
Result<EmbeddedParts> load_embedded_parts(assets::AssetStore assets);

// The icon's pixels from PNG (or any format the pixbuf loaders know).
Result<WindowIcon> decode_icon(const void* data, std::size_t size);

}  // namespace zelka::shell
