#include "desktop/webkit_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api-host/link_open/link_open.h"
#include "desktop/asset_server.h"
#include "desktop/assets/assets.h"
#include "desktop/dispatch.h"
#include "desktop/glib_log_bridge.h"
#include "desktop/gtk_file_dialog.h"
#include "desktop/page_origin.h"
#include "desktop/page_scripts.h"
#include "desktop/webkit_smoke.h"
#include "desktop/window_module.h"
#include "platform/memory_dumps.h"
#include "records/json_node.h"
#include "toolkit/log.h"

namespace qm::desktop {
namespace webkit_shell_detail {

constexpr char kScheme[] = "quillmark";
constexpr char kIpcHandler[] = "ipc";
constexpr char kLogTarget[] = "quillmark_desktop::window";
constexpr char kRefusedText[] = "this page may not call the application";

// Owns one GObject reference.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* adopted) : p_(adopted) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Owns one reference of a script-message reply.
class ReplyRef {
 public:
  explicit ReplyRef(WebKitScriptMessageReply* r) : r_(webkit_script_message_reply_ref(r)) {}
  ReplyRef(ReplyRef&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  ReplyRef& operator=(ReplyRef&&) = delete;
  ~ReplyRef() {
    if (r_) webkit_script_message_reply_unref(r_);
  }
  WebKitScriptMessageReply* get() const { return r_; }

 private:
  WebKitScriptMessageReply* r_;
};

// Adds a script that runs before the page's own, in the page's world or, with
// `world`, in that script world.
void add_script(WebKitUserContentManager* content, const std::string& source,
                WebKitUserContentInjectedFrames frames, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

std::string take_gchar(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The same for text that may hold a secret: GLib's copy is wiped before it
// is freed.
std::string take_secret_gchar(char* text) {
  std::string out = text ? text : "";
  if (text) ::explicit_bzero(text, std::strlen(text));
  g_free(text);
  return out;
}

class WebKitShell;

// Answers a call of the page: on the main loop, with {ok: value} or
// {err: value}.
class PageReply final : public ReplySink {
 public:
  PageReply(WebKitShell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(shell),
        reply_(reply),
        context_(GRef<JSCContext>(JSC_CONTEXT(g_object_ref(context)))) {}
  void deliver(Answer answer) override;

 private:
  WebKitShell& shell_;
  ReplyRef reply_;
  GRef<JSCContext> context_;
};

// The answer of work a command task asked of the main loop (a dialog, a
// link opening), waited for there. The first answer counts.
template <class T>
class Pending {
 public:
  void finish(T answer) {
    std::lock_guard lock(mu_);
    if (answer_) return;
    answer_.emplace(std::move(answer));
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answer_.has_value(); });
    return std::move(*answer_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> answer_;
};
using PendingDialog = Pending<std::optional<PickedItem>>;
using OpenResult = std::expected<void, std::string>;
using PendingOpen = Pending<OpenResult>;

// Hands `uri` to the desktop's default handler for it, the way the desktop
// itself would open it: the handler of its scheme, else the one of the
// content type of what it names (a folder's file manager). No shell and no
// command line of ours is involved. Main loop only.
OpenResult launch_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // The message may name the target, which is nobody else's business: the
  // log gets the error's domain and code only.
  const std::string domain = error ? g_quark_to_string(error->domain) : "";
  const int code = error ? error->code : 0;
  std::string text = error ? error->message : "no handler opened the link";
  g_clear_error(&error);
  log::event(log::Level::Warn, kLogTarget,
             {{"event", "link_open_failed"}, {"domain", domain}, {"code", code}});
  return std::unexpected(std::move(text));
}

class WebKitShell final : public Shell, private SmokeHost {
 public:
  explicit WebKitShell(TestHooks* hooks) : hooks_(hooks) {}

  std::expected<void, std::string> build(const AppConfig& config) override {
    log_bridge_.install();
    if (!gtk_init_check(nullptr, nullptr)) {
      return std::unexpected(
          "cannot open a window: no display is available (DISPLAY or WAYLAND_DISPLAY is unset "
          "or unusable); run `quillmark --headless` to use the program without a window");
    }
    config_ = config;
    main_thread_ = std::this_thread::get_id();
    return {};
  }

  int run(ShellHandlers handlers) override {
    handlers_ = std::move(handlers);
    if (auto plan = smoke_plan()) {
      smoke_ = std::make_unique<WebKitSmoke>(static_cast<SmokeHost&>(*this), std::move(*plan));
    }
    create_window();
    gtk_widget_show_all(window_);
    if (handlers_.setup) handlers_.setup();
    log_bridge_.activate();
    if (handlers_.run_event) handlers_.run_event(ReadyEvent{});
    webkit_web_view_load_uri(view_, start_uri(config_).c_str());
    gtk_main();
    end_loop();
    if (handlers_.run_event) handlers_.run_event(ExitEvent{0});
    return 0;
  }

  void close_window() override {
    if (window_) gtk_widget_destroy(window_);
  }

  void post(std::move_only_function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;  // dropped: the loop has ended
    }
    using Fn = std::move_only_function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Fn*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  }

  std::optional<PickedItem> run_dialog(const DialogRequest& request) override {
    if (std::this_thread::get_id() == main_thread_) {
      // Waiting here would stop the loop that must show the dialog.
      log::event(log::Level::Error, kLogTarget, {{"event", "dialog_on_main_thread"}});
      return std::nullopt;
    }
    auto pending = std::make_shared<PendingDialog>();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return std::nullopt;
      dialogs_.push_back(pending);
    }
    post([this, request, pending] {
      if (!window_) return pending->finish(std::nullopt);  // closing: nothing to show it on
      show_file_dialog(GTK_WINDOW(window_), request,
                       [pending](std::optional<PickedItem> a) { pending->finish(std::move(a)); });
    });
    auto answer = pending->wait();
    forget(dialogs_, pending);
    return answer;
  }

  // On the main loop, where GIO's launch belongs; the calling task waits.
  // A share path goes over as its smb: URI (link_open::opener_uri).
  OpenResult open(std::string_view target) override {
    std::string uri = link_open::opener_uri(target);
    if (std::this_thread::get_id() == main_thread_) return launch_default_handler(uri);
    auto pending = std::make_shared<PendingOpen>();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return std::unexpected(std::string("the window has closed"));
      openings_.push_back(pending);
    }
    post([uri = std::move(uri), pending] { pending->finish(launch_default_handler(uri)); });
    auto result = pending->wait();
    forget(openings_, pending);
    return result;
  }

 private:
  // What the smoke sequence needs.
  WebKitWebView* smoke_view() override { return view_; }
  GtkWindow* smoke_window() override { return GTK_WINDOW(window_); }
  std::string smoke_start_uri() override { return start_uri(config_); }
  std::string smoke_probe_uri() override { return config_.app_origin + "/smoke-probe"; }
  void allow_navigation_to(std::string origin) override { extra_origin_ = std::move(origin); }
  void deliver_drop(std::vector<std::filesystem::path> paths) override;

  // What the test hooks ask of the smoke sequence; nothing when they ask
  // for none.
  std::optional<SmokePlan> smoke_plan() const;
  void create_window();
  void end_loop();
  // Drops a pending answer that has been taken from the list of those the
  // loop's end must answer.
  template <class T>
  void forget(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& pending) {
    std::lock_guard lock(mu_);
    std::erase(list, pending);
  }
  void receive_ipc(JSCValue* value, WebKitScriptMessageReply* reply);
  bool navigation_allowed(const char* uri) const;
  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                    guint, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                               gpointer self);

  TestHooks* hooks_;
  GlibLogBridge log_bridge_;
  AppConfig config_;
  ShellHandlers handlers_;
  std::thread::id main_thread_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // True while a trusted page is loaded and its script can take a close
  // request; otherwise a close request closes at once, so a page that failed
  // to load never keeps the window open.
  bool page_ready_ = false;
  std::vector<std::filesystem::path> dragged_;  // what the current drag carries
  std::string extra_origin_;                    // smoke sequence only
  std::unique_ptr<WebKitSmoke> smoke_;

  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<PendingDialog>> dialogs_;
  std::vector<std::shared_ptr<PendingOpen>> openings_;
};

void PageReply::deliver(Answer answer) {
  shell_.post(
      [reply = std::move(reply_), context = std::move(context_), answer = std::move(answer)] {
        // The answer's text in its envelope, its room taken once: a text that
        // grew would leave the buffers it outgrew, and an answer that shows a
        // secret has this copy wiped too once the page's value is made of it.
        const std::string_view head = answer.ok ? "{\"ok\":" : "{\"err\":";
        std::string text;
        text.reserve(head.size() + answer.json.size() + 1);
        text.append(head).append(answer.json).push_back('}');
        GRef<JSCValue> value(jsc_value_new_from_json(context.get(), text.c_str()));
        if (answer.shows_secret) {
          records::wipe_text(text);
          clear_vector_registers();  // making the value moved the text through them
        }
        if (value.get()) {
          webkit_script_message_reply_return_value(reply.get(), value.get());
        } else {
          webkit_script_message_reply_return_error_message(reply.get(), "unreadable answer");
        }
      });
}

std::optional<SmokePlan> WebKitShell::smoke_plan() const {
  if (!hooks_) return std::nullopt;
  const auto* drop_paths = hooks_->clause("smoke");
  const auto* links = hooks_->clause("smoke_links");
  const auto* checked = hooks_->clause("smoke_checked_link");
  const auto* client = hooks_->clause("smoke_client");
  if (!drop_paths && !links && !checked && !client) return std::nullopt;
  SmokePlan plan;
  if (drop_paths) plan.drop_paths = *drop_paths;
  if (links) plan.links = *links;
  if (checked && !checked->empty()) plan.checked_link = checked->front();
  if (client) plan.client = *client;
  return plan;
}

void WebKitShell::create_window() {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, &on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // The handler lives in the bridge's own world, which only the bridge's
  // script in the top frame uses (page_scripts.h): no frame's own scripts
  // can reach it, whatever a page does.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler,
                                                                         kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(&on_ipc), this);
  const std::vector<std::string> origins = trusted_origins(config_);
  add_script(content, startup_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  add_script(content, bridge_page_script(origins), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
  add_script(content, bridge_world_script(origins), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
             kBridgeWorld);
  if (smoke_) add_script(content, kTestPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, config_.dev_mode);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&on_create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&on_script_dialog), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&on_drag_data_received), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&on_drag_drop), this);

  auto icon = assets::window_icon_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               assets::kWindowIconSize, assets::kWindowIconSize,
                                               assets::kWindowIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const WindowConfig& w = config_.window;
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_widget_set_name(window_, w.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&on_destroy), this);
}

void WebKitShell::end_loop() {
  std::vector<std::shared_ptr<PendingDialog>> dialogs;
  std::vector<std::shared_ptr<PendingOpen>> openings;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dialogs.swap(dialogs_);
    openings.swap(openings_);
  }
  for (auto& d : dialogs) d->finish(std::nullopt);
  for (auto& o : openings) o->finish(std::unexpected(std::string("the window has closed")));
}

bool WebKitShell::navigation_allowed(const char* uri) const {
  if (!uri) return false;
  const std::string_view u(uri);
  if (is_trusted_page(u, config_)) return true;
  return !extra_origin_.empty() && u.starts_with(extra_origin_);
}

void WebKitShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<WebKitShell*>(self);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const AssetResponse r = uri.starts_with(shell->config_.app_origin + "/")
                              ? serve_asset(webkit_uri_scheme_request_get_path(request))
                              : asset_not_found();
  const gsize size = r.body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(r.body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, r.status, r.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean WebKitShell::on_ipc(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<WebKitShell*>(self)->receive_ipc(value, reply);
  return TRUE;
}

void WebKitShell::receive_ipc(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the top frame's bridge can post here, so the main frame's address
  // is the sender's.
  const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!page || !is_trusted_page(page, config_)) {
    log::event(log::Level::Warn, kLogTarget,
               {{"event", "ipc_refused"}, {"page", page ? page : ""}});
    webkit_script_message_reply_return_error_message(reply, kRefusedText);
    return;
  }
  GRef<JSCValue> cmd;
  if (jsc_value_is_object(value)) cmd = GRef<JSCValue>(jsc_value_object_get_property(value, "cmd"));
  if (!cmd.get() || !jsc_value_is_string(cmd.get())) {
    webkit_script_message_reply_return_error_message(reply, "an IPC message is {cmd, args}");
    return;
  }
  const std::string name = take_gchar(jsc_value_to_string(cmd.get()));
  GRef<JSCValue> args(jsc_value_object_get_property(value, "args"));
  std::optional<records::CallBody> body;
  if (jsc_value_is_undefined(args.get())) {
    body = records::CallBody::json(records::JsonNode::object({}));
  } else if (jsc_value_is_array_buffer(args.get()) || jsc_value_is_typed_array(args.get())) {
    body = records::CallBody::bytes();
  } else {
    // The arguments' text may hold a secret: both copies of it are wiped
    // once parsed, and the body wipes its own when the call ends.
    std::string text = take_secret_gchar(jsc_value_to_json(args.get(), 0));
    auto parsed = records::CallBody::parse(text);
    records::wipe_text(text);
    clear_vector_registers();  // parsing moved the text through them
    if (!parsed) {
      webkit_script_message_reply_return_error_message(reply, "the call's arguments are not JSON");
      return;
    }
    body = std::move(*parsed);
  }
  Invocation invocation{
      name,
      std::move(*body),
      ReplyChannel(std::make_unique<PageReply>(*this, reply, jsc_value_get_context(value))),
      {page}};
  if (!handlers_.invoke || !handlers_.invoke(std::move(invocation))) {
    std::move(invocation.reply).reject_text(unknown_command_text(invocation.command));
  }
}

gboolean WebKitShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* shell = static_cast<WebKitShell*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (shell->navigation_allowed(uri)) return FALSE;  // the default: go ahead
  log::event(log::Level::Warn, kLogTarget,
             {{"event", "navigation_refused"}, {"uri", uri ? uri : ""}});
  if (shell->smoke_) shell->smoke_->navigation_refused(uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* WebKitShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window, ever
}

gboolean WebKitShell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // Nothing of the page's own may show a box: confirm and before-unload
  // answer no, a prompt answers null, an alert does nothing.
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  }
  return TRUE;
}

void WebKitShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<WebKitShell*>(self);
  if (event == WEBKIT_LOAD_STARTED) shell->page_ready_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  shell->page_ready_ = uri && is_trusted_page(uri, shell->config_);
  if (shell->smoke_) shell->smoke_->page_loaded(uri ? uri : "");
}

gboolean WebKitShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                     gpointer self) {
  static_cast<WebKitShell*>(self)->page_ready_ = false;
  log::event(
      log::Level::Warn, kLogTarget,
      {{"event", "load_failed"}, {"uri", uri ? uri : ""}, {"error", error ? error->message : ""}});
  return FALSE;
}

void WebKitShell::on_web_process_terminated(WebKitWebView*,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer self) {
  static_cast<WebKitShell*>(self)->page_ready_ = false;
  log::event(log::Level::Error, kLogTarget,
             {{"event", "web_process_terminated"}, {"reason", static_cast<int>(reason)}});
}

gboolean WebKitShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<WebKitShell*>(self);
  if (shell->handlers_.window_event) shell->handlers_.window_event(CloseRequestedEvent{});
  if (shell->smoke_) shell->smoke_->close_requested(shell->page_ready_);
  if (!shell->page_ready_) return FALSE;  // nothing can take the request: close
  // Held: the page flushes what it must and closes the window itself.
  shell->run_script(close_requested_script());
  return TRUE;
}

void WebKitShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<WebKitShell*>(self);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  shell->page_ready_ = false;
  gtk_main_quit();
}

void WebKitShell::on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint,
                                        GtkSelectionData* data, guint, guint, gpointer self) {
  auto* shell = static_cast<WebKitShell*>(self);
  shell->dragged_.clear();
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  for (gchar** u = uris; *u; ++u) {
    if (char* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      shell->dragged_.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
}

gboolean WebKitShell::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                   gpointer self) {
  auto* shell = static_cast<WebKitShell*>(self);
  if (shell->dragged_.empty()) return FALSE;  // not files: the page's own drop
  shell->deliver_drop(std::exchange(shell->dragged_, {}));
  gtk_drag_finish(context, TRUE, FALSE, time);
  if (shell->smoke_) shell->smoke_->files_dropped();
  return TRUE;
}

void WebKitShell::deliver_drop(std::vector<std::filesystem::path> paths) {
  // The handler admits the paths first, so the page's import calls that
  // follow its event find them admitted.
  if (handlers_.window_event) handlers_.window_event(DropEvent{paths});
  if (view_) run_script(drop_script(paths));
}

}  // namespace webkit_shell_detail

std::unique_ptr<Shell> make_webkit_shell(TestHooks* hooks) {
  using namespace webkit_shell_detail;
  return std::make_unique<WebKitShell>(hooks);
}

}  // namespace qm::desktop

// The module's entry point (window_module.h).
extern "C" qm::desktop::Shell* quillmark_make_window_shell(qm::desktop::TestHooks* hooks) {
  return qm::desktop::make_webkit_shell(hooks).release();
}
