#include "shell/asset_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "assets/serving.h"
#include "bundle/origin.h"

namespace zelka::shell {

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* store = static_cast<const assets::AssetStore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto served = store->serve(uri != nullptr ? uri : "");
  if (!served) {
    // Only a store without "index.html" gets here; the context refuses those.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset answers %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(g_bytes_get_size(served->bytes.get()));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(served->bytes.get());
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are given, WebKit shows the page only these; the type goes
  // in as well so that scripts reading the response see it.
  soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
  const std::string header(assets::kAllowOriginHeader);
  const std::string origin(bundle::kOrigin);
  soup_message_headers_append(headers, header.c_str(), origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, const assets::AssetStore& store) {
  const std::string scheme(bundle::kScheme);
  // The handler owns its copy of the store handle: the web context may outlive
  // whoever registered it.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_request, new assets::AssetStore(store),
                                         [](gpointer data) { delete static_cast<assets::AssetStore*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zelka::shell
