/* The floor for the window's start-up: a bare GTK window with one WebKitGTK
 * view that loads a static page from disk, accepting a WebDriver session the
 * same way the shell does. Nothing else: no asset table, no bridge, no state.
 *
 *   bare_webview --automation file:///path/to/index.html
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

static WebKitWebView *view;

static WebKitWebView *on_create_view(G_GNUC_UNUSED WebKitAutomationSession *session, G_GNUC_UNUSED gpointer data) { return view; }

static void on_automation(G_GNUC_UNUSED WebKitWebContext *context, WebKitAutomationSession *session,
                          G_GNUC_UNUSED gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), NULL);
}

static void on_close(G_GNUC_UNUSED WebKitWebView *v, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  const char *uri = argc > 1 ? argv[argc - 1] : "about:blank";
  gboolean automation = argc > 2 && strcmp(argv[1], "--automation") == 0;
  WebKitWebContext *context = webkit_web_context_new();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation), NULL);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation, NULL));
  webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(view), TRUE);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "close", G_CALLBACK(on_close), window);
  webkit_web_view_load_uri(view, uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
