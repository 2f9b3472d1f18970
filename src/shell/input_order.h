// Keeps the window's input in the order it was typed and clicked. The web engine hands key
// presses to its page one at a time, each after the page has taken the one before, while a
// pointer button goes across at once: under load a click overtook the keys typed before it, and
// they landed in the field it had moved the focus to. Here a click that follows keys waits until
// the keys are through (a marker key sent after them comes back unhandled, as keys the page does
// not take do), and what comes after that click waits with it.
#pragma once

#include <gtk/gtk.h>

#include <deque>

namespace tarnwell::shell {

class InputOrder {
 public:
  InputOrder() = default;
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;
  ~InputOrder();

  // Takes the display's events for the window and its web view (both outlive this, or detach
  // is called first).
  void attach(GtkWidget* window, GtkWidget* view);
  void detach();
  // The page's process ended, and with it what it had not yet taken: what is held goes on.
  void release_all();

 private:
  void route(GdkEvent* event);
  void deliver(GdkEvent* event);
  void pump();
  void send_marker();
  bool ours(const GdkEvent* event) const;
  static bool is_marker(const GdkEventKey* event);
  void marker_back();

  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  gulong view_key_handler_ = 0;
  gulong hook_ = 0;
  std::deque<GdkEvent*> held_;
  // Key presses handed to the view since the marker last came back.
  bool keys_out_ = false;
  bool marker_out_ = false;
  bool delivering_ = false;
  bool pumping_ = false;
  bool sending_marker_ = false;
  guint pump_source_ = 0;
};

}  // namespace tarnwell::shell
