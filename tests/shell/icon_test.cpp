/*
 * Checks the drawn icon by the colours of its pixels, and the configuration that
 * shell::build_config puts together, which must hold that same icon. Pixels are sorted into white,
 * dark green and grey-green, and the test asks for minimum counts and a few sample points, not for
 * an exact picture.
 */
#include "shell/icon.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

namespace {

struct Rgb {
    int r, g, b;
};

Rgb at(const icon::Pixels& pixels, int x, int y)
{
    // Pixels lie row by row with four bytes each, red first and alpha last. With a size of 32,
    // (13, 21) starts at byte (21 * 32 + 13) * 4 = 2740. The coordinates are not checked.
    const std::uint8_t* p = &pixels[(y * icon::size + x) * 4];
    return { p[0], p[1], p[2] };
}

bool is_white(Rgb c) { return c.r == 255 && c.g == 255 && c.b == 255; }
// Green dominates and the colour is dark: the padlock.
bool is_dark_green(Rgb c) { return c.g > c.r + 20 && c.g > c.b + 10 && c.g < 128; }
// A muted green-grey: the envelope's lines, anti-aliased or not.
bool is_grey_green(Rgb c) { return !is_white(c) && c.g >= c.r && c.g >= c.b && c.g >= 128; }

TEST(Icon, OpaqueEnvelopeWithPadlockOnWhite)
{
    const icon::Pixels pixels = icon::draw();
    int white = 0;
    int lock = 0;
    int lines = 0;
    for (int y = 0; y < icon::size; ++y)
        for (int x = 0; x < icon::size; ++x) {
            EXPECT_EQ(pixels[(y * icon::size + x) * 4 + 3], 255) << x << "," << y;
            const Rgb c = at(pixels, x, y);
            // A pixel adds to at most one counter: the two greens part at a green value of 128,
            // and neither accepts white.
            white += is_white(c);
            lock += is_dark_green(c);
            lines += is_grey_green(c);
        }
    EXPECT_TRUE(is_white(at(pixels, 0, 0)) && is_white(at(pixels, 31, 0))
        && is_white(at(pixels, 0, 31)) && is_white(at(pixels, 31, 31)));
    EXPECT_GT(white, 32 * 32 / 2) << "white ground";
    EXPECT_GT(lock, 50) << "a padlock";
    EXPECT_GT(lines, 60) << "thin envelope lines";
    EXPECT_TRUE(is_dark_green(at(pixels, 13, 21))) << "the lock's body sits inside the envelope";
    EXPECT_TRUE(is_grey_green(at(pixels, 5, 27))) << "the envelope's bottom edge";
}

TEST(Config, HoldsTheWindowTheIconAndTheKeyedBridgeScript)
{
    auto config = shell::build_config();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->title, "Pellora");
    EXPECT_EQ(config->width, 1100);
    EXPECT_EQ(config->height, 720);
    EXPECT_EQ(config->min_width, 720);
    EXPECT_EQ(config->min_height, 500);
    EXPECT_EQ(config->start_uri, "pellora://app/index.html");
    EXPECT_EQ(config->icon, icon::draw());
    EXPECT_EQ(config->key.size(), 64u);
    // The script must contain the key itself and no leftover placeholder, which would show that
    // the key was not filled in.
    EXPECT_NE(config->bridge_script.find(config->key), std::string::npos);
    EXPECT_EQ(config->bridge_script.find("@BRIDGE_KEY@"), std::string::npos);
    EXPECT_NE(config->bridge_script.find("__BRIDGE__"), std::string::npos);
    EXPECT_NE(shell::build_config()->key, config->key) << "a new key at every start";
}

}
