/*
 * Draws the tray icon from a 256-pixel microphone glyph. The glyph is built once from a signed
 * distance field with 4 x 4 supersampling, as white with coverage in alpha. For each look, a
 * coloured dot is laid in the lower right, with a clear gap cut around it. The rest is recoloured
 * to suit the panel theme, and the image is averaged down to a DPI-derived size between 16 and 64.
 * `light_taskbar` keeps the theme of the last icon drawn, so `refresh_tray_theme` acts only when
 * the theme has changed since then.
 */
#include "desktop/tray/tray_icon.h"

#include <algorithm>
#include <cmath>

#include "platform/platform.h"

namespace orlavine::desktop {

namespace {

constexpr std::uint32_t kGlyphSize = 256;
// Transparent margin that drawing skips and the downscale crops away.
constexpr std::uint32_t kGlyphBorder = 6;

struct Colour {
    float r, g, b;
};

constexpr Colour kDarkPanelGlyph{255, 255, 255};
constexpr Colour kLightPanelGlyph{27, 27, 31};

std::optional<Colour> dot_colour(Look look) {
    switch (look) {
        case Look::Idle: return std::nullopt;
        case Look::Recording: return Colour{216, 85, 78};
        case Look::Sending: return Colour{227, 200, 74};
        case Look::Done: return Colour{95, 191, 131};
    }
    // Reached only with a value outside the enum's named cases.
    return std::nullopt;
}

// Nearest whole number, halves away from zero, kept to a channel's range.
std::uint8_t channel(float x) {
    // For example, 127.5 gives 128 and -3 gives 0.
    float r = std::round(x);
    return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

// Distance from a point to the segment a-b.
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
    float dx = bx - ax, dy = by - ay;
    float len2 = dx * dx + dy * dy;
    // The projection parameter is clamped to the segment. For a=(0,0), b=(0,10) and point (3,20),
    // t=200/100 is clamped to 1, so the distance is to b: about 10.44. A zero-length segment
    // measures to a.
    float t = len2 > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0f, 1.0f) : 0.0f;
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Signed distance to the microphone, in glyph pixels (negative inside): a
// capsule with round ends over a U-shaped holder, a short stem and a foot.
float microphone_distance(float x, float y) {
    constexpr float cx = 128;
    // The capsule: a vertical segment from y 70 to 108 widened by 42.
    float d = segment_distance(x, y, cx, 70, cx, 108) - 42;
    // The holder: the lower half of a ring of radius 64 around (128, 108),
    // 14 wide, with straight arms up to y 92 and rounded ends.
    constexpr float ring = 64, half_stroke = 7, ring_y = 108;
    // Below the centre line, the distance is to the circle minus half the stroke. Above it, the
    // distance is to the ring's two ends at (64,108) and (192,108). For example, (128,172) lies on
    // the circle and gives -7, inside.
    float ring_d = y >= ring_y ? std::abs(std::hypot(x - cx, y - ring_y) - ring) - half_stroke
                               : std::min(std::hypot(x - (cx - ring), y - ring_y),
                                          std::hypot(x - (cx + ring), y - ring_y)) - half_stroke;
    d = std::min(d, ring_d);
    d = std::min(d, segment_distance(x, y, cx - ring, 92, cx - ring, ring_y) - half_stroke);
    d = std::min(d, segment_distance(x, y, cx + ring, 92, cx + ring, ring_y) - half_stroke);
    // The stem and the foot.
    d = std::min(d, segment_distance(x, y, cx, ring_y + ring, cx, 206) - half_stroke);
    d = std::min(d, segment_distance(x, y, 96, 210, 160, 210) - half_stroke);
    return d;
}

platform::TrayImage draw_glyph() {
    platform::TrayImage glyph{kGlyphSize, std::vector<std::uint8_t>(kGlyphSize * kGlyphSize * 4, 0)};
    // Coverage from 4 x 4 samples per pixel, so the edges are smooth.
    constexpr int kSamples = 4;
    // Border pixels stay all-zero, fully transparent.
    for (std::uint32_t y = kGlyphBorder; y < kGlyphSize - kGlyphBorder; ++y)
        for (std::uint32_t x = kGlyphBorder; x < kGlyphSize - kGlyphBorder; ++x) {
            int inside = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Sample centres fall at offsets 0.125, 0.375, 0.625 and 0.875 within the
                    // pixel.
                    float px = static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSamples;
                    float py = static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSamples;
                    if (microphone_distance(px, py) <= 0) ++inside;
                }
            std::uint8_t* p = &glyph.rgba[(y * kGlyphSize + x) * 4];
            p[0] = p[1] = p[2] = 255;
            // With 8 of 16 samples inside, 127.5 rounds to an alpha of 128.
            p[3] = channel(255.0f * static_cast<float>(inside) / (kSamples * kSamples));
        }
    return glyph;
}

}  // namespace

const platform::TrayImage& tray_glyph() {
    // Drawn on first use only; the static's initialisation is thread-safe.
    static const platform::TrayImage glyph = draw_glyph();
    return glyph;
}

std::uint32_t tray_icon_size(double dpi) {
    float d = dpi == 0 ? 96.0f : static_cast<float>(dpi);
    float rounded = std::round(d * 16.0f / 96.0f);
    // A saturating conversion: negative values give 0 and huge ones are capped before the cast.
    std::uint32_t size = rounded <= 0 ? 0u : rounded >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(rounded);
    // For example, 96 dpi gives 16, 144 gives 24, and 480 gives 80, clamped to 64.
    return std::clamp<std::uint32_t>(size, 16, 64);
}

platform::TrayImage draw_tray_icon(Look look, bool light, double dpi) {
    const std::uint32_t size = tray_icon_size(dpi);
    std::vector<std::uint8_t> px = tray_glyph().rgba;
    const std::uint32_t w = tray_glyph().size;
    const float wf = static_cast<float>(w);
    // With w = 256: r = 42.24 and m = 12.8, so the dot's centre is (200.96, 200.96).
    const float r = 0.165f * wf;
    const float m = 0.05f * wf;
    const float centre = wf - r - m;
    const auto dot = dot_colour(look);
    const Colour theme = light ? kLightPanelGlyph : kDarkPanelGlyph;

    for (std::uint32_t y = 0; y < w; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(y * w + x) * 4];
            float d = std::hypot(static_cast<float>(x) + 0.5f - centre, static_cast<float>(y) + 0.5f - centre);
            if (dot) {
                // Clear the glyph around the dot, with a one-pixel soft edge,
                // then lay the dot in with its own soft edge.
                if (d <= r + m + 1) p[3] = channel((1 - std::min(1.0f, r + m + 1 - d)) * p[3]);
                if (d <= r + 1) {
                    // Dot coverage is 1 inside r and falls to 0 at r+1.
                    float c = std::min(1.0f, std::max(0.0f, r + 1 - d));
                    p[0] = channel(dot->r * c + p[0] * (1 - c));
                    p[1] = channel(dot->g * c + p[1] * (1 - c));
                    p[2] = channel(dot->b * c + p[2] * (1 - c));
                    // Alpha composited "over" the cleared glyph.
                    p[3] = channel((c + p[3] / 255.0f * (1 - c)) * 255);
                }
            }
            // Every pixel beyond the dot's edge takes the theme colour, while dot pixels keep
            // their blended colour.
            if (!dot || d > r + 1) {
                p[0] = channel(theme.r);
                p[1] = channel(theme.g);
                p[2] = channel(theme.b);
            }
        }

    // Crop the transparent border, then average areas down to the icon's size,
    // each source pixel weighted by its alpha so transparent ones lend no colour.
    const std::uint32_t n = w - 2 * kGlyphBorder;
    auto src = [&](std::uint32_t k, std::uint32_t i) { return &px[((i + kGlyphBorder) * w + k + kGlyphBorder) * 4]; };
    platform::TrayImage out{size, std::vector<std::uint8_t>(size * size * 4, 0)};
    // For a 16-pixel icon, n = 244 gives 15.25 source pixels per output pixel.
    const float scale = static_cast<float>(n) / static_cast<float>(size);
    for (std::uint32_t oy = 0; oy < size; ++oy)
        for (std::uint32_t ox = 0; ox < size; ++ox) {
            // Output pixel 0 covers [0, 15.25). Source column 15 lends weight 0.25 to pixel 0 and
            // 0.75 to pixel 1.
            const float x0 = ox * scale, x1 = (ox + 1) * scale;
            const float y0 = oy * scale, y1 = (oy + 1) * scale;
            const auto k_end = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(std::ceil(x1)));
            const auto i_end = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(std::ceil(y1)));
            float sum_r = 0, sum_g = 0, sum_b = 0, sum_aw = 0, sum_w = 0;
            for (auto i = static_cast<std::uint32_t>(std::floor(y0)); i < i_end; ++i) {
                float wy = std::max(0.0f, std::min(y1, i + 1.0f) - std::max(y0, static_cast<float>(i)));
                for (auto k = static_cast<std::uint32_t>(std::floor(x0)); k < k_end; ++k) {
                    float wx = std::max(0.0f, std::min(x1, k + 1.0f) - std::max(x0, static_cast<float>(k)));
                    float weight = wx * wy;
                    const std::uint8_t* s = src(k, i);
                    float aw = s[3] * weight;
                    sum_r += s[0] * aw;
                    sum_g += s[1] * aw;
                    sum_b += s[2] * aw;
                    sum_aw += aw;
                    sum_w += weight;
                }
            }
            // Areas with no alpha stay transparent black.
            if (sum_aw <= 0) continue;
            std::uint8_t* o = &out.rgba[(oy * size + ox) * 4];
            o[0] = channel(sum_r / sum_aw);
            o[1] = channel(sum_g / sum_aw);
            o[2] = channel(sum_b / sum_aw);
            // Alpha is the area's mean alpha, while colour is the alpha-weighted mean.
            o[3] = channel(sum_aw / sum_w);
        }
    return out;
}

std::atomic<std::uint8_t>& light_taskbar() {
    static std::atomic<std::uint8_t> light{0};
    return light;
}

bool uses_light_theme() { return platform::tray().light_theme(); }

platform::TrayImage tray_icon_image(Look look) {
    bool light = uses_light_theme();
    // Recorded so that `refresh_tray_theme` can tell whether the panel's theme changed since this
    // icon.
    light_taskbar().store(light ? 1 : 0);
    return draw_tray_icon(look, light, platform::tray().system_dpi());
}

void refresh_tray_theme() {
    // Passes the current look back to `set_look` only on a change, not on every notification.
    if (uses_light_theme() != (light_taskbar().load() != 0)) set_look(current_look());
}

// The outcome of installing the watch is not used.
void spawn_theme_watch() { (void)platform::tray().watch_theme(refresh_tray_theme); }

}  // namespace orlavine::desktop
