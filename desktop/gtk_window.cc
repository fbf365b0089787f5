// The real window on Linux: GTK 3 with one WebKitGTK web view per window.
//
// The page and its files come from the asset table through the private
// origin <program>://app (ProductNames), a custom scheme registered as secure (so the page
// may fetch the engines on http://127.0.0.1) and CORS-enabled; nothing of it
// touches the network. The page's local storage lives in a persistent
// profile folder named by the identifier inside the data folder
// (app_data_dir of platform/paths.h for the product's name), readable by
// this user only.
//
// Every call of the page arrives from the relay script of the framework's
// own script world (desktop/bridge_script.h), which only the top frame of
// the shell's own page gets: as a user message of the web process extension
// (desktop/web_process_extension.cc, loaded from lib/<program>/web-extensions
// where the program has it), or as a request to the private origin's bridge
// path with the window's bridge key. This file only passes the calls' text to
// the window's Bridge (desktop/bridge.h), which checks it against the page's
// current address, reads the envelope and routes it, and hands the answer
// text back; answers go back to the page on the main thread. Events wait in
// the window until a request of the relay says it has them. Nothing here
// makes script values in this process, so it runs no script engine of its
// own.
//
// A web process that ends by itself (a crash, a kill, its memory limit)
// leaves the window without a page: the window loads the page again, says
// so in a bar above it, and forgets what the old document had asked for.
// One that keeps ending (kMaxEndings within kEndingsWindow) is not loaded
// again until the user asks.
//
// Everything here runs on the GTK main thread except post() and quit().
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/asset_protocol.h"
#include "desktop/bridge.h"
#include "desktop/bridge_script.h"
#include "desktop/window.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/self.h"

namespace desktop {
namespace {

struct PostedJob {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<PostedJob> job(static_cast<PostedJob*>(data));
  job->fn();
  return G_SOURCE_REMOVE;
}

std::string_view text_or_empty(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// Answers a request of the private origin with `bytes` (taking the caller's
// hold on them). The headers replace those the response would carry by
// itself, so the content type goes in there as well, beside `header`.
void finish_with(WebKitURISchemeRequest* request, guint status, const std::string& content_type, GBytes* bytes,
                 const char* header, const char* value) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, content_type.c_str(), nullptr);
  soup_message_headers_append(headers, header, value);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers a request of the bridge with `text`, never to be kept.
void finish_text(WebKitURISchemeRequest* request, int status, const std::string& text) {
  finish_with(request, static_cast<guint>(status), "text/plain; charset=utf-8", g_bytes_new(text.data(), text.size()),
              "Cache-Control", "no-store");
}

// The request's body, up to `limit` bytes ("" when it has none).
std::string request_body(WebKitURISchemeRequest* request, std::size_t limit) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char chunk[65536];
  while (body.size() < limit) {
    const gssize got =
        g_input_stream_read(stream, chunk, std::min(sizeof chunk, limit - body.size()), nullptr, nullptr);
    if (got <= 0) break;
    body.append(chunk, static_cast<std::size_t>(got));
  }
  g_object_unref(stream);
  return body;
}

// The folder of the program's web process extension: lib/<program>/
// web-extensions beside the program's bin folder where installed, or
// beside the program itself in the build folder; none when neither holds
// the module.
std::optional<std::filesystem::path> web_process_extensions(const std::string& program) {
  auto executable = vm::executable_path();
  if (!executable) return std::nullopt;
  const std::filesystem::path here = executable->parent_path();
  const std::filesystem::path within = std::filesystem::path("lib") / program / "web-extensions";
  for (const auto& folder : {here.parent_path() / within, here / within}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / std::string(kWebProcessExtensionFile), ec)) return folder;
  }
  return std::nullopt;
}

// The most deliveries a window keeps for a page that has not taken them:
// past either bound the oldest go first.
constexpr std::size_t kMaxKeptDeliveries = 1000;
constexpr std::size_t kMaxKeptDeliveryBytes = 4 << 20;

// How often the page's process may end by itself before the window stops
// loading the page again: kMaxEndings times within kEndingsWindow.
constexpr std::size_t kMaxEndings = 3;
constexpr gint64 kEndingsWindow = 60 * G_TIME_SPAN_SECOND;

// A delivery of an event, numbered in the order they were made.
struct Delivery {
  std::uint64_t number;
  std::string text;
};

class GtkBackend;

class GtkAppWindow final : public Window, public NativeView {
 public:
  GtkAppWindow(GtkBackend& backend, AppHandle app, const WindowSettings& settings);
  ~GtkAppWindow() override;

  std::string label() const override { return settings_.label; }
  vm::Result<void> unminimize() override;
  vm::Result<void> show() override;
  vm::Result<void> set_focus() override;

  std::string current_address() const override;
  void send_to_page(const std::string& delivery) override;
  std::optional<Json> window_query(std::string_view name) const override;
  vm::Result<void> start_dragging() override;
  void toggle_maximize() override;

  WebKitWebView* view() const { return view_; }
  bool open() const { return window_ != nullptr; }
  // Delivers an event to the page's listeners of that name.
  void deliver(const std::string& event, const std::string& payload_json) { bridge_.deliver(event, payload_json); }
  // A request of the relay script to the bridge's paths of the private origin.
  void on_bridge_request(WebKitURISchemeRequest* request, std::string_view path);
  // Runs the calls of `text`, one a line, and answers them one a line as
  // the relay reads them; `not_ours` when the view shows no page of the shell.
  std::string run_calls(const std::string& text, bool& not_ours);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);

 private:
  // Answers the relay's waiting request for events with every delivery
  // kept, when there are both. The deliveries stay kept until a later
  // request says they arrived (`taken`).
  void hand_over_deliveries();
  void forget_deliveries_up_to(std::uint64_t taken);
  // A new document (or none): the bridge forgets the old one's listeners,
  // and its waiting request and kept deliveries go.
  void forget_document();
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_notice_response(GtkInfoBar*, gint response, gpointer self);
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);
  // Shows `sentence` in the bar above the page, with a button to load the
  // page again when `offer_reload`; says it on standard error as well.
  void show_notice(const std::string& sentence, bool offer_reload);
  void load_page_again();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self);

  void open_in_browser(const char* uri);

  GtkBackend& backend_;
  AppHandle app_;
  WindowSettings settings_;
  Bridge bridge_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // The key the relay script sends with every request: random, made with the window.
  std::string bridge_key_;
  // Deliveries the page has not taken yet, oldest first, and their size.
  std::deque<Delivery> deliveries_;
  std::size_t delivery_bytes_ = 0;
  std::uint64_t last_delivery_ = 0;
  // Counts the documents the view has shown: an answer that comes after its
  // document went is no answer for the next one, whose calls count anew.
  std::uint64_t document_ = 0;
  // The bar above the page that says why it was loaded again, its text and
  // its button to load the page again.
  GtkWidget* notice_ = nullptr;
  GtkWidget* notice_text_ = nullptr;
  GtkWidget* notice_reload_ = nullptr;
  // When the page's process ended by itself lately (monotonic time).
  std::deque<gint64> endings_;
  // The relay's request for events, while it waits for one.
  WebKitURISchemeRequest* waiting_ = nullptr;
  GdkWindowState state_ = GdkWindowState(0);
  // The last primary-button press in the view, for a window move it starts.
  int press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
};

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override {
    if (context_) g_object_unref(context_);
  }

  vm::Result<void> create_windows(AppHandle app) override;
  void run_loop() override { gtk_main(); }
  void post(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedJob{std::move(fn)}, nullptr);
  }
  void quit() override {
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label && w->open()) return w;
    return nullptr;
  }
  void emit(std::string_view event, const std::string& payload_json) override {
    for (auto& w : windows_)
      if (w->open()) w->deliver(std::string(event), payload_json);
  }

  void accept_certificate(const std::string& host, const std::string& pem) override {
    accepted_.emplace_back(host, pem);
    if (context_) allow_certificate(host, pem);
  }

  WebKitWebContext* web_context() const { return context_; }
  bool automation() const { return automation_; }
  void window_closed(AppHandle app) {
    for (auto& w : windows_)
      if (w->open()) return;
    app.request_exit();
  }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  void allow_certificate(const std::string& host, const std::string& pem);

  AppHandle app_;
  WebKitWebContext* context_ = nullptr;
  bool automation_ = false;
  // Every certificate accepted so far, given to the web context once it exists.
  std::vector<std::pair<std::string, std::string>> accepted_;
  std::vector<std::shared_ptr<GtkAppWindow>> windows_;
};

// ---- the private origin ----

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  const AssetTable* assets = backend->app_.context().assets.get();
  const ProductNames names = product_names(backend->app_.context().config);
  if (!is_own_page(text_or_empty(webkit_uri_scheme_request_get_uri(request)), names.scheme()) || !assets) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page of the application");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view where = text_or_empty(path);
  if (where == kBridgeCallPath || where == kBridgeEventsPath) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    for (auto& w : backend->windows_)
      if (w->open() && w->view() == view) return w->on_bridge_request(request, where);
    finish_text(request, 403, "");
    return;
  }
  auto* answer = new AssetResponse(serve_asset(*assets, path ? path : "", names.origin()));
  GBytes* bytes = g_bytes_new_with_free_func(
      answer->body.data(), answer->body.size(), [](gpointer p) { delete static_cast<AssetResponse*>(p); }, answer);
  finish_with(request, answer->status, answer->content_type, bytes, "Access-Control-Allow-Origin",
              answer->allow_origin.c_str());
}

// ---- certificates ----

void GtkBackend::allow_certificate(const std::string& host, const std::string& pem) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
  if (!certificate) {
    std::fprintf(stderr, "the certificate for %s is not one: %s\n", host.c_str(), error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context_, certificate, host.c_str());
  g_object_unref(certificate);
}

// ---- automation (WebDriver), only with --automation ----

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  const auto& package = backend->app_.context().package;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, package.name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(package.version.major),
                                      static_cast<guint64>(package.version.minor),
                                      static_cast<guint64>(package.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

// The session drives the application's own window; it never gets another.
WebKitWebView* GtkBackend::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  for (auto& w : backend->windows_)
    if (w->open()) return w->view();
  return nullptr;
}

vm::Result<void> GtkBackend::create_windows(AppHandle app) {
  app_ = app;
  const AppContext& ctx = app.context();
  for (const auto& arg : app.args())
    if (arg == "--automation") automation_ = true;

  // Before any window exists: a desktop pairs each window with the installed
  // entry, and so with the program's icon and menu item, by these names.
  g_set_prgname(ctx.package.internal_name.c_str());
  gdk_set_program_class(ctx.config.product_name.c_str());

  for (const auto& w : ctx.config.windows)
    if (w.dark_theme) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  const Icon& icon = ctx.default_window_icon;
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }

  // The profile: local storage and the rest of the web view's data.
  const ProductNames names = product_names(ctx.config);
  const std::filesystem::path profile = vm::app_data_dir(names.name) / ctx.config.identifier;
  // The page's stored settings are the user's alone.
  vm::create_private_dir(profile);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", (profile / "cache").c_str(), nullptr);
  // A certificate the system's store refuses fails the load, unless it is
  // one the application accepted for that host (accept_certificate).
  webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  for (const auto& [host, pem] : accepted_) allow_certificate(host, pem);

  // The web process extension of the call channel, where the program has it.
  if (auto extensions = web_process_extensions(names.program)) {
    webkit_web_context_set_web_extensions_directory(context_, extensions->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                   g_variant_new_string(names.program.c_str()));
  }
  const std::string scheme = names.scheme();
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // Each window's bridge key comes from the encryption library's random source.
  if (sodium_init() < 0) return vm::fail("the encryption library could not start");
  for (const auto& settings : ctx.config.windows)
    windows_.push_back(std::make_shared<GtkAppWindow>(*this, app, settings));
  return {};
}

// ---- the window ----

// The window and its web view take `colour` ("#RRGGBB") as their background,
// which is what shows until the page first draws; an empty or unreadable
// colour leaves the toolkit's own.
void paint_background(GtkWindow* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba;
  if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

GtkAppWindow::GtkAppWindow(GtkBackend& backend, AppHandle app, const WindowSettings& settings)
    : backend_(backend), app_(app), settings_(settings), bridge_(app, settings, *this) {
  content_ = webkit_user_content_manager_new();
  const ProductNames names = product_names(app_.context().config);
  const std::string own_pages = names.origin() + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  for (const auto& script : app_.context().page_scripts) {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, s);
    webkit_user_script_unref(s);
  }
  unsigned char key[24];
  randombytes_buf(key, sizeof key);
  char hex[2 * sizeof key + 1];
  bridge_key_ = sodium_bin2hex(hex, sizeof hex, key, sizeof key);
  sodium_memzero(key, sizeof key);
  const std::string world = names.program;
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      bridge_relay_script(names, bridge_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
  webkit_user_content_manager_add_script(content_, relay);
  webkit_user_script_unref(relay);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                       "user-content-manager", content_, "is-controlled-by-automation",
                                       backend_.automation() ? TRUE : FALSE, nullptr));
  WebKitSettings* web = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(web, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(web, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web, FALSE);
  // A page taken back from the back-forward cache would keep its script
  // state while the window had forgotten its listeners at the navigation
  // away: going back loads the page anew instead.
  webkit_settings_set_enable_page_cache(web, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_file_chooser), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, settings_.title.c_str());
  gtk_window_set_default_size(window_, settings_.width, settings_.height);
  if (settings_.min_size) {
    GdkGeometry hints{};
    hints.min_width = settings_.min_size->first;
    hints.min_height = settings_.min_size->second;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (settings_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window_, settings_.resizable);
  gtk_window_set_decorated(window_, settings_.decorations);
  gtk_window_set_deletable(window_, settings_.closable);
  paint_background(window_, view_, settings_.background);
  notice_ = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_), GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice_), TRUE);
  notice_text_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(notice_text_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(notice_text_), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_))), notice_text_);
  gtk_widget_show(notice_text_);
  notice_reload_ = gtk_info_bar_add_button(GTK_INFO_BAR(notice_), "Load the page again", GTK_RESPONSE_ACCEPT);
  g_signal_connect(notice_, "response", G_CALLBACK(on_notice_response), this);
  gtk_widget_set_no_show_all(notice_, TRUE);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), notice_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);

  const std::string start = names.origin() + "/" + settings_.start_page;
  webkit_web_view_load_uri(view_, start.c_str());
  if (settings_.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (settings_.focus) gtk_window_present(window_);
  }
}

GtkAppWindow::~GtkAppWindow() {
  if (waiting_) g_object_unref(waiting_);
  if (content_) g_object_unref(content_);
}

vm::Result<void> GtkAppWindow::unminimize() {
  if (!window_) return vm::fail("the window is closed");
  gtk_window_deiconify(window_);
  return {};
}

vm::Result<void> GtkAppWindow::show() {
  if (!window_) return vm::fail("the window is closed");
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

vm::Result<void> GtkAppWindow::set_focus() {
  if (!window_) return vm::fail("the window is closed");
  // A real server time stamp, so that the window manager does not take the
  // request for an old one and refuse the focus.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window_, time);
  return {};
}

gboolean GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  w->app_.window_event(*w, WindowEvent::CloseRequested);
  return FALSE;  // closing is never intercepted: the window is destroyed
}

void GtkAppWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->forget_document();
  w->app_.window_event(*w, WindowEvent::Destroyed);
  w->backend_.window_closed(w->app_);
}

gboolean GtkAppWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkAppWindow*>(self)->state_ = event->new_window_state;
  return FALSE;
}

gboolean GtkAppWindow::on_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
    w->press_x_ = static_cast<int>(event->x_root);
    w->press_y_ = static_cast<int>(event->y_root);
    w->press_time_ = event->time;
  }
  return FALSE;  // the page gets the press as always
}

void GtkAppWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (w->window_) gtk_widget_destroy(GTK_WIDGET(w->window_));
}

void GtkAppWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !w->view_) return;
  // The old document's calls and listeners went with it.
  w->forget_document();
  const gint64 now = g_get_monotonic_time();
  while (!w->endings_.empty() && now - w->endings_.front() > kEndingsWindow) w->endings_.pop_front();
  w->endings_.push_back(now);
  if (w->endings_.size() >= kMaxEndings) {
    w->show_notice(
        "The page stopped unexpectedly three times within a minute, so it is not loaded again until you ask.", true);
    return;
  }
  w->show_notice(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                     ? "The page used more memory than it may, was closed and was loaded again."
                     : "The page stopped unexpectedly and was loaded again.",
                 false);
  w->load_page_again();
}

void GtkAppWindow::on_notice_response(GtkInfoBar*, gint response, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  gtk_widget_hide(w->notice_);
  if (response != GTK_RESPONSE_ACCEPT) return;
  w->endings_.clear();
  w->load_page_again();
}

void GtkAppWindow::show_notice(const std::string& sentence, bool offer_reload) {
  gtk_label_set_text(GTK_LABEL(notice_text_), sentence.c_str());
  gtk_widget_set_visible(notice_reload_, offer_reload);
  gtk_info_bar_set_revealed(GTK_INFO_BAR(notice_), TRUE);
  gtk_widget_show(notice_);
  std::fprintf(stderr, "%s: %s\n", product_names(app_.context().config).program.c_str(), sentence.c_str());
}

// The page the window showed, or its start page when that was none of the
// shell's own.
void GtkAppWindow::load_page_again() {
  if (!view_) return;
  const ProductNames names = product_names(app_.context().config);
  std::string address = current_address();
  if (!is_own_page(address, names.scheme())) address = names.origin() + "/" + settings_.start_page;
  webkit_web_view_load_uri(view_, address.c_str());
}

void GtkAppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has none of the old one's listeners, and nothing of what
  // was kept for the old one.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<GtkAppWindow*>(self);
  w->forget_document();
}

// ---- the page's file chooser ----

// The toolkit's file chooser slides its location box in when the user
// starts typing a path (or presses Ctrl+L), and hands the next keys to the
// box's entry while it is still sliding in, before it is on screen, which
// the toolkit reports on standard error as a critical warning. Every
// revealer of the chooser shows its child at once instead.
void reveal_at_once(GtkWidget* widget, gpointer = nullptr) {
  if (GTK_IS_REVEALER(widget))
    gtk_revealer_set_transition_type(GTK_REVEALER(widget), GTK_REVEALER_TRANSITION_TYPE_NONE);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), reveal_at_once, nullptr);
}

// A chooser that is open, with the page's request it answers once.
struct OpenChooser {
  WebKitFileChooserRequest* request;
};

// Takes down a chooser kept after its answer (it may have gone with its
// window already, which a second destroy leaves as it is).
void drop_chooser(gpointer dialog) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  g_object_unref(dialog);
}

void answer_chooser(GtkDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<OpenChooser*>(data);
  if (!open->request) return;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<const gchar*> files;
    for (GSList* f = chosen; f; f = f->next) files.push_back(static_cast<const gchar*>(f->data));
    files.push_back(nullptr);
    webkit_file_chooser_request_select_files(open->request, files.data());
    g_slist_free_full(chosen, g_free);
  } else {
    webkit_file_chooser_request_cancel(open->request);
  }
  g_object_unref(open->request);
  open->request = nullptr;
  // Hidden, and kept until the next chooser opens or the window goes: taken
  // down at once, the chooser's own work still under way (the location
  // box's completion, which on a busy machine lands after the answer) would
  // reach parts of it already gone, which the toolkit reports on standard
  // error. At most one answered chooser is kept.
  gtk_widget_hide(GTK_WIDGET(dialog));
  if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog)))
    g_object_set_data_full(G_OBJECT(parent), "velmarin-answered-chooser", g_object_ref(dialog), drop_chooser);
  else gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A chooser closed with its window (or otherwise unanswered) chose nothing.
void forget_chooser(GtkWidget*, gpointer data) {
  std::unique_ptr<OpenChooser> open(static_cast<OpenChooser*>(data));
  if (!open->request) return;
  webkit_file_chooser_request_cancel(open->request);
  g_object_unref(open->request);
}

// The page's file input opens the toolkit's chooser over the window, as the
// web view would by itself, with the chooser's revealers made quiet.
gboolean GtkAppWindow::on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(multiple ? "Select Files" : "Select File", w->window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(chooser, filter);
  if (const gchar* const* selected = webkit_file_chooser_request_get_selected_files(request); selected && selected[0])
    gtk_file_chooser_select_filename(chooser, selected[0]);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  auto* open = new OpenChooser{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))};
  g_signal_connect(dialog, "response", G_CALLBACK(answer_chooser), open);
  g_signal_connect(dialog, "destroy", G_CALLBACK(forget_chooser), open);
  reveal_at_once(dialog);
  gtk_widget_show(dialog);
  return TRUE;
}

void GtkAppWindow::open_in_browser(const char* uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window_, uri, GDK_CURRENT_TIME, &error)) {
    std::fprintf(stderr, "cannot open %s in the browser: %s\n", uri, error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
}

// The window shows the shell's own page and nothing else: a link to the
// outside opens in the user's browser, every other way out is refused.
gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string scheme = product_names(w->app_.context().config).scheme();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(text_or_empty(uri), scheme)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  const bool link = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (link && webkit_navigation_action_is_user_gesture(action) && opens_in_browser(text_or_empty(uri)))
    w->open_in_browser(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- calls from the page ----

void GtkAppWindow::on_bridge_request(WebKitURISchemeRequest* request, std::string_view path) {
  // Only the relay script has the key; it sends it on a POST of the page's
  // own origin (a request of another origin says where it comes from).
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* key = headers ? soup_message_headers_get_one(headers, kBridgeKeyHeader.data()) : nullptr;
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string own_origin = product_names(app_.context().config).origin();
  const bool from_relay = key && bridge_key_.size() == std::strlen(key) &&
                          sodium_memcmp(key, bridge_key_.data(), bridge_key_.size()) == 0 &&
                          (!origin || own_origin == origin) &&
                          text_or_empty(webkit_uri_scheme_request_get_http_method(request)) == "POST";
  if (!view_ || !from_relay) return finish_text(request, 403, "");

  if (path == kBridgeEventsPath) {
    // The request names the last delivery that arrived; those up to it are
    // the page's now. One request waits at a time: an older one is let go
    // without deliveries (they stay kept for this one).
    forget_deliveries_up_to(std::strtoull(request_body(request, 24).c_str(), nullptr, 10));
    if (waiting_) {
      finish_text(waiting_, 409, "");
      g_object_unref(waiting_);
    }
    waiting_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    hand_over_deliveries();
    return;
  }

  bool not_ours = false;
  const std::string answers = run_calls(request_body(request, kMaxCallBytes + 1), not_ours);
  if (not_ours) return finish_text(request, 403, "");
  finish_text(request, 200, answers);
}

std::string GtkAppWindow::run_calls(const std::string& text, bool& not_ours) {
  // One call a line. Each line of the answer is that call's answer when it
  // came while the calls ran here, "" when it comes later (as a delivery,
  // beside the events) and "?" when the line was no call envelope.
  std::string answers;
  const std::thread::id here = std::this_thread::get_id();
  for (std::size_t start = 0, line = 0; start <= text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A call that answers at once, on this thread, answers into `now`.
    auto now = std::make_shared<std::optional<std::string>>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto answer = [this, here, now, running, document = document_](std::string answer_text) {
      if (running->load() && std::this_thread::get_id() == here) {
        *now = std::move(answer_text);
        return;
      }
      backend_.post([this, document, answer_text = std::move(answer_text)] {
        if (document == document_) send_to_page(answer_text);
      });
    };
    const MessageFate fate = bridge_.on_message(text.substr(start, end - start), std::move(answer));
    running->store(false);
    if (fate == MessageFate::NotOurs) {
      not_ours = true;
      return "";
    }
    if (line > 0) answers += '\n';
    if (fate == MessageFate::Malformed) answers += '?';
    else if (*now) answers += **now;
    start = end + 1;
  }
  return answers;
}

// A call message of the web process extension: the calls as the relay
// writes them, answered as a call request is, in the reply. Calls from a
// page that is not the shell's own are each answered "!" (refused).
gboolean GtkAppWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (text_or_empty(webkit_user_message_get_name(message)) != kBridgeCallMessage) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  bool not_ours = false;
  std::string answers;
  if (w->view_ && params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    // As from a request, no more than one byte past the bound is read.
    gsize size = 0;
    const char* text = g_variant_get_string(params, &size);
    const std::string calls(text, std::min<std::size_t>(size, kMaxCallBytes + 1));
    answers = w->run_calls(calls, not_ours);
    if (not_ours) {
      answers = "!";
      for (char c : calls)
        if (c == '\n') answers += "\n!";
    }
  }
  webkit_user_message_send_reply(message, webkit_user_message_new("answer", g_variant_new_string(answers.c_str())));
  return TRUE;
}

void GtkAppWindow::send_to_page(const std::string& delivery) {
  deliveries_.push_back(Delivery{++last_delivery_, delivery});
  delivery_bytes_ += delivery.size();
  while (deliveries_.size() > kMaxKeptDeliveries || delivery_bytes_ > kMaxKeptDeliveryBytes) {
    delivery_bytes_ -= deliveries_.front().text.size();
    deliveries_.pop_front();
  }
  hand_over_deliveries();
}

void GtkAppWindow::forget_deliveries_up_to(std::uint64_t taken) {
  while (!deliveries_.empty() && deliveries_.front().number <= taken) {
    delivery_bytes_ -= deliveries_.front().text.size();
    deliveries_.pop_front();
  }
}

void GtkAppWindow::hand_over_deliveries() {
  if (!waiting_ || deliveries_.empty()) return;
  // The number of the last delivery, then one delivery a line.
  std::string text = std::to_string(deliveries_.back().number) + "\n";
  for (const auto& delivery : deliveries_) text += delivery.text + "\n";
  WebKitURISchemeRequest* request = waiting_;
  waiting_ = nullptr;
  finish_text(request, 200, text);
  g_object_unref(request);
}

void GtkAppWindow::forget_document() {
  ++document_;
  bridge_.document_changed();
  deliveries_.clear();
  delivery_bytes_ = 0;
  if (!waiting_) return;
  WebKitURISchemeRequest* request = waiting_;
  waiting_ = nullptr;
  finish_text(request, 409, "");
  g_object_unref(request);
}

std::string GtkAppWindow::current_address() const {
  return view_ ? std::string(text_or_empty(webkit_web_view_get_uri(view_))) : std::string();
}

std::optional<Json> GtkAppWindow::window_query(std::string_view name) const {
  GtkWindow* win = window_;
  if (!win) return std::nullopt;
  GtkWidget* widget = GTK_WIDGET(win);
  const int scale = gtk_widget_get_scale_factor(widget);
  auto size = [&](int w, int h) { return Json{{"width", w * scale}, {"height", h * scale}}; };
  auto position = [&](int x, int y) { return Json{{"x", x * scale}, {"y", y * scale}}; };
  if (name == "title") return Json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (name == "is_maximized") return gtk_window_is_maximized(win) != FALSE;
  if (name == "is_minimized") return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (name == "is_fullscreen") return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (name == "is_focused") return gtk_window_is_active(win) != FALSE;
  if (name == "is_visible") return gtk_widget_is_visible(widget) != FALSE;
  if (name == "is_decorated") return gtk_window_get_decorated(win) != FALSE;
  if (name == "is_resizable") return gtk_window_get_resizable(win) != FALSE;
  if (name == "is_maximizable") return settings_.maximizable;
  if (name == "is_minimizable") return settings_.minimizable;
  if (name == "is_closable") return gtk_window_get_deletable(win) != FALSE;
  if (name == "is_enabled") return gtk_widget_is_sensitive(widget) != FALSE;
  if (name == "is_always_on_top") return (state_ & GDK_WINDOW_STATE_ABOVE) != 0;
  if (name == "scale_factor") return scale;
  if (name == "theme") return Json(settings_.dark_theme ? "dark" : "light");
  if (name == "get_all_windows") return Json::array({settings_.label});
  if (name == "inner_size") {
    return size(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  }
  if (name == "outer_size" || name == "outer_position" || name == "inner_position") {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return Json(nullptr);
    if (name == "inner_position") {
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      return position(x, y);
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return name == "outer_size" ? size(frame.width, frame.height) : position(frame.x, frame.y);
  }
  return std::nullopt;  // not a query we answer
}

vm::Result<void> GtkAppWindow::start_dragging() {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return vm::fail("the window cannot be dragged now");
  // The page asks after its press has gone round the script; when the
  // button is already up (a click, or the first half of a double click), a
  // move started now would follow the pointer until the next click.
  GdkModifierType buttons{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &buttons);
  if ((buttons & GDK_BUTTON1_MASK) && press_time_ != 0) {
    gdk_window_begin_move_drag_for_device(gdk, pointer, 1, press_x_, press_y_, press_time_);
  }
  return {};
}

void GtkAppWindow::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
}

}  // namespace

std::unique_ptr<Backend> make_window_backend() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkBackend>();
}

void show_message_box(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace desktop
