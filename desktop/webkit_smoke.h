// The window's smoke sequence, compiled in only with the test hooks
// (test_hooks.h) and run only when the test hook `smoke` is set:
// it drives the real window through the page's IPC, a drop, a page of
// another origin and the close request, printing one JSON line on standard
// output for each step (the window smoke test reads them):
//
//   {"smoke":"app", ...}          the embedded page called health_check itself
//                                 and through the sequence; window.open refused
//   {"smoke":"shrunk","size":[w,h]}  the window's size after asking for 300 × 200
//   {"smoke":"drag_ready","from":[x,y],"to":[x,y]}  a drag source window is up;
//                                 the test drags from `from` to `to` (root
//                                 coordinates) with the real pointer
//   {"smoke":"gtk_drop"}          the drop arrived through GTK drag and drop
//   {"smoke":"drag_timeout"}      it did not within 30 s (the drop is then
//                                 delivered directly so the sequence goes on)
//   {"smoke":"drop", ...}         what the page showed of the drop
//   {"smoke":"dialogs", ...}      the page's save dialog (accepted as proposed)
//                                 and open dialog (cancelled)
//   {"smoke":"navigation_refused","uri":...}
//   {"smoke":"other_origin", ...} a page of another origin called health_check
//   {"smoke":"sub_frame", ...}    a later page of the application's origin
//                                 called health_check, and what a sandboxed
//                                 sub-frame of it found of the bridge
//   {"smoke":"close_request","held":...}  the close request went to the page
//
// With the test hooks `smoke_links` (hrefs) and `smoke_checked_link` (one
// href) instead, it runs the link sequence: on the embedded page it prints
//
//   {"smoke":"links", ...}        the page's two link case tables as this
//                                 engine answers them, the replies of
//                                 open_external_link for each href, and what
//                                 openCheckedLink did with the checked href
//                                 and with a link the page itself refuses
//   {"smoke":"close_request","held":...}
//
// With the test hook `smoke_client` (a notebook path, a picture's path, a
// blocklisted href and an allowed one) instead, it runs the client
// sequence: on the embedded page it prints
//
//   {"smoke":"client_photo", ...} the notebook made with a page, and an
//                                 add_photo of the picture through the page's
//                                 command client, left waiting for its retry
//                                 after the back end refused it as not dropped;
//                                 the drop is then delivered
//   {"smoke":"client", ...}       that import's answer, a column added through
//                                 the client (the table it read again), the
//                                 form answers written and read back in each
//                                 format, and what the rich-text link handler
//                                 did with a Ctrl-press on each href
//   {"smoke":"close_request","held":...}
//
// Under any of them, the page is marked as one under test (kTestPageScript),
// so that it hands its link code and its command client over
// (web/src/links/page-test-hook.ts, web/src/commands/page-test-hook.ts).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::desktop {

// Run in the page's world before its own scripts while a sequence runs.
inline constexpr char kTestPageScript[] =
    "Object.defineProperty(window, \"quillmarkTestPage\", {value: true});";

// What the sequence is asked to do: the full sequence with its drop, or the
// link sequence.
struct SmokePlan {
  std::vector<std::string> drop_paths;
  std::vector<std::string> links;  // sent to open_external_link one by one
  std::string checked_link;        // opened through the page's openCheckedLink
  // The client sequence's notebook path, picture path, blocklisted href and
  // allowed href; empty unless it runs.
  std::vector<std::string> client;
};

// What the sequence uses of the window shell.
class SmokeHost {
 public:
  virtual ~SmokeHost() = default;
  virtual WebKitWebView* smoke_view() = 0;
  virtual GtkWindow* smoke_window() = 0;
  virtual std::string smoke_start_uri() = 0;
  // An address of the application's origin that serves no asset, for a page
  // the sequence writes itself.
  virtual std::string smoke_probe_uri() = 0;
  // Lets the web view (any of its frames) go to `origin` besides the
  // application's own pages: another origin for the refusal test, or the
  // sub-frame probe's document. An empty text allows nothing more.
  virtual void allow_navigation_to(std::string origin) = 0;
  virtual void deliver_drop(std::vector<std::filesystem::path> paths) = 0;
};

#ifdef QM_TEST_HOOKS

class WebKitSmoke {
 public:
  static constexpr char kOtherOrigin[] = "http://other.invalid/";
  static constexpr char kSubFrameUri[] = "about:srcdoc";

  WebKitSmoke(SmokeHost& host, SmokePlan plan) : host_(host), plan_(std::move(plan)) {}

  void page_loaded(const std::string& uri);
  // A drop arrived through the toolkit's drag and drop.
  void files_dropped();
  void navigation_refused(const std::string& uri);
  void close_requested(bool held);

 private:
  enum class Stage {
    AppPage,
    Dragging,
    Dialogs,
    OtherOrigin,
    SubFrame,
    Links,
    Client,
    Closing,
    Done
  };
  bool runs_links() const { return !plan_.links.empty() || !plan_.checked_link.empty(); }
  bool runs_client() const { return plan_.client.size() == 4; }
  // Runs `body` as an async function (with `arguments`, an a{sv} dictionary
  // or null), prints its result as `step`, then calls `then`.
  void call_js(const char* body, const char* step, void (WebKitSmoke::*then)(),
               GVariant* arguments = nullptr);
  // Runs `Step` once, `ms` milliseconds from now.
  template <void (WebKitSmoke::*Step)()>
  void later(guint ms);
  void after_app();
  void announce_drag();
  void drag_timed_out();
  // Ends the drag stage with `step` printed; `deliver`: hand the drop over
  // directly, since it did not come through the toolkit.
  void end_drag(const char* step, bool deliver);
  void after_drop();
  void after_dialogs();
  // Answers the file dialogs the page opens: the first is accepted, the next
  // cancelled.
  bool answer_dialog();
  void after_other_origin();
  void after_sub_frame();
  void after_links();
  void start_client();
  // The import waits for its retry: the window records the drop now.
  void after_client_photo();
  void after_client();
  // Asks for the window to close in a moment, once the page is settled.
  void close_soon();

  SmokeHost& host_;
  SmokePlan plan_;
  Stage stage_ = Stage::AppPage;
  GtkWidget* source_window_ = nullptr;
  int dialogs_answered_ = 0;
};

#else

// A build without the test hooks has no sequence: the hook that would start
// it is never set, and this stand-in does nothing.
class WebKitSmoke {
 public:
  WebKitSmoke(SmokeHost&, SmokePlan) {}
  void page_loaded(const std::string&) {}
  void files_dropped() {}
  void navigation_refused(const std::string&) {}
  void close_requested(bool) {}
};

#endif

}  // namespace qm::desktop
