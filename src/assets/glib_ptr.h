#pragma once
// Owning pointers for the GLib and GObject values the shell keeps.

#include <gio/gio.h>
#include <glib-object.h>

#include <memory>

namespace zelka::glib {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct ResourceUnref {
  void operator()(GResource* resource) const { g_resource_unref(resource); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};

template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharsPtr = std::unique_ptr<char, Free>;

// Shared ownership of one reference to a GResource.
using ResourceRef = std::shared_ptr<GResource>;
inline ResourceRef adopt_resource(GResource* resource) { return ResourceRef(resource, ResourceUnref{}); }

}  // namespace zelka::glib
