/* The floor for the start-up benchmark: the least a GTK + WebKitGTK program
 * can do to answer one IPC call from its page. One window, one web view, one
 * page served from a custom scheme that posts one message with reply. */

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

/* Serves a one-script page from the "floor" scheme into a single web view. The page posts a ping
   through the "ipc" handler and waits for a reply. on_message answers it with a fixed JSON string,
   which the page writes into the document title. The program then idles in the GTK main loop until
   the window is destroyed or SIGTERM arrives. */
static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head><body>"
    "<script>window.webkit.messageHandlers.ipc.postMessage("
    "JSON.stringify({cmd: \"ping\", args: {}})).then((v) => { document.title = v; });</script>"
    "</body></html>";

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  /* The length drops the string's terminating NUL, and the page is static, so the stream needs no
     free function. */
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)manager;
  (void)data;
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  /* TRUE tells WebKit this handler has taken the reply. */
  return TRUE;
}

static gboolean quit(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(void) {
  gtk_init(NULL, NULL);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), NULL);
  /* Registering the handler with reply is what makes postMessage return the promise the page's
     then() waits on. */
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  /* SIGTERM is handled inside the main loop, so gtk_main returns and main exits normally. */
  g_unix_signal_add(SIGTERM, quit, NULL);
  gtk_main();
  return 0;
}
