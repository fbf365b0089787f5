// The web process's side of the page's call channel: a module that WebKit
// loads into the window's web process (from the folder the window names,
// see desktop/bridge_script.h). In the framework's own script world of the
// top frame, and nowhere else, it defines the function that the relay
// script takes at once, kBridgeSendFunction(text, then), which hands the text to the window as a
// user message named kBridgeCallMessage and calls then() with the text of the
// window's reply (with nothing when the reply was lost).
//
// The page's own script world never sees the function, and a frame gets
// none: what page script can reach is what it could reach before, the
// relay's call event on the document. The window reads the message as it
// reads a call request, against the address it shows.
//
// Initialisation data: the script world's name, as text.
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "desktop/bridge_script.h"

namespace {

const std::string kCallMessage(desktop::kBridgeCallMessage);
const std::string kSendName(desktop::kBridgeSendFunction);

void on_reply(GObject* page, GAsyncResult* result, gpointer data) {
  JSCValue* then = static_cast<JSCValue*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  // A lost reply calls then() with no text at all: "" is the reply to one
  // call that answers later.
  JSCValue* returned =
      params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)
          ? jsc_value_function_call(then, G_TYPE_STRING, g_variant_get_string(params, nullptr), G_TYPE_NONE)
          : jsc_value_function_call(then, G_TYPE_NONE);
  if (returned) g_object_unref(returned);
  if (reply) g_object_unref(reply);
  g_object_unref(then);
}

void send(const char* text, JSCValue* then, gpointer page) {
  if (!text || !then || !jsc_value_is_function(then)) return;
  WebKitUserMessage* message = webkit_user_message_new(kCallMessage.c_str(), g_variant_new_string(text));
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, on_reply, g_object_ref(then));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(context, kSendName.c_str(), G_CALLBACK(send), page, nullptr, G_TYPE_NONE,
                                              2, G_TYPE_STRING, JSC_TYPE_VALUE);
  jsc_context_set_value(context, kSendName.c_str(), function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant* data) {
  GVariant* name = const_cast<GVariant*>(data);
  if (!name || !g_variant_is_of_type(name, G_VARIANT_TYPE_STRING)) return;
  // The world lives as long as the process.
  WebKitScriptWorld* world = webkit_script_world_new_with_name(g_variant_get_string(name, nullptr));
  g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}
