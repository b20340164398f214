#include "shell/window_host.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/envelope.hpp"
#include "shell/local_file.hpp"
#include "shell/restart.hpp"
#include "shell/updater.hpp"

namespace qv::shell {

namespace {

// A range the web view asks for is read into memory; long ones are shortened (a 206 may cover
// less than was asked) so that seeking in a large video never loads it whole.
constexpr std::uint64_t kMaxRangeBytes = 16u << 20;

// Installed in every page before its own scripts: alert and confirm become native dialogs, and
// links meant for a new window (or clicked with Ctrl/Shift) go to the system's handler.
constexpr const char* kPageScript = R"JS((() => {
  const post = (msg) => window.webkit.messageHandlers.qv.postMessage(JSON.stringify(msg));
  window.alert = (message) => { post({ kind: "shell", op: "alert", args: JSON.stringify({ message: String(message) }) }); };
  window.confirm = (message) =>
    post({ kind: "shell", op: "confirm", args: JSON.stringify({ message: String(message) }) })
      .then((text) => { const r = JSON.parse(text); return r.ok === true && r.value === true; });
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((n) => n instanceof HTMLAnchorElement && n.href);
    if (!a) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    post({ kind: "shell", op: "open_url", args: JSON.stringify({ url: url.href }) });
  });
})();)JS";

void call_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A pending reply to the page, answered once on the main thread.
struct PageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PageReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PageReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void answer(const std::string& envelope) {
    JSCValue* v = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

void finish_text(WebKitURISchemeRequest* req, int status, const std::string& text, const char* extra_header = nullptr,
                 const std::string& extra_value = {}) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, "text/plain; charset=utf-8");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Content-Type-Options", kNoSniff);
  if (extra_header) soup_message_headers_append(h, extra_header, extra_value.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

struct WindowHost::Impl {
  WindowHost* owner;
  const AppContext& ctx;
  WindowHostOptions opts;
  ipc::Dispatcher* dispatcher = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Replies and events may arrive from workers after the window is gone.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  std::shared_ptr<update::Service> updates;
  Impl(WindowHost* w, const AppContext& c, WindowHostOptions o)
      : owner(w), ctx(c), opts(std::move(o)),
        updates(std::make_shared<update::Service>(*w, c.version, restart::program_path())) {}

  std::string origin() const { return ctx.app_scheme + "://localhost"; }

  // --- schemes -------------------------------------------------------------------------

  void serve_app(WebKitURISchemeRequest* req) {
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path.empty() || path == "/") path = ctx.window.entry;
    if (path == "/contract.html" && !opts.test_hooks) return finish_text(req, 404, "not found");
    const EmbeddedFile* f = find_embedded(ctx.files, path);
    if (!f) return finish_text(req, 404, "not found");
    auto content = decompress(*f);
    if (!content) return finish_text(req, 500, "damaged embedded file");
    gsize n = content->size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(content->data(), n), n);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(n));
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    // The response takes a bare MIME type: with "; charset=..." WebKit compares the whole text,
    // and under nosniff it then refuses the style sheet.
    std::string type(content_type_for(path));
    webkit_uri_scheme_response_set_content_type(resp, type.substr(0, type.find(';')).c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header map replaces the response's headers, the content type among them.
    soup_message_headers_append(h, "Content-Type", type.c_str());
    soup_message_headers_append(h, "Content-Security-Policy", ctx.window_csp.c_str());
    soup_message_headers_append(h, "X-Content-Type-Options", kNoSniff);
    // Module scripts are fetched in CORS mode.
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin().c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void serve_asset(WebKitURISchemeRequest* req) {
    const char* raw_path = webkit_uri_scheme_request_get_path(req);
    std::string encoded = raw_path && raw_path[0] == '/' ? raw_path + 1 : (raw_path ? raw_path : "");
    char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    std::string path = decoded ? decoded : "";
    g_free(decoded);
    std::optional<std::string> range;
    if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req)) {
      if (const char* r = soup_message_headers_get_one(in, "Range")) range = r;
    }
    LocalFile file = open_local_file(path, range);
    if (file.status != 200 && file.status != 206) {
      return finish_text(req, file.status, file.error, file.content_range.empty() ? nullptr : "Content-Range",
                         file.content_range);
    }
    GInputStream* stream = nullptr;
    gint64 length = static_cast<gint64>(file.length);
    if (file.status == 206) {
      std::uint64_t len = std::min<std::uint64_t>(file.length, kMaxRangeBytes);
      std::string buf(len, '\0');
      ssize_t got = ::pread(file.fd, buf.data(), len, static_cast<off_t>(file.offset));
      if (got < 0) return finish_text(req, 500, "asset protocol: read failed");
      buf.resize(static_cast<std::size_t>(got));
      length = got;
      file.content_range = "bytes " + std::to_string(file.offset) + "-" +
                           std::to_string(file.offset + static_cast<std::uint64_t>(got) - (got > 0 ? 1 : 0)) + "/" +
                           std::to_string(file.size);
      gsize n = buf.size();
      GBytes* bytes = g_bytes_new(buf.data(), n);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    } else {
      stream = g_unix_input_stream_new(file.release_fd(), TRUE);
    }
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(resp, file.status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, file.content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "X-Content-Type-Options", kNoSniff);
    soup_message_headers_append(h, "Content-Security-Policy", kLocalFileCsp);
    soup_message_headers_append(h, "Accept-Ranges", "bytes");
    if (file.status == 206) soup_message_headers_append(h, "Content-Range", file.content_range.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  // --- messages from the page -------------------------------------------------------------

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) return pending->answer(reply_envelope(false, "malformed message"));
    char* text = jsc_value_to_string(value);
    auto parsed = core::parse_json(text ? text : "");
    g_free(text);
    if (!parsed || !parsed->is_object()) return pending->answer(reply_envelope(false, "malformed message"));
    const core::json& msg = *parsed;
    std::string kind = msg.value("kind", "");
    std::string args = msg.contains("args") && msg["args"].is_string() ? msg["args"].get<std::string>() : "{}";
    if (kind == "invoke" && msg.contains("name") && msg["name"].is_string()) {
      if (!dispatcher) return pending->answer(reply_envelope(false, "the command layer is not ready"));
      auto alive_flag = alive;
      dispatcher->dispatch_or_reject(msg["name"].get<std::string>(), args,
                                     [pending, alive_flag](bool ok, std::string out) {
                                       std::string env = reply_envelope(ok, out);
                                       call_on_main([pending, alive_flag, env] {
                                         if (*alive_flag) pending->answer(env);
                                       });
                                     });
      return;
    }
    if (kind == "shell" && msg.contains("op") && msg["op"].is_string()) {
      auto a = core::parse_json(args);
      return shell_op(msg["op"].get<std::string>(), a && a->is_object() ? *a : core::json::object(), pending);
    }
    pending->answer(reply_envelope(false, "malformed message"));
  }

  static std::string text_arg(const core::json& a, const char* key) {
    auto it = a.find(key);
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  void shell_op(const std::string& op, const core::json& a, std::shared_ptr<PageReply> pending) {
    if (op == "show") {
      gtk_widget_show(window);
      gtk_window_present(GTK_WINDOW(window));
      return pending->answer(reply_envelope(true, "null"));
    }
    if (op == "set_title") {
      gtk_window_set_title(GTK_WINDOW(window), core::to_valid_utf8(text_arg(a, "title")).c_str());
      return pending->answer(reply_envelope(true, "null"));
    }
    if (op == "dialog_open") return pick_folder(text_arg(a, "title"), text_arg(a, "defaultPath"), pending);
    if (op == "update_check" || op == "update_install") return update_op(op == "update_check", pending);
    if (op == "restart") {
      pending->answer(reply_envelope(true, "null"));
      auto r = restart::restart();
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return;
    }
    if (op == "alert") {
      if (opts.test_hooks) {
        // Tests read the message instead of a dialog nobody can close.
        test_line("alert", text_arg(a, "message"));
        return pending->answer(reply_envelope(true, "null"));
      }
      // Returns at once; the dialog stays until the user closes it.
      GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                            GTK_BUTTONS_OK, "%s", core::to_valid_utf8(text_arg(a, "message")).c_str());
      g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(d);
      return pending->answer(reply_envelope(true, "null"));
    }
    if (op == "confirm") {
      GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_OK_CANCEL, "%s",
                                            core::to_valid_utf8(text_arg(a, "message")).c_str());
      auto* holder = new std::shared_ptr<PageReply>(std::move(pending));
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                         auto* h = static_cast<std::shared_ptr<PageReply>*>(p);
                         (*h)->answer(reply_envelope(true, response == GTK_RESPONSE_OK ? "true" : "false"));
                         delete h;
                         gtk_widget_destroy(GTK_WIDGET(dlg));
                       }),
                       holder);
      gtk_widget_show(d);
      return;
    }
    if (op == "open_url") {
      std::string url = text_arg(a, "url");
      char* scheme = g_uri_parse_scheme(url.c_str());
      std::string s = scheme ? scheme : "";
      g_free(scheme);
      if (s != "http" && s != "https" && s != "mailto" && s != "tel")
        return pending->answer(reply_envelope(false, "not allowed to open this address"));
      if (opts.test_hooks) {
        test_line("open_url", url);
        return pending->answer(reply_envelope(true, "null"));
      }
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string e = err ? err->message : "cannot open the address";
        g_clear_error(&err);
        return pending->answer(reply_envelope(false, e));
      }
      return pending->answer(reply_envelope(true, "null"));
    }
    if (opts.test_hooks && op == "test_emit") {
      // Goes the whole way out and back: native event sink, evaluated script, page listener.
      owner->emit(text_arg(a, "event"), a.contains("payload") ? a["payload"] : core::json());
      return pending->answer(reply_envelope(true, "null"));
    }
    if (opts.test_hooks && op == "test_close") {
      pending->answer(reply_envelope(true, "null"));
      gtk_widget_destroy(window);
      return;
    }
    if (opts.test_hooks && op == "test_report") {
      std::fprintf(stdout, "[test] %s\n", core::dump_compact(a.contains("report") ? a["report"] : core::json()).c_str());
      std::fflush(stdout);
      return pending->answer(reply_envelope(true, "null"));
    }
    pending->answer(reply_envelope(false, "shell operation " + op + " not allowed"));
  }

  static void test_line(const char* what, const std::string& text) {
    std::fprintf(stdout, "[test] %s %s\n", what, core::dump_compact(core::json(core::to_valid_utf8(text))).c_str());
    std::fflush(stdout);
  }

  void pick_folder(const std::string& title, const std::string& default_path, std::shared_ptr<PageReply> pending) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : core::to_valid_utf8(title).c_str(), GTK_WINDOW(window),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    if (!default_path.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), default_path.c_str());
    auto* holder = new std::shared_ptr<PageReply>(std::move(pending));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* h = static_cast<std::shared_ptr<PageReply>*>(p);
                       core::json path = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = core::to_valid_utf8(f);
                           g_free(f);
                         }
                       }
                       (*h)->answer(reply_envelope(true, core::dump_compact(core::json{{"answered", true}, {"path", path}})));
                       delete h;
                       g_object_unref(d);
                     }),
                     holder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // The check and the install talk to the network: they run off the main thread.
  void update_op(bool check, std::shared_ptr<PageReply> pending) {
    auto alive_flag = alive;
    std::thread([updates = updates, check, pending, alive_flag] {
      std::string env;
      if (check) {
        env = reply_envelope(true, core::dump_compact(updates->check()));
      } else {
        auto r = updates->install();
        env = r ? reply_envelope(true, "null") : reply_envelope(false, r.error());
      }
      call_on_main([pending, alive_flag, env] {
        if (*alive_flag) pending->answer(env);
      });
    }).detach();
  }

  // --- policy ------------------------------------------------------------------------------

  bool allowed_navigation(const char* uri) const {
    if (!uri) return false;
    std::string u = uri;
    std::string base = origin() + "/";
    return u.rfind(base, 0) == 0 || u == "about:blank";
  }

  void build() {
    std::string data_dir = std::string(g_get_user_data_dir()) + "/quorrelin/webview";
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/quorrelin/webview";
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                      "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context);
    for (const std::string& s : {ctx.app_scheme, ctx.asset_scheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(sec, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s.c_str());
    }
    webkit_web_context_register_uri_scheme(
        web_context, ctx.app_scheme.c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_app(r); }, this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context, ctx.asset_scheme.c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_asset(r); }, this, nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qv", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::qv",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->on_message(v, reply);
                       return TRUE;
                     }),
                     this);
    WebKitUserScript* script =
        webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm,
                                        nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                    -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                       webkit_permission_request_deny(r);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         webkit_policy_decision_ignore(d);
                         return TRUE;
                       }
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                         auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(d));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                         if (!static_cast<Impl*>(self)->allowed_navigation(uri)) {
                           webkit_policy_decision_ignore(d);
                           return TRUE;
                         }
                       }
                       return FALSE;
                     }),
                     this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ctx.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), ctx.window.width, ctx.window.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_set_name(window, ctx.window.label.c_str());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  }
};

WindowHost::WindowHost(const AppContext& ctx, WindowHostOptions opts) : impl_(std::make_unique<Impl>(this, ctx, std::move(opts))) {}

WindowHost::~WindowHost() {
  *impl_->alive = false;
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

void WindowHost::attach(ipc::Dispatcher& dispatcher) { impl_->dispatcher = &dispatcher; }

int WindowHost::run() {
  impl_->build();
  std::string page = impl_->ctx.window.entry;
  if (impl_->opts.test_hooks && !impl_->opts.start_page.empty()) page = impl_->opts.start_page;
  std::string uri = impl_->origin() + page;
  webkit_web_view_load_uri(impl_->view, uri.c_str());
  gtk_main();
  *impl_->alive = false;
  return 0;
}

void WindowHost::emit_raw(std::string_view event, std::string payload_json) {
  // The whole message travels as one JSON string literal that the page parses: nothing from
  // a payload (file names included) is ever read as script.
  std::string script = "window.__qvEvent&&window.__qvEvent(";
  core::append_json_string(script, event_message(event, payload_json));
  script += ")";
  auto alive_flag = impl_->alive;
  Impl* impl = impl_.get();
  call_on_main([impl, alive_flag, script = std::move(script)] {
    if (!*alive_flag || !impl->view) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace qv::shell
