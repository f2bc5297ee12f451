#include "desktop/webkit_smoke.h"

#include <cstdio>

#include "records/json_writer.h"

namespace qm::desktop {
namespace webkit_smoke_detail {

// The page's own health_check (shown in its status line), a call through the
// IPC bridge, and a new window that must not open.
constexpr char kAppScript[] = R"JS(
const reply = await window.quillmarkBridge.postMessage(
    {cmd: "health_check", args: {req: {message: "smoke"}}});
let status = "";
for (let i = 0; i < 600; i++) {
  const el = document.querySelector(".status");
  status = el ? el.textContent : "";
  if (status && !status.startsWith("Asking")) break;
  await new Promise((r) => setTimeout(r, 25));
}
let unknown;
try {
  unknown = await window.quillmarkBridge.postMessage({cmd: "no_such_command", args: {}});
} catch (e) {
  unknown = "rejected: " + e;
}
const opened = window.open("https://example.com/");
return {reply, status, unknown, window_open_refused: opened === null || opened === undefined,
        size: [window.innerWidth, window.innerHeight],
        alert_is_silent: window.alert("x") === undefined, confirm: window.confirm("x"),
        origin: self.origin,
        page_handler: !!(window.webkit && window.webkit.messageHandlers &&
                         window.webkit.messageHandlers.ipc)};
)JS";

// A later page of the application's origin, without the embedded page's
// content policy, so that a sub-frame of it can run a script of its own.
constexpr char kProbePage[] = "<!doctype html><title>probe</title><body></body>";

// The probe page calls the back end through its bridge; then a sub-frame of
// it (sandboxed, so of no origin the shell trusts) tries every way to the
// bridge: the handler in its own world, a bridge object of its own, the top
// window's bridge and its call event. The sub-frame reports what it found to
// the page.
constexpr char kSubFrameScript[] = R"JS(
const top_reply = await window.quillmarkBridge.postMessage(
    {cmd: "health_check", args: {req: {message: "probe page"}}});
const probe = `<script>
const report = {};
const call = {cmd: "health_check", args: {req: {message: "sub-frame"}}};
const ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
report.own_handler = !!ipc;
report.own_bridge = "quillmarkBridge" in window;
try { report.top_bridge = typeof top.quillmarkBridge; } catch (e) { report.top_bridge = e.name; }
try {
  top.dispatchEvent(new CustomEvent("quillmark:bridge-call", {detail: {id: 1, message: call}}));
  report.top_event = "dispatched";
} catch (e) {
  report.top_event = e.name;
}
(async () => {
  if (ipc) {
    try { report.reply = await ipc.postMessage(call); } catch (e) { report.rejected = String(e); }
  }
  parent.postMessage({probe: report}, "*");
})();
<\/script>`;
const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts";
const report = new Promise((resolve) => {
  window.addEventListener("message", (event) => {
    if (event.source === frame.contentWindow && event.data && event.data.probe) {
      resolve(event.data.probe);
    }
  });
  setTimeout(() => resolve("the sub-frame did not report"), 20000);  // a hang guard only
});
frame.srcdoc = probe;
document.body.appendChild(frame);
const frame_report = await report;
frame.remove();
return {top_reply, frame: frame_report};
)JS";

// What the page shows after the drop.
constexpr char kDropScript[] = R"JS(
let text = "";
for (let i = 0; i < 600; i++) {
  const el = document.querySelector(".drop");
  text = el ? el.textContent : "";
  if (text) break;
  await new Promise((r) => setTimeout(r, 25));
}
location.href = "https://example.com/away";
return {text};
)JS";

// A save dialog the shell answers with its proposal, then an open dialog it
// cancels.
constexpr char kDialogScript[] = R"JS(
const ipc = window.quillmarkBridge;
const saved = await ipc.postMessage({cmd: "__shell.save_dialog",
                                     args: {defaultPath: savePath, title: "Save answers"}});
const opened = await ipc.postMessage({cmd: "__shell.open_dialog",
    args: {filters: [{name: "Data table", extensions: ["csv", "json"]}]}});
return {saved, opened};
)JS";

constexpr char kOtherOriginScript[] = R"JS(
const handler = (window.webkit && window.webkit.messageHandlers &&
                 window.webkit.messageHandlers.ipc) || window.quillmarkBridge;
if (!handler) return {handler: false};
try {
  const reply = await handler.postMessage({cmd: "health_check", args: {req: {message: "other"}}});
  return {handler: true, reply};
} catch (e) {
  return {handler: true, rejected: String(e)};
}
)JS";

// The link sequence, on the embedded page: the page's case tables in this
// engine, `links` through the command one by one, then `checked` through the
// page's own openCheckedLink (its debug lines caught on the way) and a link
// the page refuses itself, whose notice must show.
constexpr char kLinksScript[] = R"JS(
let tests;
for (let i = 0; i < 600 && !(tests = window.quillmarkLinkTests); i++) {
  await new Promise((r) => setTimeout(r, 25));
}
if (!tests) return {error: "the page did not hand over its link code"};
const tables = JSON.parse(tests.runLinkCaseTables());
const replies = [];
for (const href of JSON.parse(links)) {
  replies.push(await window.quillmarkBridge.postMessage(
      {cmd: "open_external_link", args: {href}}));
}
const lines = [];
const debug = console.debug;
console.debug = (name, fields) => lines.push({name, fields});
try {
  await tests.openCheckedLink(checked);
  await tests.openCheckedLink("https://invoice.zip/");
} finally {
  console.debug = debug;
}
let alerts = [];
for (let i = 0; i < 200 && alerts.length === 0; i++) {
  await new Promise((r) => setTimeout(r, 25));
  alerts = Array.from(document.querySelectorAll('[role="alert"] .text'), (e) => e.textContent);
}
return {tables, replies, checked: lines, alerts};
)JS";

// The client sequence's first half: a notebook with a page, then the
// page's add_photo of a picture the window has not recorded as dropped yet.
// The script returns once the client has been refused and waits for its
// retry; the import's promise stays on the window for the second half.
constexpr char kClientPhotoScript[] = R"JS(
let tests;
for (let i = 0; i < 600 && !(tests = window.quillmarkClientTests); i++) {
  await new Promise((r) => setTimeout(r, 25));
}
if (!tests) return {error: "the page did not hand over its command client"};
const opened = await tests.invoke("open_or_create_notebook", {req: {path: notebook}});
const page = await tests.invoke("insert_node", {req: {kind: "page",
    parent_id: opened.root_nodes[0].id, name: "Client", position: {type: "append"}}});
window.quillmarkClientPage = page.id;
const lines = [];
const debug = console.debug;
console.debug = (name, fields) => lines.push(name);
const retrying = () => lines.includes("ipc.dropped_import_retry");
try {
  window.quillmarkClientPhoto = tests.addPhoto({path: photo}).then(
      (ok) => ({ok}), (err) => ({err: tests.errorMessage(err)}));
  for (let i = 0; i < 5000 && !retrying(); i++) await new Promise((r) => setTimeout(r, 1));
} finally {
  console.debug = debug;
}
return {page: page.id, retrying: retrying()};
)JS";

// The second half: the import's answer, a column added through the client,
// the form answers in each format, and a Ctrl-press on each link.
constexpr char kClientScript[] = R"JS(
const tests = window.quillmarkClientTests;
const page = window.quillmarkClientPage;
const photo = await window.quillmarkClientPhoto;
const table = await tests.invoke("create_editable_table", {req: {page_id: page, x: 0, y: 0,
    width: 300, height: 120, z_index: 1, settings: "{}"}});
const listed = await tests.addColumn(
    {instance_id: table.id, name: "Price", type_hint: "number", position: 5});
const answers = [["Name", "Ada"], ["Address, line 1", 'The "Old" House | 3\nMain St'],
                 ["Pr\u00e9nom", "Zo\u00eb \ud83e\udd89"], ["Note", "<br> & \\ ,;"]];
const formats = {};
for (const format of ["json", "csv", "markdown"]) {
  const written = await tests.writeFormAnswersFile(page, {kind: "bundle"}, format,
                                                   new Map(answers));
  const read = await tests.readFormAnswersFile(page, {kind: "bundle"}, format);
  formats[format] = {path: written.path, answers: read.answers ? [...read.answers] : null};
}
const box = document.createElement("div");
const anchors = [blocked, allowed].map((href) => {
  const a = document.createElement("a");
  a.href = href;
  a.textContent = "a link";
  box.appendChild(a);
  return a;
});
document.body.appendChild(box);
const detach = tests.attachRichTextLinks(box);
const lines = [];
const debug = console.debug;
console.debug = (name, fields) => lines.push({name, fields});
const press = (a, ctrlKey) => a.dispatchEvent(
    new MouseEvent("click", {bubbles: true, cancelable: true, ctrlKey}));
try {
  press(anchors[0], true);
  press(anchors[1], false);
  press(anchors[1], true);
  for (let i = 0; i < 2000 && lines.length < 2; i++) await new Promise((r) => setTimeout(r, 10));
} finally {
  console.debug = debug;
  detach();
  box.remove();
}
const alerts = Array.from(document.querySelectorAll('[role="alert"] .text'), (e) => e.textContent);
return {answers, photo, table: listed, formats, links: lines, alerts};
)JS";

struct CallState {
  WebKitSmoke* smoke;
  const char* step;
  void (WebKitSmoke::*then)();
};

std::string json_text(std::string_view text) {
  std::string out;
  records::append_json_string(out, text);
  return out;
}

// Prints one line on standard output at once.
void print_smoke_line(const std::string& json) {
  std::fputs((json + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace webkit_smoke_detail

template <void (WebKitSmoke::*Step)()>
void WebKitSmoke::later(guint ms) {
  g_timeout_add(
      ms,
      [](gpointer self) -> gboolean {
        (static_cast<WebKitSmoke*>(self)->*Step)();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebKitSmoke::call_js(const char* body, const char* step, void (WebKitSmoke::*then)(),
                          GVariant* arguments) {
  using namespace webkit_smoke_detail;
  webkit_web_view_call_async_javascript_function(
      host_.smoke_view(), body, -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CallState> state(static_cast<CallState*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        std::string line = std::string(R"({"smoke":)") + json_text(state->step);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          line += std::string(R"(,"result":)") + (json ? json : "null");
          g_free(json);
          g_object_unref(value);
        } else {
          line += R"(,"error":)" + json_text(error ? error->message : "unknown");
          if (error) g_error_free(error);
        }
        print_smoke_line(line + "}");
        (state->smoke->*state->then)();
      },
      new CallState{this, step, then});
}

void WebKitSmoke::page_loaded(const std::string& uri) {
  using namespace webkit_smoke_detail;
  if (stage_ == Stage::AppPage && uri == host_.smoke_start_uri() && runs_client()) {
    start_client();
  } else if (stage_ == Stage::AppPage && uri == host_.smoke_start_uri() && runs_links()) {
    stage_ = Stage::Links;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The list goes over as JSON text: the call's arguments take no string
    // arrays.
    std::string links = "[";
    for (const std::string& href : plan_.links) {
      if (links.size() > 1) links += ",";
      links += json_text(href);
    }
    links += "]";
    g_variant_dict_insert(&args, "links", "s", links.c_str());
    g_variant_dict_insert(&args, "checked", "s", plan_.checked_link.c_str());
    call_js(kLinksScript, "links", &WebKitSmoke::after_links, g_variant_dict_end(&args));
  } else if (stage_ == Stage::AppPage && uri == host_.smoke_start_uri()) {
    call_js(kAppScript, "app", &WebKitSmoke::after_app);
  } else if (stage_ == Stage::OtherOrigin && uri == kOtherOrigin) {
    call_js(kOtherOriginScript, "other_origin", &WebKitSmoke::after_other_origin);
  } else if (stage_ == Stage::SubFrame && uri == host_.smoke_probe_uri()) {
    call_js(kSubFrameScript, "sub_frame", &WebKitSmoke::after_sub_frame);
  } else if (stage_ == Stage::Closing && uri == host_.smoke_start_uri()) {
    close_soon();
  }
}

void WebKitSmoke::close_soon() {
  stage_ = Stage::Done;
  // Give a freshly loaded page a moment to mount before the request.
  g_timeout_add(
      500,
      [](gpointer window) -> gboolean {
        gtk_window_close(GTK_WINDOW(window));
        return G_SOURCE_REMOVE;
      },
      host_.smoke_window());
}

void WebKitSmoke::after_links() { close_soon(); }

void WebKitSmoke::start_client() {
  using namespace webkit_smoke_detail;
  stage_ = Stage::Client;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "notebook", "s", plan_.client[0].c_str());
  g_variant_dict_insert(&args, "photo", "s", plan_.client[1].c_str());
  call_js(kClientPhotoScript, "client_photo", &WebKitSmoke::after_client_photo,
          g_variant_dict_end(&args));
}

void WebKitSmoke::after_client_photo() {
  using namespace webkit_smoke_detail;
  host_.deliver_drop({std::filesystem::path(plan_.client[1])});
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "blocked", "s", plan_.client[2].c_str());
  g_variant_dict_insert(&args, "allowed", "s", plan_.client[3].c_str());
  call_js(kClientScript, "client", &WebKitSmoke::after_client, g_variant_dict_end(&args));
}

void WebKitSmoke::after_client() { close_soon(); }

// The drag source: a small window at the top left offering the drop paths
// as a URI list; the main window moves out of its way.
void WebKitSmoke::after_app() {
  stage_ = Stage::Dragging;
  // A toolkit-style warning, to be found in the audit trail.
  g_log("QuillmarkSmoke", G_LOG_LEVEL_WARNING, "smoke check of the log bridge");
  // Asking for less than the minimum size gets the minimum.
  gtk_window_resize(host_.smoke_window(), 300, 200);
  gtk_window_move(host_.smoke_window(), 200, 0);
  source_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source_window_), 120, 120);
  gtk_window_move(GTK_WINDOW(source_window_), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag"));
  gtk_container_add(GTK_CONTAINER(source_window_), box);
  static const GtkTargetEntry kUriList = {const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &kUriList, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                                  gpointer self) {
                     auto* smoke = static_cast<WebKitSmoke*>(self);
                     std::vector<char*> uris;
                     for (const auto& p : smoke->plan_.drop_paths) {
                       uris.push_back(g_filename_to_uri(p.c_str(), nullptr, nullptr));
                     }
                     uris.push_back(nullptr);
                     gtk_selection_data_set_uris(data, uris.data());
                     for (char* u : uris) g_free(u);
                   }),
                   this);
  gtk_widget_show_all(source_window_);
  // Let both windows settle where they were put before anyone drags.
  later<&WebKitSmoke::announce_drag>(1000);
  later<&WebKitSmoke::drag_timed_out>(30000);
}

void WebKitSmoke::announce_drag() {
  using namespace webkit_smoke_detail;
  int width = 0, height = 0;
  gtk_window_get_size(host_.smoke_window(), &width, &height);
  print_smoke_line(R"({"smoke":"shrunk","size":[)" + std::to_string(width) + "," +
                   std::to_string(height) + "]}");
  int sx = 0, sy = 0, vx = 0, vy = 0;
  gdk_window_get_origin(gtk_widget_get_window(source_window_), &sx, &sy);
  GtkWidget* view = GTK_WIDGET(host_.smoke_view());
  gdk_window_get_origin(gtk_widget_get_window(view), &vx, &vy);
  GtkAllocation a;
  gtk_widget_get_allocation(view, &a);
  const int tx = vx + a.x + a.width / 2;
  const int ty = vy + a.y + a.height / 2;
  print_smoke_line(R"({"smoke":"drag_ready","from":[)" + std::to_string(sx + 60) + "," +
                   std::to_string(sy + 60) + R"(],"to":[)" + std::to_string(tx) + "," +
                   std::to_string(ty) + "]}");
}

void WebKitSmoke::files_dropped() { end_drag("gtk_drop", false); }

void WebKitSmoke::drag_timed_out() { end_drag("drag_timeout", true); }

void WebKitSmoke::end_drag(const char* step, bool deliver) {
  using namespace webkit_smoke_detail;
  if (stage_ != Stage::Dragging) return;
  stage_ = Stage::Dialogs;
  print_smoke_line(R"({"smoke":)" + json_text(step) + "}");
  gtk_widget_destroy(source_window_);
  if (deliver) host_.deliver_drop({plan_.drop_paths.begin(), plan_.drop_paths.end()});
  call_js(kDropScript, "drop", &WebKitSmoke::after_drop);
}

void WebKitSmoke::after_drop() {
  using namespace webkit_smoke_detail;
  g_timeout_add(
      100,
      [](gpointer self) -> gboolean {
        return static_cast<WebKitSmoke*>(self)->answer_dialog() ? G_SOURCE_CONTINUE
                                                                : G_SOURCE_REMOVE;
      },
      this);
  // The save dialog proposes a file beside the dropped one.
  const std::string save_path =
      (std::filesystem::path(plan_.drop_paths.at(0)).parent_path() / "answers.csv").string();
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "savePath", "s", save_path.c_str());
  call_js(kDialogScript, "dialogs", &WebKitSmoke::after_dialogs, g_variant_dict_end(&args));
}

bool WebKitSmoke::answer_dialog() {
  if (stage_ != Stage::Dialogs) return false;
  constexpr char kAnswerKey[] = "qm-smoke-answer";
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      continue;
    }
    // A dialog keeps the answer it was first given; the dialog may refuse it
    // while it still loads its folder, so it is given again until it closes.
    auto answer = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w->data), kAnswerKey));
    if (answer == 0) {
      answer = dialogs_answered_++ == 0 ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
      g_object_set_data(G_OBJECT(w->data), kAnswerKey, GINT_TO_POINTER(answer));
    }
    gtk_dialog_response(GTK_DIALOG(w->data), answer);
    break;
  }
  g_list_free(windows);
  return true;
}

void WebKitSmoke::after_dialogs() {
  stage_ = Stage::OtherOrigin;
  host_.allow_navigation_to(kOtherOrigin);
  webkit_web_view_load_html(host_.smoke_view(), "<!doctype html><title>other</title>",
                            kOtherOrigin);
}

// The probe's sub-frame is an about:srcdoc document, which the web view
// does not otherwise load.
void WebKitSmoke::after_other_origin() {
  using namespace webkit_smoke_detail;
  stage_ = Stage::SubFrame;
  host_.allow_navigation_to(kSubFrameUri);
  webkit_web_view_load_html(host_.smoke_view(), kProbePage, host_.smoke_probe_uri().c_str());
}

void WebKitSmoke::after_sub_frame() {
  stage_ = Stage::Closing;
  host_.allow_navigation_to("");
  webkit_web_view_load_uri(host_.smoke_view(), host_.smoke_start_uri().c_str());
}

void WebKitSmoke::navigation_refused(const std::string& uri) {
  using namespace webkit_smoke_detail;
  print_smoke_line(R"({"smoke":"navigation_refused","uri":)" + json_text(uri) + "}");
}

void WebKitSmoke::close_requested(bool held) {
  using namespace webkit_smoke_detail;
  print_smoke_line(std::string(R"({"smoke":"close_request","held":)") + (held ? "true" : "false") +
                   "}");
}

}  // namespace qm::desktop
