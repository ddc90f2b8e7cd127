#pragma once
// A text field that handles Ctrl+V late, as a busy application does: the
// field asks for the clipboard `*delay` after the keys; other keys go through
// at once, so a Space typed meanwhile lands before the pasted text.

#include <chrono>

#include <gtk/gtk.h>

namespace orlavine::desktop_test {

// `delay` must outlive the entry; zero lets Ctrl+V through as usual.
inline void paste_late(GtkWidget* entry, const std::chrono::milliseconds* delay) {
    auto on_key = +[](GtkWidget* widget, GdkEventKey* event, gpointer delay_ptr) -> gboolean {
        auto late = *static_cast<const std::chrono::milliseconds*>(delay_ptr);
        bool ctrl_v = (event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V);
        if (!ctrl_v || late <= std::chrono::milliseconds(0)) return FALSE;
        g_timeout_add(
            static_cast<guint>(late.count()),
            [](gpointer field) -> gboolean {
                g_signal_emit_by_name(field, "paste-clipboard");
                return G_SOURCE_REMOVE;
            },
            widget);
        return TRUE;
    };
    g_signal_connect(entry, "key-press-event", G_CALLBACK(on_key), const_cast<std::chrono::milliseconds*>(delay));
}

}  // namespace orlavine::desktop_test
