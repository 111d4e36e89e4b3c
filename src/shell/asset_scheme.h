#pragma once
// Serves the embedded interface to the web views under the "zelka" scheme.

#include <webkit2/webkit2.h>

#include "assets/asset_store.h"

namespace zelka::shell {

// Registers the scheme on `web_context`, secure and CORS-enabled so that the
// page, whose origin is "zelka://localhost", may fetch from the local model
// server on loopback.
void register_asset_scheme(WebKitWebContext* web_context, const assets::AssetStore& store);

}  // namespace zelka::shell
