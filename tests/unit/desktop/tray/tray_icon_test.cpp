/*
 * Checks the tray image renderer. draw_tray_icon turns a look, a light-or-dark panel flag and a
 * DPI into a square RGBA image, and tray_glyph is a separate 256-pixel white glyph.
 * tray_icon_image reads panel shade and DPI from the installed tray backend and records the shade
 * in light_taskbar. The theme tests drive refresh_tray_theme and the theme watcher through the
 * fake backend, and read look_generation to see whether the look was set again.
 */
#include "desktop/tray/tray_icon.h"

#include <array>

#include <gtest/gtest.h>

#include "desktop/dictation/dictation_values.h"
#include "platform/fake/fake_backend.h"

namespace orlavine::desktop {
namespace {

using Pixel = std::array<int, 4>;

// Reads one pixel from the row-major RGBA buffer at byte (y * size + x) * 4; in a 16-pixel image,
// (12, 12) starts at byte 816. There is no bounds check, so callers keep x and y under image.size.
Pixel pixel(const platform::TrayImage& image, std::uint32_t x, std::uint32_t y) {
    const auto* p = &image.rgba[(y * image.size + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIconTest, SizeFollowsTheResolution) {
    struct Case {
        double dpi;
        std::uint32_t size;
    };
    // The size follows 16 pixels per 96 DPI, held between 16 and 64. For example, 144 DPI gives
    // 24, while 72, zero and negative DPI give the floor of 16, and 480 and 1e12 give the ceiling
    // of 64.
    const Case cases[] = {{96, 16}, {0, 16}, {72, 16}, {-50, 16}, {120, 20}, {144, 24},
                          {192, 32}, {384, 64}, {480, 64}, {1e12, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        auto image = draw_tray_icon(Look::Idle, false, c.dpi);
        EXPECT_EQ(image.size, c.size);
        // Four bytes per pixel, so 144 DPI gives 24 * 24 * 4 = 2304 bytes.
        EXPECT_EQ(image.rgba.size(), std::size_t{c.size} * c.size * 4);
    }
}

TEST(TrayIconTest, TheGlyphIsAMicrophoneInsideATransparentBorder) {
    const auto& glyph = tray_glyph();
    ASSERT_EQ(glyph.size, 256u);
    int opaque = 0;
    for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256; ++x) {
            Pixel p = pixel(glyph, x, y);
            // A 6-pixel frame on every side (250 = 256 - 6) must stay fully transparent.
            bool border = x < 6 || y < 6 || x >= 250 || y >= 250;
            if (border) {
                ASSERT_EQ(p[3], 0) << x << "," << y;
            }
            if (p[3] > 0) {
                // Every pixel that shows at all is pure white, so only alpha carries the shape.
                EXPECT_EQ((Pixel{p[0], p[1], p[2], 0}), (Pixel{255, 255, 255, 0}));
            }
            if (p[3] == 255) ++opaque;
        }
    // More than 6553 fully opaque pixels (a tenth of 65536) proves something was drawn.
    EXPECT_GT(opaque, 256 * 256 / 10) << "the glyph should be drawn, not left empty";
    // Two probes on the centre column: one inside the capsule, one in the gap below it.
    EXPECT_EQ(pixel(glyph, 128, 80)[3], 255) << "the capsule";
    EXPECT_EQ(pixel(glyph, 128, 158)[3], 0) << "the gap between capsule and holder";
}

TEST(TrayIconTest, DotColoursAtAPixelInsideTheDot) {
    struct Case {
        Look look;
        Pixel dot;
    };
    const Case cases[] = {
        {Look::Recording, {216, 85, 78, 255}},
        {Look::Sending, {227, 200, 74, 255}},
        {Look::Done, {95, 191, 131, 255}},
    };
    for (bool light : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(look_name(c.look));
            // The dot sits near the bottom-right corner at both sizes: (12, 12) of 16 pixels and
            // (25, 25) of 32 pixels. Its colour is the same whether the panel is light or dark.
            EXPECT_EQ(pixel(draw_tray_icon(c.look, light, 96), 12, 12), c.dot);
            EXPECT_EQ(pixel(draw_tray_icon(c.look, light, 192), 25, 25), c.dot);
        }
}

// Every visible pixel of an idle image has the theme colour; only alpha varies.
TEST(TrayIconTest, GlyphColourFollowsThePanel) {
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "dark");
        // A light panel gets a near-black glyph; a dark panel gets a white one. Alpha is zeroed
        // here so only the colour channels are compared.
        Pixel colour = light ? Pixel{27, 27, 31, 0} : Pixel{255, 255, 255, 0};
        auto image = draw_tray_icon(Look::Idle, light, 96);
        int visible = 0;
        for (std::uint32_t y = 0; y < image.size; ++y)
            for (std::uint32_t x = 0; x < image.size; ++x) {
                Pixel p = pixel(image, x, y);
                if (p[3] == 0) continue;
                ++visible;
                EXPECT_EQ((Pixel{p[0], p[1], p[2], 0}), colour) << x << "," << y;
            }
        // At 96 DPI the image is 16 x 16, so more than 40 visible pixels rules out an empty image.
        EXPECT_GT(visible, 40);
        // The idle image has no dot: the corner where it would be is the glyph's.
        EXPECT_NE(pixel(image, 12, 12), pixel(draw_tray_icon(Look::Recording, light, 96), 12, 12));
    }
}

TEST(TrayIconTest, TheDotIsSetApartByATransparentRing) {
    auto image = draw_tray_icon(Look::Recording, false, 384);
    ASSERT_EQ(image.size, 64u);
    // The glyph's foot runs under the dot's left side; between them lies the cleared band.
    auto idle = draw_tray_icon(Look::Idle, false, 384);
    int cleared = 0;
    // At 384 DPI the image is 64 pixels. Row 53, columns 30 to 47, crosses the glyph's foot, and a
    // pixel counts only where the idle glyph shows but the recording image is transparent.
    for (std::uint32_t x = 30; x < 48; ++x)
        if (pixel(idle, x, 53)[3] > 0 && pixel(image, x, 53)[3] == 0) ++cleared;
    EXPECT_GT(cleared, 0);
}

class TrayThemeTest : public ::testing::Test {
protected:
    // Installs the fakes and resets dictation values with a spawn that drops its job, so no
    // background work runs. It also zeroes light_taskbar so each test starts as if the panel were
    // dark.
    TrayThemeTest() {
        fakes_.install();
        auto& values = reset_dictation_values_for_tests();
        values.spawn = [](std::function<void()>) {};
        light_taskbar().store(0);
    }
    platform::fake::FakeBackend fakes_;
};

TEST_F(TrayThemeTest, DrawingRemembersThePanelAndUsesTheResolution) {
    fakes_.tray->light = true;
    fakes_.tray->dpi = 144;
    // The fake tray reports a light panel at 144 DPI. The image comes out 24 pixels, with the same
    // bytes as a direct draw, and the shade is stored as 1.
    auto image = tray_icon_image(Look::Idle);
    EXPECT_EQ(light_taskbar().load(), 1);
    EXPECT_EQ(image.size, 24u);
    EXPECT_EQ(image, draw_tray_icon(Look::Idle, true, 144));
}

TEST_F(TrayThemeTest, ARefreshRedrawsOnlyWhenThePanelChanged) {
    // This first set_look is the first emitted event and makes the generation 1.
    set_look(Look::Recording);
    (void)tray_icon_image(Look::Recording);  // drawn for a dark panel

    // The stored shade is still dark and the fake panel is dark, so the refresh changes nothing.
    refresh_tray_theme();
    EXPECT_EQ(look_generation(), 1u) << "no change, no redraw";

    fakes_.tray->light = true;
    // The panel is now light, so the refresh sets the current look again. That emits a second
    // event and raises the generation from 1 to 2.
    refresh_tray_theme();
    auto emitted = fakes_.shell->emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].payload, "recording") << "the same look is set again";
    EXPECT_EQ(look_generation(), 2u);
}

TEST_F(TrayThemeTest, TheWatcherRefreshesOnAThemeChange) {
    // The watcher registers exactly one theme callback with the fake tray.
    spawn_theme_watch();
    ASSERT_EQ(fakes_.tray->theme_watchers(), 1u);
    fakes_.tray->light = true;
    fakes_.tray->theme_changed();
    // The theme change reaches refresh_tray_theme and the look is set again, yet light_taskbar
    // stays 0: with no tray built, no image is drawn to record the shade.
    EXPECT_EQ(look_generation(), 1u);
    EXPECT_EQ(light_taskbar().load(), 0) << "no tray built yet: nothing was drawn";
}

}  // namespace
}  // namespace orlavine::desktop
