/*
 * Draws the window icon with cairo and converts it to the byte order the icon's users expect.
 * `draw` paints a white ground, then the envelope, then the padlock; the order matters, since each
 * step covers what lies beneath it. The finished surface is then copied pixel by pixel into a
 * plain array, so nothing of cairo outlives the call.
 */
#include "shell/icon.h"

#include <cairo.h>

#include <cmath>
#include <cstring>

namespace icon {

namespace {

    // Splits 0xRRGGBB into cairo's 0 to 1 channels: 0x1e5c36 becomes 30/255, 92/255 and 54/255.
    void set_rgb(cairo_t* cr, int rgb)
    {
        cairo_set_source_rgb(
            cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
    }

    constexpr int white = 0xffffff;
    constexpr int line_green = 0x7f9c8c;
    constexpr int lock_green = 0x1e5c36;

    void draw_envelope(cairo_t* cr)
    {
        // Half-pixel coordinates keep one-pixel lines on whole pixels.
        set_rgb(cr, line_green);
        cairo_set_line_width(cr, 1.0);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // The opened flap above the body.
        cairo_move_to(cr, 3.5, 13.5);
        cairo_line_to(cr, 16.0, 3.5);
        cairo_line_to(cr, 28.5, 13.5);
        cairo_stroke(cr);
        // The body and its folds.
        cairo_rectangle(cr, 3.5, 13.5, 25.0, 14.0);
        cairo_stroke(cr);
        cairo_move_to(cr, 3.5, 13.5);
        cairo_line_to(cr, 16.0, 22.0);
        cairo_line_to(cr, 28.5, 13.5);
        // move_to begins a new sub-path, so the three separate folds share the one stroke below.
        cairo_move_to(cr, 3.5, 27.5);
        cairo_line_to(cr, 12.0, 20.0);
        cairo_move_to(cr, 28.5, 27.5);
        cairo_line_to(cr, 20.0, 20.0);
        cairo_stroke(cr);
    }

    void draw_padlock(cairo_t* cr)
    {
        // A white margin keeps the fold lines off the lock.
        set_rgb(cr, white);
        cairo_rectangle(cr, 10.0, 11.0, 12.0, 15.0);
        cairo_fill(cr);
        set_rgb(cr, lock_green);
        cairo_set_line_width(cr, 2.0);
        // With y pointing down, the angles from π to 2π run over the top: the shackle's bow goes
        // from (12.5, 16) to (19.5, 16), and the lines after it add the two legs. These end at y =
        // 19, inside the body that starts at 18, so no gap shows.
        cairo_arc(cr, 16.0, 16.0, 3.5, M_PI, 2 * M_PI);
        cairo_line_to(cr, 19.5, 19.0);
        cairo_move_to(cr, 12.5, 19.0);
        cairo_line_to(cr, 12.5, 16.0);
        cairo_stroke(cr);
        cairo_rectangle(cr, 11.0, 18.0, 10.0, 7.0);
        cairo_fill(cr);
        set_rgb(cr, white);
        // The keyhole, a disc with a slot below it, goes on last because the filled body would
        // cover it.
        cairo_arc(cr, 16.0, 20.8, 1.2, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_rectangle(cr, 15.5, 21.0, 1.0, 2.5);
        cairo_fill(cr);
    }

}

Pixels draw()
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    set_rgb(cr, white);
    cairo_paint(cr);
    draw_envelope(cr);
    draw_padlock(cr);
    cairo_destroy(cr);
    // Pending drawing must reach the memory before the pixels are read directly.
    cairo_surface_flush(surface);

    // Cairo keeps native-endian premultiplied ARGB words; the surface is opaque, so only the
    // byte order changes.
    Pixels pixels {};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            std::uint32_t argb;
            // Rows are stepped by cairo's stride, which may exceed 32 * 4 bytes, while the output
            // is packed: x = 1, y = 2 lands at byte (2 * 32 + 1) * 4 = 260.
            std::memcpy(&argb, data + y * stride + x * 4, 4);
            std::uint8_t* out = &pixels[(y * size + x) * 4];
            // Shifting the word gives the same result on either endianness: 0xff7f9c8c is stored
            // as 7f, 9c, 8c, ff.
            out[0] = static_cast<std::uint8_t>(argb >> 16);
            out[1] = static_cast<std::uint8_t>(argb >> 8);
            out[2] = static_cast<std::uint8_t>(argb);
            out[3] = 0xff;
        }
    }
    cairo_surface_destroy(surface);
    return pixels;
}

}
