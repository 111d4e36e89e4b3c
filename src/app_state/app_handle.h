#pragma once
// What the native code needs of the running application, whoever hosts it: the
// GTK shell, the loopback dev bridge or a test.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account/account.h"
#include "app_state/app_state.h"
#include "app_state/download_overrides.h"
#include "app_state/sidecar_options.h"
#include "util/result.h"

namespace zelka {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual AppState& state() = 0;

  // The per-user application data directory; "unknown path" when there is no
  // data directory and no home.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // Sends an event with a JSON payload to every window. Callable from any thread.
  virtual void send_event(std::string_view event, std::string payload_json) = 0;

  // Runs work on the asynchronous runtime (never on the caller's thread).
  // When no worker can take it, it does not run and `not_started` is told
  // why, on the caller's thread (without one, the failure is logged).
  virtual void spawn(std::function<void()> task,
                     const std::function<void(const std::string& reason)>& not_started = {}) = 0;

  // The local model server's address, waits and log; the fixed values unless
  // the host overrides them.
  virtual const SidecarOptions& sidecar_options() const {
    static const SidecarOptions defaults;
    return defaults;
  }

  // Where the account commands and the probe reach the remote service: the
  // build's addresses and the 15 s limit, unless the host was built with
  // others (tests). Nothing the page sends can change it.
  virtual const account::RemoteServiceOptions& remote_service() const {
    static const account::RemoteServiceOptions built_in{};
    return built_in;
  }

  // Replacements for the download address and the pinned digest; none in
  // the shipped program.
  virtual const DownloadOverrides& download_overrides() const {
    static const DownloadOverrides none;
    return none;
  }
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace zelka
