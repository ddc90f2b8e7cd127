#pragma once
// The tray icon's image: the program's microphone glyph in the colour that
// suits the panel (white on dark, near-black on light), with a coloured dot
// at the bottom right while recording, sending or just done, sized for the
// screen's resolution. And the watch that redraws it when the desktop
// switches between light and dark.

#include <atomic>
#include <cstdint>

#include "desktop/dictation/look.h"
#include "platform/tray.h"

namespace orlavine::desktop {

// 256 x 256, RGBA, not premultiplied: the microphone in white on a fully
// transparent background whose outer 6 pixels are transparent on every side.
// Drawn once, then shared; callers copy it.
const platform::TrayImage& tray_glyph();

// The edge of the icon for a resolution: dpi x 16 / 96 rounded, within 16..64;
// 0 counts as 96.
std::uint32_t tray_icon_size(double dpi);

// The image of a look for a panel of the given brightness and resolution.
platform::TrayImage draw_tray_icon(Look look, bool light, double dpi);

// The image of a look for the desktop as it is now; remembers the brightness
// it was drawn for in `light_taskbar`. Any thread.
platform::TrayImage tray_icon_image(Look look);

// True only when the desktop asks for a light appearance.
bool uses_light_theme();

// 1 when the last image was drawn for a light panel.
std::atomic<std::uint8_t>& light_taskbar();

// When the desktop's brightness differs from the one of the last drawing,
// sets the current look again, which redraws the icon.
void refresh_tray_theme();

// Starts watching the desktop's appearance; a failure is silent (the icon is
// still brought up to date when the pointer comes over it).
void spawn_theme_watch();

}  // namespace orlavine::desktop
