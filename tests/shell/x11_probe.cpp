// What the window tests read from and send to the X server: a window found by its title,
// its size, the minimum size in WM_NORMAL_HINTS, its icon's pixels, a screenshot, the
// WM_DELETE_WINDOW message a window manager sends when the user closes a window (Xvfb runs
// no window manager, so nothing else would), and for the benchmarks the moment a window's
// first frame with content is on the screen.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

Display* display = nullptr;

/// A property's items (bytes for format 8, longs for format 32, whatever their width), or
/// nothing when the window has no such property of that type.
template <class Item>
std::optional<std::vector<Item>> property(Window window, const char* name, Atom type, long most)
{
    Atom got_type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, most, False, type,
            &got_type, &format, &count, &left, &data)
            != Success
        || !data)
        return std::nullopt;
    const auto* items = reinterpret_cast<const Item*>(data);
    std::vector<Item> values(items, items + count);
    XFree(data);
    return values;
}

std::optional<std::string> window_title(Window window)
{
    if (auto title
        = property<char>(window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False), 1024))
        return std::string(title->begin(), title->end());
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

std::optional<Window> find_window(Window parent, const std::string& title)
{
    Window root = 0;
    Window up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (window_title(children[i]) == title
            && XGetWindowAttributes(display, children[i], &attributes)
            && attributes.map_state == IsViewable)
            found = children[i];
        else
            found = find_window(children[i], title);
    }
    if (children)
        XFree(children);
    return found;
}

std::vector<unsigned long> icon_property(Window window)
{
    return property<unsigned long>(window, "_NET_WM_ICON", XA_CARDINAL, 1 << 20)
        .value_or(std::vector<unsigned long> {});
}

int info(Window window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return 1;
    nlohmann::json out { { "title", window_title(window).value_or("") },
        { "width", attributes.width }, { "height", attributes.height } };
    XSizeHints hints {};
    long supplied = 0;
    if (XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize)) {
        out["min_width"] = hints.min_width;
        out["min_height"] = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
        out["max_width"] = hints.max_width;
        out["max_height"] = hints.max_height;
    }
    std::vector<unsigned long> icon = icon_property(window);
    nlohmann::json icons = nlohmann::json::array();
    for (std::size_t at = 0; at + 2 <= icon.size();) {
        const unsigned long width = icon[at];
        const unsigned long height = icon[at + 1];
        if (at + 2 + width * height > icon.size())
            break;
        nlohmann::json pixels = nlohmann::json::array();
        for (unsigned long i = 0; i < width * height; ++i)
            pixels.push_back(icon[at + 2 + i] & 0xffffffffUL);
        icons.push_back({ { "width", width }, { "height", height }, { "argb", pixels } });
        at += 2 + width * height;
    }
    out["icons"] = icons;
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

int shot(Window window, const char* path)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return 1;
    XImage* image
        = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return 1;
    cairo_surface_t* surface
        = cairo_image_surface_create(CAIRO_FORMAT_RGB24, attributes.width, attributes.height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x) {
            const std::uint32_t pixel = static_cast<std::uint32_t>(XGetPixel(image, x, y));
            std::memcpy(data + y * stride + x * 4, &pixel, 4);
        }
    cairo_surface_mark_dirty(surface);
    XDestroyImage(image);
    const bool written = cairo_surface_write_to_png(surface, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written ? 0 : 1;
}

/// Whether the window's pixels on the screen now hold more than one colour: a window that
/// its toolkit or the web view has only cleared is one colour; text or a card is not.
bool shows_content(Window window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    XImage* image
        = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return false;
    // A stray pixel (the caret, an edge) is no frame yet.
    constexpr long least_other_pixels = 50;
    const unsigned long first = XGetPixel(image, 0, 0);
    long other = 0;
    if (image->bits_per_pixel == 32) {
        for (int y = 0; y < image->height && other < least_other_pixels; ++y) {
            const auto* row
                = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
            for (int x = 0; x < image->width; ++x)
                other += (row[x] & 0xffffffu) != (first & 0xffffffu);
        }
    } else {
        for (int y = 0; y < image->height && other < least_other_pixels; ++y)
            for (int x = 0; x < image->width; ++x)
                other += XGetPixel(image, x, y) != first;
    }
    XDestroyImage(image);
    return other >= least_other_pixels;
}

double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Prints "ready", then waits for the window titled `title` and polls its pixels until they
/// show content; prints {"mapped","painted"} in seconds of the monotonic clock (the clock
/// of Python's time.monotonic), so the caller measures from its own start of the program.
int first_paint(const std::string& title, double seconds)
{
    std::printf("ready\n");
    std::fflush(stdout);
    const double until = monotonic_seconds() + seconds;
    std::optional<Window> window;
    double mapped = 0;
    while (monotonic_seconds() < until) {
        if (!window) {
            window = find_window(DefaultRootWindow(display), title);
            mapped = monotonic_seconds();
        }
        if (window && shows_content(*window)) {
            std::printf("%s\n",
                nlohmann::json { { "mapped", mapped }, { "painted", monotonic_seconds() } }
                    .dump()
                    .c_str());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(window ? 1 : 2));
    }
    return 1;
}

int close_window(Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
            "usage: x11_probe find TITLE [SECONDS] | paint TITLE [SECONDS] | info ID | "
            "shot ID FILE | close ID\n");
        return 2;
    }
    display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x11_probe: no display\n");
        return 2;
    }
    // Windows come and go while the tree is walked; Xlib's default handler would exit.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const std::string command = argv[1];
    if (command == "find") {
        const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
        const auto until = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (std::chrono::steady_clock::now() < until) {
            if (auto window = find_window(DefaultRootWindow(display), argv[2])) {
                std::printf("%lu\n", *window);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 1;
    }
    if (command == "paint")
        return first_paint(argv[2], argc > 3 ? std::atof(argv[3]) : 30.0);
    const Window window = std::strtoul(argv[2], nullptr, 0);
    if (command == "info")
        return info(window);
    if (command == "shot" && argc > 3)
        return shot(window, argv[3]);
    if (command == "close")
        return close_window(window);
    return 2;
}
