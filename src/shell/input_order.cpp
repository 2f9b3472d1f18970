#include "shell/input_order.h"

namespace tarnwell::shell {

namespace {

// A key no keyboard sends and the page does nothing with, so the engine hands it back as
// unhandled; sent by the program itself (send_event), it is told apart from a real one.
constexpr guint kMarkerKey = GDK_KEY_F35;

bool is_pointer_button(GdkEventType type) {
  return type == GDK_BUTTON_PRESS || type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS ||
         type == GDK_BUTTON_RELEASE;
}

// What keeps its place behind a held click: the keyboard, the buttons, and the pointer's moves
// and scrolls between them.
bool is_ordered(GdkEventType type) {
  return is_pointer_button(type) || type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE ||
         type == GDK_MOTION_NOTIFY || type == GDK_SCROLL;
}

}  // namespace

InputOrder::~InputOrder() {
  detach();
}

void InputOrder::attach(GtkWidget* window, GtkWidget* view) {
  detach();
  window_ = window;
  view_ = view;
  gdk_event_handler_set(
      +[](GdkEvent* event, gpointer self) { static_cast<InputOrder*>(self)->route(event); }, this,
      nullptr);
  // Every emission of key-press-event, on whichever widget: the marker comes back through the
  // window to the focus, or to a grab (an open menu) when one holds the keyboard.
  hook_ = g_signal_add_emission_hook(
      g_signal_lookup("key-press-event", GTK_TYPE_WIDGET), 0,
      +[](GSignalInvocationHint*, guint count, const GValue* values, gpointer self) -> gboolean {
        auto* order = static_cast<InputOrder*>(self);
        if (count < 2) return TRUE;
        auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
        auto* event = static_cast<GdkEventKey*>(g_value_get_boxed(&values[1]));
        if (!event) return TRUE;
        if (is_marker(event)) {
          if (!order->sending_marker_) order->marker_back();
        } else if (widget == order->view_ && order->delivering_) {
          order->keys_out_ = true;
        }
        return TRUE;
      },
      this, nullptr);
}

void InputOrder::detach() {
  if (pump_source_) {
    g_source_remove(pump_source_);
    pump_source_ = 0;
  }
  if (hook_) {
    g_signal_remove_emission_hook(g_signal_lookup("key-press-event", GTK_TYPE_WIDGET), hook_);
    hook_ = 0;
  }
  if (window_) {
    gdk_event_handler_set(reinterpret_cast<GdkEventFunc>(gtk_main_do_event), nullptr, nullptr);
  }
  for (GdkEvent* event : held_) gdk_event_free(event);
  held_.clear();
  window_ = nullptr;
  view_ = nullptr;
  keys_out_ = marker_out_ = false;
}

void InputOrder::release_all() {
  keys_out_ = marker_out_ = false;
  while (!held_.empty()) {
    GdkEvent* event = held_.front();
    held_.pop_front();
    deliver(event);
    gdk_event_free(event);
  }
}

// Keys while the view has the focus and nothing holds a grab, and the pointer in the view: the
// menu bar and other windows stay out of it, and work while the page is busy.
bool InputOrder::ours(const GdkEvent* event) const {
  if (!window_ || !view_ || !event->any.window || !is_ordered(event->type)) return false;
  if (event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE) {
    GdkWindow* toplevel = gtk_widget_get_window(window_);
    return toplevel && gdk_window_get_toplevel(event->any.window) == toplevel &&
           gtk_window_get_focus(GTK_WINDOW(window_)) == view_ && !gtk_grab_get_current();
  }
  return gtk_get_event_widget(const_cast<GdkEvent*>(event)) == view_;
}

bool InputOrder::is_marker(const GdkEventKey* event) {
  return event->type == GDK_KEY_PRESS && event->send_event && event->keyval == kMarkerKey;
}

void InputOrder::route(GdkEvent* event) {
  if (!ours(event)) {
    gtk_main_do_event(event);
    return;
  }
  // Behind a held click everything waits, keys typed after it too.
  if (!held_.empty() || (is_pointer_button(event->type) && keys_out_)) {
    held_.push_back(gdk_event_copy(event));
    pump();
    return;
  }
  deliver(event);
}

void InputOrder::deliver(GdkEvent* event) {
  const bool was = delivering_;
  delivering_ = true;
  gtk_main_do_event(event);
  delivering_ = was;
}

// Hands on what is held, in order, up to a click that still has keys ahead of it.
void InputOrder::pump() {
  if (pumping_) return;
  pumping_ = true;
  while (!held_.empty()) {
    GdkEvent* event = held_.front();
    if (is_pointer_button(event->type) && keys_out_) {
      send_marker();
      break;
    }
    held_.pop_front();
    deliver(event);
    gdk_event_free(event);
  }
  pumping_ = false;
}

void InputOrder::send_marker() {
  if (marker_out_ || !view_ || !gtk_widget_get_realized(view_)) return;
  GdkWindow* toplevel = gtk_widget_get_window(window_);
  if (!toplevel) return;
  GdkEvent* marker = gdk_event_new(GDK_KEY_PRESS);
  marker->key.window = GDK_WINDOW(g_object_ref(toplevel));
  marker->key.send_event = TRUE;
  marker->key.time = GDK_CURRENT_TIME;
  marker->key.keyval = kMarkerKey;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(toplevel));
  if (GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr) {
    gdk_event_set_device(marker, keyboard);
  }
  marker_out_ = true;
  // Straight into the view, which queues it behind the keys it has not handed on yet.
  sending_marker_ = true;
  gtk_widget_event(view_, marker);
  sending_marker_ = false;
  gdk_event_free(marker);
}

void InputOrder::marker_back() {
  if (!marker_out_) return;
  marker_out_ = false;
  keys_out_ = false;
  if (pump_source_) return;
  // Not inside the emission that brought it: the held click goes on from the main loop, ahead of
  // anything the display sends meanwhile (that waits behind it).
  pump_source_ = g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer self) -> gboolean {
        auto* order = static_cast<InputOrder*>(self);
        order->pump_source_ = 0;
        order->pump();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

}  // namespace tarnwell::shell
