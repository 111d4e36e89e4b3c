#include <mutex>

#include "assets/asset_store.h"

extern "C" {
GResource* zelka_ui_get_resource(void);
void zelka_ui_register_resource(void);
}

namespace zelka::assets {

AssetStore AssetStore::embedded() {
  static std::once_flag registered;
  std::call_once(registered, [] { zelka_ui_register_resource(); });
  // The static resource lives as long as the program; take a reference of our own.
  GResource* resource = zelka_ui_get_resource();
  return AssetStore(glib::adopt_resource(g_resource_ref(resource)), "/zelka/ui/");
}

}  // namespace zelka::assets
