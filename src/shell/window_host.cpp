/*
 * Runs the program's window: a GTK window around a WebKit view whose pages come from files
 * embedded in the program and whose pictures and videos come from local files, each through its
 * own URI scheme. The page sends JSON messages, which either reach the command dispatcher or are
 * handled here as shell operations such as dialogs, title and updates; each answer travels back in
 * a reply envelope, and events go out as evaluated script. Slow work runs on other threads and
 * returns to the main loop through call_on_main, since GTK and WebKit are used there. A shared
 * flag, cleared when the loop ends, tells late work not to touch the window or the page. A
 * dispatcher has to be attached before the page can invoke commands, and run() then builds
 * everything and blocks until the window is destroyed.
 */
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
#include <memory>
#include <thread>

#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/clipboard.hpp"
#include "platform/icon_theme.hpp"
#include "shell/envelope.hpp"
#include "shell/local_file.hpp"
#include "shell/restart.hpp"
#include "shell/updater.hpp"

namespace qv::shell {

namespace {

// A range the web view asks for is read into memory; long ones are shortened (a 206 may cover
// less than was asked) so that seeking in a large video never loads it whole.
constexpr std::uint64_t kMaxRangeBytes = 16u << 20;

// Installed in every page before its own scripts: alert and confirm become native dialogs. No
// screen opens web addresses, so nothing here hands one to the system's handler.
constexpr const char* kPageScript = R"JS((() => {
  const post = (msg) => window.webkit.messageHandlers.qv.postMessage(JSON.stringify(msg));
  window.alert = (message) => { post({ kind: "shell", op: "alert", args: JSON.stringify({ message: String(message) }) }); };
  window.confirm = (message) =>
    post({ kind: "shell", op: "confirm", args: JSON.stringify({ message: String(message) }) })
      .then((text) => { const r = JSON.parse(text); return r.ok === true && r.value === true; });
  // The page's errors go to the program's standard error: a refused style sheet or script, a
  // policy violation or an uncaught exception is visible without developer tools.
  const report = (text) => { post({ kind: "shell", op: "console", args: JSON.stringify({ text: String(text) }) }).catch(() => {}); };
  const consoleError = console.error.bind(console);
  console.error = (...parts) => { report(parts.map((p) => (p instanceof Error ? p.stack || p.message : String(p))).join(" ")); consoleError(...parts); };
  window.addEventListener("error", (e) => {
    const t = e.target;
    if (t && t !== window && (t.src || t.href)) report(`failed to load ${t.src || t.href} (${t.tagName.toLowerCase()})`);
    else report(`uncaught ${e.message} at ${e.filename}:${e.lineno}`);
  }, true);
  window.addEventListener("unhandledrejection", (e) => { report(`unhandled rejection: ${e.reason}`); });
  document.addEventListener("securitypolicyviolation", (e) => { report(`blocked by ${e.effectiveDirective}: ${e.blockedURI}`); });
})();)JS";

// Moves the function to the heap so that it outlives the caller's frame. On a thread that already
// owns the default main context it runs at once, inside this call; from another thread it is
// queued for the main loop. Callers must therefore not rely on it being deferred.
void call_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Any other value would run the function again, and a reply would be answered twice.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A pending reply to the page, answered once on the main thread.
struct PageReply {
  // Both pointers are references owned by this object.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  // WebKit only lends the reply and the context for the duration of the signal. Own references let
  // the answer come long after the handler has returned, from a dialog or a finished command.
  PageReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PageReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  // The envelope is handed over as a plain JavaScript string, not as an object; the page parses it
  // itself, as confirm does with JSON.parse.
  void answer(const std::string& envelope) {
    JSCValue* v = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// WebKit takes a scheme response's type from its own header list once one is given, not from
// set_content_type: without the header a style sheet is refused in strict mode.
void finish_response(WebKitURISchemeRequest* req, GInputStream* stream, gint64 length, int status,
                     const std::string& type, SoupMessageHeaders* h) {
  // Takes over `h`, because set_http_headers keeps the headers without adding a reference; a
  // caller must not free or use them afterwards. The stream is only shared: the caller still drops
  // its own reference.
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  // Replace, not append, so that there is exactly one value even if the caller has already set the
  // header.
  soup_message_headers_replace(h, "Content-Type", type.c_str());
  soup_message_headers_replace(h, "X-Content-Type-Options", kNoSniff);
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

// Copies `data`, so the caller's buffer may go away as soon as this returns. Like finish_response
// it takes over `h`.
void finish_bytes(WebKitURISchemeRequest* req, int status, const std::string& type, std::string_view data,
                  SoupMessageHeaders* h) {
  // The stream holds its own reference to the bytes, so both local references can be dropped below
  // while WebKit is still reading.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_response(req, stream, static_cast<gint64>(data.size()), status, type, h);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Used for error answers. The headers made here are passed on and released by the response; a null
// `extra_header` adds none.
void finish_text(WebKitURISchemeRequest* req, int status, const std::string& text, const char* extra_header = nullptr,
                 const std::string& extra_value = {}) {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (extra_header) soup_message_headers_append(h, extra_header, extra_value.c_str());
  finish_bytes(req, status, "text/plain; charset=utf-8", text, h);
}

}  // namespace

// The state behind WindowHost. Its address is given to GTK and WebKit callbacks as a raw pointer,
// so it must neither move nor be destroyed while the main loop can still call them.
struct WindowHost::Impl {
  WindowHost* owner;
  // Held by reference: the context must outlive the host.
  const AppContext& ctx;
  WindowHostOptions opts;
  // Null until attach(); until then each invoke message is answered with an error.
  ipc::Dispatcher* dispatcher = nullptr;
  // Null before build() and again once the window is destroyed, which is how close() knows whether
  // there is still a window to destroy.
  GtkWidget* window = nullptr;
  // Owned by the window that contains it, not by this pointer.
  WebKitWebView* view = nullptr;
  // A reference of its own, released in the destructor of WindowHost.
  WebKitWebContext* web_context = nullptr;
  // Replies and events may arrive from workers after the window is gone.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // Shared with the threads update_op starts, whose copies keep the service object itself alive
  // while a check or an install is running.
  std::shared_ptr<update::Service> updates;
  Impl(WindowHost* w, const AppContext& c, WindowHostOptions o)
      : owner(w), ctx(c), opts(std::move(o)),
        updates(std::make_shared<update::Service>(*w, c.version, restart::program_path())) {}

  std::string origin() const { return ctx.app_scheme + "://localhost"; }

  // --- schemes -------------------------------------------------------------------------

  void serve_app(WebKitURISchemeRequest* req) {
    // Answers from the embedded files only; the path is a lookup key and never reaches the file
    // system.
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path.empty() || path == "/") path = ctx.window.entry;
    // The page exists for tests; without the hooks it answers exactly like an unknown path.
    if (path == "/contract.html" && !opts.test_hooks) return finish_text(req, 404, "not found");
    const EmbeddedFile* f = find_embedded(ctx.files, path);
    if (!f) return finish_text(req, 404, "not found");
    // Embedded files are stored compressed. A file that does not decompress gives a 500, distinct
    // from the 404 of an unknown path.
    auto content = decompress(*f);
    if (!content) return finish_text(req, 500, "damaged embedded file");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy is sent with every embedded file, the entry page included, so it is in force
    // before any of the page's scripts run.
    soup_message_headers_append(h, "Content-Security-Policy", ctx.window_csp.c_str());
    // Module scripts are fetched in CORS mode.
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin().c_str());
    finish_bytes(req, 200, std::string(content_type_for(path)), *content, h);
  }

  // The file is opened and a range read on the local-file pool, and the request finished on
  // the main loop once they are done, so that a picture on a share that stopped answering holds
  // up its own request only, never the window.
  void serve_asset(WebKitURISchemeRequest* req) {
    // The address carries the whole file path percent-encoded after one slash: "/%2Fhome%2Fa.png"
    // loses its first slash and decodes to "/home/a.png". An unencoded "/home/a.png" would turn
    // into the relative "home/a.png".
    const char* raw_path = webkit_uri_scheme_request_get_path(req);
    std::string encoded = raw_path && raw_path[0] == '/' ? raw_path + 1 : (raw_path ? raw_path : "");
    char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    // An invalid escape makes the decoder return null, which becomes an empty path.
    std::string path = decoded ? decoded : "";
    g_free(decoded);
    std::optional<std::string> range;
    if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req)) {
      if (const char* r = soup_message_headers_get_one(in, "Range")) range = r;
    }
    // Keeps the request valid while the pool works; the matching unref is in the main-loop step
    // below and runs whether or not the window is still there.
    g_object_ref(req);
    // Built before the lambda moves `path` away. The same lane is later used to close the
    // descriptor.
    LocalFileLane lane(path);
    // Captures the flag but not `this`: the host may be gone by the time the file's server
    // answers.
    lane.post([req, lane, path = std::move(path), range = std::move(range), alive_flag = alive] {
      auto opened = std::make_shared<OpenedAsset>();
      opened->file = open_local_file(path, range);
      // Only a range is read here. For a 200 the descriptor stays open and is streamed later by
      // finish_asset.
      if (opened->file.status == 206) {
        // An open range over a 40 MiB file is cut to 16777216 bytes; the web view learns the
        // shorter extent from Content-Range and can ask for the rest.
        opened->range_bytes = read_local_file(opened->file.fd, opened->file.offset,
                                              static_cast<std::size_t>(std::min(opened->file.length, kMaxRangeBytes)));
        // Closed here, as everything that may wait on the file's server.
        ::close(opened->file.release_fd());
      }
      // The request is finished only while the flag is set. Whatever finish_asset did not take
      // over, after an error or a closed window, is released afterwards.
      call_on_main([req, lane, opened, alive_flag] {
        if (*alive_flag) finish_asset(req, *opened, lane);
        g_object_unref(req);
        // A descriptor not handed over is closed off the main loop.
        if (opened->file.fd >= 0) lane.post([fd = opened->file.release_fd()] { ::close(fd); });
      });
    });
  }

  // What the pool hands to the main loop: the opened file and, for a range, its bytes.
  struct OpenedAsset {
    LocalFile file;
    // Empty when the read failed and also when the answer is not a 206, so it has a meaning only
    // together with status 206.
    std::optional<std::string> range_bytes;
  };

  // Static, as it needs nothing from the host. It takes the descriptor out of `opened` only for a
  // 200; on the other paths it leaves it to the caller.
  static void finish_asset(WebKitURISchemeRequest* req, OpenedAsset& opened, const LocalFileLane& lane) {
    LocalFile& file = opened.file;
    // An error may still carry a Content-Range, which is passed on so that the web view can learn
    // the file's size from a refused range.
    if (file.status != 200 && file.status != 206) {
      return finish_text(req, file.status, file.error, file.content_range.empty() ? nullptr : "Content-Range",
                         file.content_range);
    }
    GInputStream* stream = nullptr;
    gint64 length = static_cast<gint64>(file.length);
    if (file.status == 206) {
      if (!opened.range_bytes) return finish_text(req, 500, "asset protocol: read failed");
      const std::string& buf = *opened.range_bytes;
      // Counts the bytes actually read, which may be fewer than were asked for, so that length,
      // range and body agree.
      length = static_cast<gint64>(buf.size());
      // The last position is inclusive: offset 1000 with 500 bytes of a 5000-byte file gives
      // "bytes 1000-1499/5000". Nothing is subtracted for an empty buffer, as at offset 0 the
      // unsigned sum would wrap around.
      file.content_range = "bytes " + std::to_string(file.offset) + "-" +
                           std::to_string(file.offset + buf.size() - (buf.empty() ? 0 : 1)) + "/" +
                           std::to_string(file.size);
      GBytes* bytes = g_bytes_new(buf.data(), buf.size());
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    } else {
      // The web view reads a stream of a regular file on GLib's worker threads; the descriptor
      // is closed on the local-file pool once the stream is gone, never on the main loop.
      int fd = file.release_fd();
      // FALSE means the stream does not close the descriptor itself; the data attached below does.
      stream = g_unix_input_stream_new(fd, FALSE);
      using Closing = std::pair<int, LocalFileLane>;
      // Ties the descriptor's life to the stream: GLib calls the function when the stream is
      // finalized, whoever drops the last reference. Closing any earlier would cut off reads in
      // progress.
      g_object_set_data_full(G_OBJECT(stream), "qv-fd", new Closing(fd, lane), [](gpointer p) {
        std::unique_ptr<Closing> closing(static_cast<Closing*>(p));
        closing->second.post([fd = closing->first] { ::close(fd); });
      });
    }
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Security-Policy", kLocalFileCsp);
    soup_message_headers_append(h, "Accept-Ranges", "bytes");
    if (file.status == 206) soup_message_headers_append(h, "Content-Range", file.content_range.c_str());
    // Takes over the headers. The response holds its own reference to the stream, so the unref
    // after it does not end the transfer.
    finish_response(req, stream, length, file.status, file.content_type, h);
    g_object_unref(stream);
  }

  // --- messages from the page -------------------------------------------------------------

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Made first, so that malformed messages are answered too; without an answer the page's
    // promise would stay pending. The expected text is an object such as {"kind": "shell", "op":
    // "show", "args": "{}"}, where `args` is itself JSON text inside a string.
    auto pending = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) return pending->answer(reply_envelope(false, "malformed message"));
    char* text = jsc_value_to_string(value);
    auto parsed = core::parse_json(text ? text : "");
    g_free(text);
    if (!parsed || !parsed->is_object()) return pending->answer(reply_envelope(false, "malformed message"));
    const core::json& msg = *parsed;
    std::string kind = msg.value("kind", "");
    // Missing or non-string arguments count as an empty object.
    std::string args = msg.contains("args") && msg["args"].is_string() ? msg["args"].get<std::string>() : "{}";
    // A command gets its arguments as unparsed text; decoding them is left to the dispatcher's
    // side.
    if (kind == "invoke" && msg.contains("name") && msg["name"].is_string()) {
      if (!dispatcher) return pending->answer(reply_envelope(false, "the command layer is not ready"));
      auto alive_flag = alive;
      // The callback may run on a worker thread. The envelope is built there, and only the answer
      // itself goes to the main thread, where the flag is checked.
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
      // Arguments that do not parse to an object become an empty one, so shell_op can look up keys
      // without checking the type.
      auto a = core::parse_json(args);
      return shell_op(msg["op"].get<std::string>(), a && a->is_object() ? *a : core::json::object(), pending);
    }
    pending->answer(reply_envelope(false, "malformed message"));
  }

  // A missing key and a value that is not a string both give an empty string, so an operation
  // never fails because of a badly typed argument.
  static std::string text_arg(const core::json& a, const char* key) {
    auto it = a.find(key);
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // Runs on the main thread, from the message signal. Each branch either answers `pending` or
  // passes it to something that answers later; a new operation must do the same.
  void shell_op(const std::string& op, const core::json& a, std::shared_ptr<PageReply> pending) {
    if (op == "show") {
      gtk_widget_show(window);
      gtk_window_present(GTK_WINDOW(window));
      return pending->answer(reply_envelope(true, "null"));
    }
    if (op == "set_title") {
      // GTK accepts only valid UTF-8, and the text may hold anything the page sent.
      gtk_window_set_title(GTK_WINDOW(window), core::to_valid_utf8(text_arg(a, "title")).c_str());
      return pending->answer(reply_envelope(true, "null"));
    }
    if (op == "dialog_open") return pick_folder(text_arg(a, "title"), text_arg(a, "defaultPath"), pending);
    if (op == "update_check" || op == "update_install") return update_op(op == "update_check", pending);
    // The answer goes first, because a restart that works does not come back here. If the call
    // returns, its result is read as an error and printed.
    if (op == "restart") {
      pending->answer(reply_envelope(true, "null"));
      auto r = restart::restart();
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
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
      // The dialog destroys itself on any response; the page has its answer by then and nothing
      // else refers to the dialog.
      g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(d);
      return pending->answer(reply_envelope(true, "null"));
    }
    if (op == "confirm") {
      GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_OK_CANCEL, "%s",
                                            core::to_valid_utf8(text_arg(a, "message")).c_str());
      // As in a browser: Enter confirms, Escape cancels.
      gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      // A signal handler takes a single plain pointer, so the shared reply is boxed on the heap.
      // The box keeps the reply alive while the dialog is open and is freed by the handler.
      auto* holder = new std::shared_ptr<PageReply>(std::move(pending));
      // Only the OK button or Enter gives "true"; Cancel, Escape and closing the dialog all give
      // "false".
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
    if (op == "console") {
      std::fprintf(stderr, "page: %s\n", core::to_valid_utf8(text_arg(a, "text")).c_str());
      // Standard error's reader sees the line at once, even if the program ends right after.
      std::fflush(stderr);
      return pending->answer(reply_envelope(true, "null"));
    }
    if (opts.test_hooks && op == "test_emit") {
      // Goes the whole way out and back: native event sink, evaluated script, page listener.
      owner->emit(text_arg(a, "event"), a.contains("payload") ? a["payload"] : core::json());
      return pending->answer(reply_envelope(true, "null"));
    }
    // The answer must precede the destroy, which ends the main loop.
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
    // Also reached by the test operations when the hooks are off, so they look like any unknown
    // name.
    pending->answer(reply_envelope(false, "shell operation " + op + " not allowed"));
  }

  // The text is written as one JSON string, so a message with line breaks still takes exactly one
  // output line, for example [test] alert "Saved".
  static void test_line(const char* what, const std::string& text) {
    std::fprintf(stdout, "[test] %s %s\n", what, core::dump_compact(core::json(core::to_valid_utf8(text))).c_str());
    std::fflush(stdout);
  }

  // Returns while the chooser is still open; the reply comes from its response handler. The page
  // gets {"answered": true, "path": ...}, with a null path when nothing was chosen.
  void pick_folder(const std::string& title, const std::string& default_path, std::shared_ptr<PageReply> pending) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : core::to_valid_utf8(title).c_str(), GTK_WINDOW(window),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    // Without a default path the chooser picks its own starting folder.
    if (!default_path.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), default_path.c_str());
    // Boxed for the same reason as in the confirm dialog, and freed in the handler.
    auto* holder = new std::shared_ptr<PageReply>(std::move(pending));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* h = static_cast<std::shared_ptr<PageReply>*>(p);
                       core::json path = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // Null when the selection has no local path; the page then gets the same
                         // null as after a cancel.
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = core::to_valid_utf8(f);
                           g_free(f);
                         }
                       }
                       (*h)->answer(reply_envelope(true, core::dump_compact(core::json{{"answered", true}, {"path", path}})));
                       delete h;
                       // A native chooser is not a widget owned by GTK: the reference from its
                       // creation keeps it alive while it is shown and is dropped here, as the
                       // last step.
                       g_object_unref(d);
                     }),
                     holder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // The check and the install talk to the network: they run off the main thread.
  void update_op(bool check, std::shared_ptr<PageReply> pending) {
    // Each request gets a detached thread, which nobody waits for. It holds copies of the service,
    // the reply and the flag rather than `this`, so it can outlast the window.
    auto alive_flag = alive;
    std::thread([updates = updates, check, pending, alive_flag] {
      std::string env;
      if (check) {
        // A check always answers with ok: an offer object, or null, which also stands for a failed
        // check. Only an install reports an error to the page.
        env = reply_envelope(true, core::dump_compact(updates->check()));
      } else {
        auto r = updates->install();
        env = r ? reply_envelope(true, "null") : reply_envelope(false, r.error().message);
      }
      call_on_main([pending, alive_flag, env] {
        if (*alive_flag) pending->answer(env);
      });
    }).detach();
  }

  // --- test driver ---------------------------------------------------------------------------

  // With test hooks, each line on standard input is {"id":…,"js":"…"}: the body of an async
  // function run in the page; its value (or error) is printed as "[test] eval {…}". Window tests
  // drive the real page with it and look at the result from inside.
  void watch_test_input() {
    // Reads the lines from the main loop, so the scripts start on the thread that owns the view.
    // `this` is passed raw and must outlive the loop.
    GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                   +[](GIOChannel* ch, GIOCondition, gpointer self) -> gboolean {
                     gchar* line = nullptr;
                     gsize len = 0;
                     GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
                     if (st == G_IO_STATUS_NORMAL && line) static_cast<Impl*>(self)->run_test_line(line);
                     g_free(line);
                     // End of input or a read error removes the watch; otherwise a closed input
                     // would keep waking the loop.
                     return st == G_IO_STATUS_NORMAL || st == G_IO_STATUS_AGAIN;
                   },
                   this);
    // The watch holds its own reference to the channel.
    g_io_channel_unref(in);
  }

  // Lines that are not an object with a string "js" are skipped without output. {"id": 7, "js":
  // "return 1 + 1"} prints [test] eval {"id":7,"value":2}; results come as scripts finish, so the
  // id is what matches them to their lines.
  void run_test_line(const std::string& line) {
    auto msg = core::parse_json(line);
    if (!msg || !msg->is_object() || !msg->contains("js") || !(*msg)["js"].is_string()) return;
    // On the heap because the script finishes after this function has returned; the callback takes
    // ownership. A missing id is printed as null.
    auto* id = new core::json(msg->value("id", core::json()));
    std::string js = (*msg)["js"].get<std::string>();
    webkit_web_view_call_async_javascript_function(
        view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<core::json> id(static_cast<core::json*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          std::string out = "{\"id\":" + core::dump_compact(*id);
          // No value means that the script threw, its promise was rejected or the call itself
          // failed.
          if (!v) {
            out += ",\"error\":" + core::dump_compact(core::json(err ? err->message : "failed")) + "}";
            g_clear_error(&err);
          } else {
            // JSON has no undefined, so a script that returns nothing is reported as null.
            char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            out += ",\"value\":" + std::string(text ? text : "null") + "}";
            g_free(text);
            g_object_unref(v);
          }
          std::fprintf(stdout, "[test] eval %s\n", out.c_str());
          std::fflush(stdout);
        },
        id);
  }

  // --- policy ------------------------------------------------------------------------------

  bool allowed_navigation(const char* uri) const {
    if (!uri) return false;
    std::string u = uri;
    std::string base = origin() + "/";
    return u.rfind(base, 0) == 0 || u == "about:blank";
  }

  // The desktop's own services: its clipboard for files, its icon theme for file icons.
  void use_desktop_services() {
    platform::set_file_clipboard(platform::make_desktop_clipboard());
    GtkSettings* settings = gtk_settings_get_default();
    // There are no default settings without a display; the icon theme is then left as it was.
    if (!settings) return;
    // Called once by hand for the current theme and then on each change, as the signal reports
    // changes only. An empty name keeps the theme set before.
    auto follow_theme = +[](GtkSettings* s, GParamSpec*, gpointer) {
      gchar* name = nullptr;
      g_object_get(s, "gtk-icon-theme-name", &name, nullptr);
      if (name && *name) platform::set_icon_theme_name(name);
      g_free(name);
    };
    follow_theme(settings, nullptr, nullptr);
    g_signal_connect(settings, "notify::gtk-icon-theme-name", G_CALLBACK(follow_theme), nullptr);
  }

  // Called once, by run(). The order matters: the schemes, the message handler and the page script
  // have to be in place before the first page loads, and the view needs its context and content
  // manager when it is created.
  void build() {
    use_desktop_services();
    std::string data_dir = std::string(g_get_user_data_dir()) + "/quorrelin/webview";
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/quorrelin/webview";
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                      "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context);
    // Registered as secure, the schemes are not treated as insecure content; registered for CORS,
    // they can serve requests made in that mode, such as those for module scripts.
    for (const std::string& s : {ctx.app_scheme, ctx.asset_scheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(sec, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s.c_str());
    }
    // Requests arrive on the main thread with this raw pointer, and no destroy function is given:
    // the context does not own the Impl.
    webkit_web_context_register_uri_scheme(
        web_context, ctx.app_scheme.c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_app(r); }, this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context, ctx.asset_scheme.c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_asset(r); }, this, nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The name must match messageHandlers.qv in the page script and the detail after "::" in the
    // signal below.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qv", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::qv",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->on_message(v, reply);
                       // TRUE tells WebKit that the message is taken care of, even though the
                       // answer may come later through the referenced reply.
                       return TRUE;
                     }),
                     this);
    // Injected at document start, so alert, confirm and the error reports are replaced before the
    // page's own code can use them. Frames inside the page do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    // Context and content manager can be set only at construction, hence g_object_new with
    // properties.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm,
                                        nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // TRUE stops the default handling, so no context menu appears.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                    -> gboolean { return TRUE; }),
                     nullptr);
    // Returning no widget refuses the new view a page asks for, as with window.open.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    // Every request, such as for the camera or notifications, is denied at once, without a prompt.
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                       webkit_permission_request_deny(r);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       // Links that ask for a window of their own are dropped whatever their
                       // address.
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         webkit_policy_decision_ignore(d);
                         return TRUE;
                       }
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                         auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(d));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                         // A refused navigation leaves the current page as it is.
                         if (!static_cast<Impl*>(self)->allowed_navigation(uri)) {
                           webkit_policy_decision_ignore(d);
                           return TRUE;
                         }
                       }
                       // Everything else, responses included, gets WebKit's default decision.
                       return FALSE;
                     }),
                     this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ctx.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), ctx.window.width, ctx.window.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_set_name(window, ctx.window.label.c_str());
    // The window takes ownership of the view here; destroying the window destroys the view with
    // it.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Shows the view but not the window, which stays hidden until the page sends "show", so the
    // user does not see an empty window while it loads.
    gtk_widget_show(GTK_WIDGET(view));
    // The one place where closing ends the program's loop, whether the user, close() or a test
    // destroyed the window. The pointer is cleared first, so a later close() does not destroy it
    // twice.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<Impl*>(self)->window = nullptr;
                       gtk_main_quit();
                     }),
                     this);
  }
};

WindowHost::WindowHost(const AppContext& ctx, WindowHostOptions opts) : impl_(std::make_unique<Impl>(this, ctx, std::move(opts))) {}

// The flag is cleared before anything is released; impl_ itself is freed only after this body, so
// it still exists while the context lets go.
WindowHost::~WindowHost() {
  *impl_->alive = false;
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

// Keeps only the address: the dispatcher must outlive the host's use of it.
void WindowHost::attach(ipc::Dispatcher& dispatcher) { impl_->dispatcher = &dispatcher; }

// Must be called on the main thread, with GTK initialized. It returns only after the loop has been
// quit.
int WindowHost::run() {
  impl_->build();
  std::string page = impl_->ctx.window.entry;
  if (impl_->opts.test_hooks && !impl_->opts.start_page.empty()) page = impl_->opts.start_page;
  std::string uri = impl_->origin() + page;
  webkit_web_view_load_uri(impl_->view, uri.c_str());
  // After build(), as the lines run in the view it creates.
  if (impl_->opts.test_hooks) impl_->watch_test_input();
  gtk_main();
  *impl_->alive = false;
  return 0;
}

// May be called from any thread. The flag is captured by itself because `impl` may be dangling
// when the function runs, so the flag has to be read before the pointer is used.
void WindowHost::close() {
  auto alive_flag = impl_->alive;
  Impl* impl = impl_.get();
  call_on_main([impl, alive_flag] {
    if (!*alive_flag) return;
    if (impl->window) gtk_widget_destroy(impl->window);  // its "destroy" ends the loop
    else gtk_main_quit();
  });
}

// May be called from any thread and never throws; the event is only queued, with no sign of
// whether the page received it. `payload_json` must already be JSON text.
void WindowHost::emit_raw(std::string_view event, std::string payload_json) noexcept {
  try {
    // The whole message travels as one JSON string literal that the page parses: nothing from
    // a payload (file names included) is ever read as script.
    std::string script = "window.__qvEvent&&window.__qvEvent(";
    // Quoting happens a second time here: the message is JSON, and this turns it into a string
    // literal. The "&&" before the call makes a page without a listener ignore the event instead
    // of raising an error.
    core::append_json_string(script, event_message(event, payload_json));
    script += ")";
    auto alive_flag = impl_->alive;
    Impl* impl = impl_.get();
    call_on_main([impl, alive_flag, script = std::move(script)] {
      // Events sent before build() has created the view are dropped, not kept for later.
      if (!*alive_flag || !impl->view) return;
      webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  } catch (...) {
    // Out of memory for the message: the event is dropped (see EventSink).
  }
}

}  // namespace qv::shell
