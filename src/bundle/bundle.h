#pragma once
// The configuration and permission set compiled into the executable.

#include "bundle/config.h"
#include "ipc/permissions.h"
#include "util/result.h"

namespace zelka::bundle {

struct Bundle {
  AppConfig config;
  ipc::PermissionSet permissions;
};

// Reads and checks the embedded bundle files.
Result<Bundle> load_embedded_bundle();

}  // namespace zelka::bundle
