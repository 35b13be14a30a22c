#include <gtest/gtest.h>

#include <vector>

#include "dust/log_table.h"
#include "dust/remove.h"

namespace kestro {
namespace {

// A frame of textured clean film: colour around 20000/25000/15000, infrared
// around 40000 with a texture too shallow to count as dust.
struct Frame {
    std::size_t rows, columns;
    std::vector<uint16_t> red, green, blue, ir;

    Frame(std::size_t r, std::size_t c) : rows(r), columns(c), red(r * c), green(r * c), blue(r * c), ir(r * c) {
        for (std::size_t y = 0; y < rows; ++y)
            for (std::size_t x = 0; x < columns; ++x) {
                const std::size_t p = y * columns + x;
                red[p] = static_cast<uint16_t>(20000 + ((x * 7 + y * 13) % 17) * 60);
                green[p] = static_cast<uint16_t>(25000 + ((x * 5 + y * 11) % 19) * 50);
                blue[p] = static_cast<uint16_t>(15000 + ((x * 3 + y * 7) % 13) * 70);
                ir[p] = static_cast<uint16_t>(40000 + ((x * 5 + y * 3) % 11) * 40);
            }
    }
    // Dust passing a share t of the light in every channel over a rectangle.
    void dust(std::size_t x0, std::size_t y0, std::size_t w, std::size_t h, float t) {
        for (std::size_t y = y0; y < y0 + h; ++y)
            for (std::size_t x = x0; x < x0 + w; ++x) {
                const std::size_t p = y * columns + x;
                for (auto* plane : {&red, &green, &blue, &ir}) (*plane)[p] = static_cast<uint16_t>((*plane)[p] * t);
            }
    }
    std::size_t clean(uint32_t dpi) {
        const Calibration cal{0.0f, log_units(40000)};
        return remove_dust(red, green, blue, ir, cal, rows, columns, CleanSettings{dpi, 0.97f, 0, false});
    }
    bool same_row_samples(const Frame& o, std::size_t y) const {
        for (std::size_t x = 0; x < columns; ++x) {
            const std::size_t p = y * columns + x;
            if (red[p] != o.red[p] || green[p] != o.green[p] || blue[p] != o.blue[p]) return false;
        }
        return true;
    }
    bool brighter_everywhere_in_row(const Frame& o, std::size_t y) const {
        for (std::size_t x = 0; x < columns; ++x) {
            const std::size_t p = y * columns + x;
            if (red[p] <= o.red[p] || green[p] <= o.green[p] || blue[p] <= o.blue[p]) return false;
        }
        return true;
    }
};

TEST(RemoveDust, CleanFilmChangesNothing) {
    for (uint32_t dpi : {300u, 4000u}) {
        Frame f(64, 80);
        const Frame scanned = f;
        EXPECT_EQ(f.clean(dpi), 0u) << dpi;
        EXPECT_EQ(f.red, scanned.red);
        EXPECT_EQ(f.green, scanned.green);
        EXPECT_EQ(f.blue, scanned.blue);
    }
}

TEST(RemoveDust, SpeckIsRebuiltAndNeverDarkened) {
    const Frame truth(64, 80);
    Frame f = truth;
    f.dust(30, 20, 3, 3, 0.3f);
    const Frame scanned = f;
    // The minimum filter along the row also lists the pixel either side of
    // each speck row: 3 rows of 5.
    EXPECT_EQ(f.clean(4000), 15u);
    for (std::size_t y = 0; y < f.rows; ++y)
        for (std::size_t x = 0; x < f.columns; ++x) {
            const std::size_t p = y * f.columns + x;
            ASSERT_GE(f.red[p], scanned.red[p]);
            ASSERT_GE(f.green[p], scanned.green[p]);
            ASSERT_GE(f.blue[p], scanned.blue[p]);
            const bool listed = y >= 20 && y < 23 && x >= 29 && x < 34;
            if (!listed) {
                ASSERT_EQ(f.red[p], scanned.red[p]) << x << "," << y;
                ASSERT_EQ(f.green[p], scanned.green[p]) << x << "," << y;
                ASSERT_EQ(f.blue[p], scanned.blue[p]) << x << "," << y;
            }
            const bool speck = listed && x >= 30 && x < 33;
            if (speck) {
                // From 30 % of the truth to within the repair's added grain
                // (up to about 7 % in red and green, 12 % in blue) of it.
                EXPECT_NEAR(f.red[p], truth.red[p], truth.red[p] * 0.12) << x << "," << y;
                EXPECT_NEAR(f.green[p], truth.green[p], truth.green[p] * 0.12) << x << "," << y;
                EXPECT_NEAR(f.blue[p], truth.blue[p], truth.blue[p] * 0.18) << x << "," << y;
            }
        }
}

TEST(RemoveDust, MinimumFilterAbove550Dpi) {
    const struct {
        uint32_t dpi;
        std::size_t listed;
    } cases[] = {{300, 9}, {550, 9}, {551, 15}, {4000, 15}};
    for (const auto& c : cases) {
        Frame f(40, 40);
        f.dust(10, 10, 3, 3, 0.3f);
        EXPECT_EQ(f.clean(c.dpi), c.listed) << c.dpi;
    }
}

TEST(RemoveDust, OpaqueBandAndItsMarginStayWhileAThinLineIsRebuilt) {
    Frame f(80, 60);
    f.dust(0, 10, 60, 3, 0.02f);   // a dark line 3 rows tall across the frame
    f.dust(0, 30, 60, 20, 0.02f);  // an opaque band 20 rows tall
    f.dust(0, 25, 60, 5, 0.5f);    // half-dark rows above it: 25 outside the margin, 26-29 inside
    f.dust(0, 50, 60, 5, 0.5f);    // and below it: 50-53 inside, 54 outside
    const Frame scanned = f;
    EXPECT_EQ(f.clean(4000), 3 * 60 + 2 * 60u);
    for (std::size_t y = 26; y < 54; ++y) EXPECT_TRUE(f.same_row_samples(scanned, y)) << "row " << y;
    for (std::size_t y : {10u, 11u, 12u, 25u, 54u})
        EXPECT_TRUE(f.brighter_everywhere_in_row(scanned, y)) << "row " << y;
}

TEST(RemoveDust, FailedRepairsKeepTheScanAndDoNotCount) {
    Frame f(60, 60);
    // Around the left speck: black in blue, and infrared brighter than clear
    // film, so the clear-film term pulls its blue repairs below 0.
    for (std::size_t y = 0; y < 30; ++y)
        for (std::size_t x = 0; x < 30; ++x) {
            f.blue[y * 60 + x] = 0;
            f.ir[y * 60 + x] = 60000;
        }
    f.dust(12, 12, 3, 3, 0.3f);
    f.dust(42, 42, 3, 3, 0.3f);
    const Frame scanned = f;
    EXPECT_EQ(f.clean(4000), 15u);
    for (std::size_t y = 0; y < 30; ++y) EXPECT_TRUE(f.same_row_samples(scanned, y)) << "row " << y;
    // The right speck's pixels are rebuilt.
    for (std::size_t y = 42; y < 45; ++y)
        for (std::size_t x = 42; x < 45; ++x) EXPECT_GT(f.red[y * 60 + x], scanned.red[y * 60 + x]) << x << "," << y;
}

TEST(RemoveDust, OneColumnFrameUsesThePixelForMissingNeighbours) {
    // In a single column the row erosions see only the pixel itself, so an
    // opaque pixel 4 rows away keeps a dusty pixel as scanned, while the
    // minimum filter looks at no other row.
    for (uint32_t dpi : {300u, 4000u}) {
        Frame f(40, 1);
        f.dust(0, 10, 1, 3, 0.02f);  // opaque rows 10-12
        f.dust(0, 7, 1, 1, 0.5f);    // 4 rows above row 11
        f.dust(0, 20, 1, 1, 0.5f);   // far from anything opaque
        const Frame scanned = f;
        EXPECT_EQ(f.clean(dpi), 4u) << dpi;
        EXPECT_EQ(f.red[7], scanned.red[7]);
        EXPECT_GT(f.red[20], scanned.red[20]);
        for (std::size_t y : {6u, 8u, 9u, 13u, 19u, 21u}) EXPECT_EQ(f.red[y], scanned.red[y]) << y;
    }
}

TEST(RemoveDust, PlanesThatDoNotHoldTheFrameAreLeftAlone) {
    Frame f(20, 20);
    f.dust(5, 5, 3, 3, 0.3f);
    const Frame scanned = f;
    const Calibration cal{0.0f, log_units(40000)};
    const CleanSettings settings{4000, 0.97f, 0, false};
    f.blue.resize(399);
    EXPECT_EQ(remove_dust(f.red, f.green, f.blue, f.ir, cal, 20, 20, settings), 0u);
    EXPECT_EQ(remove_dust(f.red, f.green, f.red, f.ir, cal, 20, 0, settings), 0u);
    EXPECT_EQ(remove_dust(f.red, f.green, f.red, f.ir, cal, 0, 20, settings), 0u);
    EXPECT_EQ(f.red, scanned.red);
}

}  // namespace
}  // namespace kestro
