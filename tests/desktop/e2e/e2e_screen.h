#pragma once
// The display as a person sees it, for the end-to-end tests that click the
// program's windows: finding a shown window, a click through XTest, and the
// window's picture kept as a PNG file.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

namespace orlavine::e2e::screen {

using namespace std::chrono_literals;

// While it lives, an X error (a window that went away between being listed
// and being asked about) is ignored instead of ending the test program,
// which is what Xlib's own handler does.
class TolerateXErrors {
public:
    explicit TolerateXErrors(Display* display) : display_(display) {
        XSync(display_, False);
        previous_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~TolerateXErrors() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    TolerateXErrors(const TolerateXErrors&) = delete;
    TolerateXErrors& operator=(const TolerateXErrors&) = delete;

private:
    Display* display_;
    XErrorHandler previous_;
};

// A toplevel window of the display with this title and size (a size of 0
// matches any), if one is shown.
inline std::optional<Window> find_window(Display* display, const char* title, int width, int height) {
    TolerateXErrors vanishing(display);
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = count; i-- > 0 && !found;) {  // topmost first
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if ((width && attributes.width != width) || (height && attributes.height != height)) continue;
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::strcmp(name, title) == 0) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// Moves the pointer to a point of the window and clicks the first button.
inline void click(Display* display, Window window, int x, int y) {
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

// The window's picture as a PNG file; an error text when it cannot be taken.
inline std::string save_screenshot(Display* display, Window window, const std::filesystem::path& file) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return "no window attributes";
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return "XGetImage failed";
    auto channel = [](unsigned long pixel, unsigned long mask) {
        if (!mask) return static_cast<png_byte>(0);
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        const unsigned long max = mask >> shift;
        return static_cast<png_byte>(((pixel & mask) >> shift) * 255 / max);
    };
    std::vector<png_byte> rows(static_cast<std::size_t>(image->width) * image->height * 3);
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            auto* out = &rows[(static_cast<std::size_t>(y) * image->width + x) * 3];
            out[0] = channel(pixel, image->red_mask);
            out[1] = channel(pixel, image->green_mask);
            out[2] = channel(pixel, image->blue_mask);
        }
    }
    const int width = image->width;
    const int height = image->height;
    XDestroyImage(image);

    std::filesystem::create_directories(file.parent_path());
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return "cannot write " + file.string();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        return "libpng failed";
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, &rows[static_cast<std::size_t>(y) * width * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return {};
}

}  // namespace orlavine::e2e::screen
