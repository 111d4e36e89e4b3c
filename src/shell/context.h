#pragma once
// The application context: everything built in that the shell needs before it
// can build the application. Built once, then read-only.

#include <cstdint>
#include <vector>

#include "assets/asset_store.h"
#include "bundle/bundle.h"
#include "shell/image.h"
#include "util/result.h"

namespace zelka::shell {

using WindowIcon = Image;

struct AppContext {
  bundle::AppConfig config;
  ipc::PermissionSet permissions;
  assets::AssetStore assets;
  WindowIcon icon;
};

// Reads the embedded configuration and permission set, checks that the store
// holds the start page, and decodes the window icon from "favicon.png".
Result<AppContext> build_context(assets::AssetStore assets);

// The icon's pixels from PNG (or any format the pixbuf loaders know).
Result<WindowIcon> decode_icon(const void* data, std::size_t size);

}  // namespace zelka::shell
