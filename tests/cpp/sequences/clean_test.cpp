#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "../dust/synthetic_frame.h"
#include "dust/log_table.h"
#include "dust/workspace.h"
#include "sequences/clean.h"
#include "support/log_capture.h"

namespace kestro {
namespace {

constexpr const char* NO_PRESCAN_FILM = "no clear film in the decimated prescan, calibrating off the whole frame";
constexpr const char* UNKNOWN_UNIT = "unrecognized scanner, cleaning with a default profile";

ImageLayout layout_of(std::vector<uint8_t> channels, uint32_t rows, uint32_t columns, uint32_t dpi = 4000) {
    ImageLayout l;
    l.channels = std::move(channels);
    l.pixels = rows;
    l.lines = columns;
    l.dpi = dpi;
    return l;
}

// Planes of flat clear film (infrared 40000) with one dark speck.
Planes dusty_planes(std::size_t colour_planes, bool infrared, std::size_t rows, std::size_t columns) {
    Planes p;
    const std::size_t n = rows * columns;
    for (std::size_t i = 0; i < colour_planes; ++i) p.color.emplace_back(n, static_cast<uint16_t>(20000 + 1000 * i));
    if (infrared) p.infrared.emplace(n, 40000);
    const std::size_t speck = (rows / 2) * columns + columns / 2;
    for (auto& c : p.color) c[speck] /= 3;
    if (p.infrared) (*p.infrared)[speck] /= 3;
    return p;
}

struct Failure {
    const char* what;
    std::vector<uint8_t> channels;
    std::size_t colour_planes;
    bool infrared;
    uint16_t infrared_level;
    const char* reason;
};

TEST(CleanFrame, FailuresLeaveThePlanesUnchanged) {
    const Failure cases[] = {
        // clang-format off
        {"red and green only", {1, 2, 9}, 2, true, 40000, "needs a red, green and blue plane, this pass has [1, 2]"},
        {"infrared before the colours", {9, 1, 4, 2}, 3, true, 40000,
         "needs a red, green and blue plane, this pass has [1, 4, 2]"},
        {"no blue and no infrared", {1, 2}, 2, false, 0, "needs a red, green and blue plane, this pass has [1, 2]"},
        {"no infrared pass", {1, 2, 3}, 3, false, 0, "needs the infrared pass"},
        {"no clear film", {1, 2, 3, 9}, 3, true, 8847, "no clear film in this frame to calibrate against"},
        // clang-format on
    };
    for (const auto& c : cases) {
        log::Capture capture;
        Planes planes = dusty_planes(c.colour_planes, c.infrared, 16, 24);
        if (planes.infrared) std::fill(planes.infrared->begin(), planes.infrared->end(), c.infrared_level);
        const Planes scanned = planes;
        const auto r = clean_frame(planes, layout_of(c.channels, 16, 24), ScannerModel::LS5000);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported) << c.what;
        EXPECT_EQ(r.error().op(), "clean") << c.what;
        EXPECT_EQ(r.error().reason(), c.reason) << c.what;
        EXPECT_EQ(planes.color, scanned.color) << c.what;
        EXPECT_EQ(planes.infrared, scanned.infrared) << c.what;
        // Only the calibration failure tried the whole frame after the reduced copy.
        const bool calibrated = std::string(c.reason).starts_with("no clear film");
        EXPECT_EQ(capture.count(NO_PRESCAN_FILM), calibrated ? 1u : 0u) << c.what;
        EXPECT_EQ(capture.count(UNKNOWN_UNIT), 0u) << c.what;
    }
}

TEST(CleanFrame, PlanesThatDoNotMatchTheLayoutAreRefused) {
    Planes planes = dusty_planes(3, true, 16, 24);
    planes.color[2].pop_back();
    const Planes scanned = planes;
    const auto r = clean_frame(planes, layout_of({1, 2, 3, 9}, 16, 24), ScannerModel::LS50);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().op(), "clean");
    EXPECT_EQ(planes.color, scanned.color);
    // A layout naming more colour windows than the pass has planes.
    Planes two = dusty_planes(2, true, 16, 24);
    EXPECT_FALSE(clean_frame(two, layout_of({1, 2, 3, 9}, 16, 24), ScannerModel::LS50).ok());
}

TEST(CleanFrame, UnknownUnitIsLoggedBeforeTheInfraredCheck) {
    for (std::optional<ScannerModel> model : {std::optional<ScannerModel>{}, std::optional{ScannerModel::Unknown}}) {
        log::Capture capture;
        Planes planes = dusty_planes(3, false, 8, 8);
        const auto r = clean_frame(planes, layout_of({1, 2, 3}, 8, 8), model);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().reason(), "needs the infrared pass");
        const auto warned = capture.with_message(UNKNOWN_UNIT);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_EQ(warned[0].target, "kestro::scan::clean");
    }
}

TEST(CleanFrame, UnknownUnitCleansWithTheFirstRow) {
    const testing::SyntheticFrame frame = testing::make_synthetic_frame(120, 160, 0.01, 5);
    auto run = [&](std::optional<ScannerModel> model, std::size_t& count, std::size_t& warnings) {
        Planes planes;
        for (const auto& c : frame.color) planes.color.push_back(c);
        planes.infrared = frame.infrared;
        log::Capture capture;
        const auto r = clean_frame(planes, layout_of({1, 2, 3, 9}, 120, 160), model);
        EXPECT_TRUE(r.ok());
        count = r.ok() ? r.value() : 0;
        warnings = capture.count(UNKNOWN_UNIT);
        return planes.color;
    };
    std::size_t count8000 = 0, count_unknown = 0, count4000 = 0, w8000 = 0, w_unknown = 0, w4000 = 0;
    const auto ls8000 = run(ScannerModel::LS8000, count8000, w8000);
    const auto unknown = run(std::nullopt, count_unknown, w_unknown);
    const auto ls4000 = run(ScannerModel::LS4000, count4000, w4000);
    EXPECT_GT(count8000, 0u);
    EXPECT_EQ(ls8000, unknown);
    EXPECT_EQ(count8000, count_unknown);
    EXPECT_NE(ls8000, ls4000);
    EXPECT_EQ(w8000, 0u);
    EXPECT_EQ(w_unknown, 1u);
    EXPECT_EQ(w4000, 0u);
}

TEST(CleanFrame, ColourPlanesFoundByChannelCode) {
    // Blue, infrared, red, green: the planes are blue, red, green in that order.
    Planes planes = dusty_planes(3, true, 32, 32);
    const Planes scanned = planes;
    const auto r = clean_frame(planes, layout_of({3, 9, 1, 2}, 32, 32), ScannerModel::LS5000);
    ASSERT_TRUE(r.ok());
    EXPECT_GT(r.value(), 0u);
    // The speck brightened in each plane; each kept its own level elsewhere.
    const std::size_t speck = 16 * 32 + 16;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GT(planes.color[i][speck], scanned.color[i][speck]) << i;
        EXPECT_NEAR(planes.color[i][speck], 20000 + 1000 * i, 0.2 * (20000 + 1000 * i)) << i;
        EXPECT_EQ(planes.color[i][0], scanned.color[i][0]);
    }
}

TEST(CleanFrame, DecimationFactor) {
    const struct {
        std::size_t pixels, m;
    } cases[] = {{0, 1},           {1000 * 1000, 1}, {9999999, 1},  {10000000, 2}, {5800 * 3900, 3},
                 {5782 * 3946, 3}, {22499999, 2},    {22500000, 3}, {40000000, 4}};
    for (const auto& c : cases) EXPECT_EQ(decimation_factor(c.pixels), c.m) << c.pixels;
}

TEST(CleanFrame, DecimatePlaneKeepsEveryMthSampleOfEveryMthRow) {
    std::vector<uint16_t> plane(7 * 10);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint16_t>(i);
    auto decimated = [&](std::size_t columns, std::size_t m) {
        const auto d = decimate_plane(plane, columns, m);
        return std::vector<uint16_t>(d.begin(), d.end());
    };
    EXPECT_EQ(decimated(10, 3), (std::vector<uint16_t>{0, 3, 6, 30, 33, 36}));
    EXPECT_EQ(decimated(10, 1), plane);
    EXPECT_EQ(decimated(10, 8), std::vector<uint16_t>{});  // fewer rows than one step
    EXPECT_EQ(decimated(10, 7), (std::vector<uint16_t>{0}));
    EXPECT_EQ(decimated(0, 2), std::vector<uint16_t>{});
}

TEST(CleanFrame, WholeFrameCalibratedWithStepOne) {
    const testing::SyntheticFrame frame = testing::make_synthetic_frame(1000, 1000, 0.0, 9);
    Planes planes;
    for (const auto& c : frame.color) planes.color.push_back(c);
    planes.infrared = frame.infrared;
    log::Capture capture;
    const auto r = clean_frame(planes, layout_of({1, 2, 3, 9}, 1000, 1000), ScannerModel::LS9000);
    ASSERT_TRUE(r.ok());
    const auto events = capture.with_message("infrared calibration");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].field("step"), "1");
    const auto cal = calibrate_infrared_crosstalk(frame.color[0], frame.infrared, 1000, 1000);
    ASSERT_TRUE(cal.has_value());
    EXPECT_EQ(events[0].field("cal"), fmt_calibration_debug(*cal));
    EXPECT_EQ(capture.count(NO_PRESCAN_FILM), 0u);
}

TEST(CleanFrame, ReducedCopyWithoutClearFilmFallsBackToTheWholeFrame) {
    // 2 × 5000000 pixels: m = 2, and the reduced copy keeps only the even
    // columns of row 0, where the infrared sits just below the clear-film
    // floor. The odd columns are clear film, only a little brighter, so the
    // frame holds no dust.
    const std::size_t rows = 2, columns = 5000000;
    Planes planes;
    for (uint16_t level : {20000, 21000, 22000}) planes.color.emplace_back(rows * columns, level);
    planes.infrared.emplace(rows * columns, 8800);
    for (std::size_t p = 1; p < rows * columns; p += 2) (*planes.infrared)[p] = 9000;
    log::Capture capture;
    const auto r = clean_frame(planes, layout_of({1, 2, 3, 9}, rows, columns), ScannerModel::LS4000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 0u);
    EXPECT_EQ(capture.count(NO_PRESCAN_FILM), 1u);
    const auto events = capture.with_message("infrared calibration");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("step"), "2");
    EXPECT_EQ(events[0].field("cal"), fmt_calibration_debug({0.0f, log_units(9000)}));
}

// The clear-film weighted mean: sum of ir² × L(ir) over sum of ir².
float weighted_mean_log(const std::vector<uint16_t>& ir) {
    double sw = 0, si = 0;
    for (uint16_t v : ir)
        if (v > 8847) {
            sw += double(v) * v;
            si += double(v) * v * init_log_table()[v];
        }
    return static_cast<float>(si / sw);
}

TEST(Calibration, NoClearFilmAnswersNone) {
    const std::vector<uint16_t> red(64, 30000), ir(64, 8847);
    EXPECT_FALSE(calibrate_infrared_crosstalk(red, ir, 8, 8).has_value());
    EXPECT_FALSE(calibrate_infrared_crosstalk({}, {}, 0, 0).has_value());
}

TEST(Calibration, WithoutUsableBlocksTheSlopeIsZero) {
    // 7 × 9: no whole 8 × 8 block, two clear pixels.
    std::vector<uint16_t> red(63, 30000), ir(63, 5000);
    ir[3] = 40000;
    ir[40] = 20000;
    auto cal = calibrate_infrared_crosstalk(red, ir, 7, 9);
    ASSERT_TRUE(cal.has_value());
    EXPECT_EQ(cal->c, 0.0f);
    EXPECT_FLOAT_EQ(cal->ir_ref, weighted_mean_log(ir));

    // 16 × 16 of clear film whose infrared follows the red detail one to
    // one: every quarter's ratio is 1, above 0.2, so none counts.
    std::vector<uint16_t> r2(256), i2(256);
    for (std::size_t y = 0; y < 16; ++y)
        for (std::size_t x = 0; x < 16; ++x) {
            const bool bright = ((x / 4) + (y / 4)) % 2 == 0;
            r2[y * 16 + x] = bright ? 32767 : 16383;
            i2[y * 16 + x] = bright ? 40959 : 20479;  // the same log step of 4096
        }
    cal = calibrate_infrared_crosstalk(r2, i2, 16, 16);
    ASSERT_TRUE(cal.has_value());
    EXPECT_EQ(cal->c, 0.0f);
    EXPECT_FLOAT_EQ(cal->ir_ref, weighted_mean_log(i2));
}

TEST(Calibration, RecoversAKnownCrosstalk) {
    // Clear film whose infrared log level carries 8 % of the red log detail
    // at the 4-pixel scale.
    const std::size_t rows = 64, columns = 96;
    std::vector<uint16_t> red(rows * columns), ir(rows * columns);
    const LogTable& log = init_log_table();
    for (std::size_t y = 0; y < rows; ++y)
        for (std::size_t x = 0; x < columns; ++x) {
            const uint16_t r = static_cast<uint16_t>(8000 + ((x / 4) * 7 + (y / 4) * 13) % 23 * 2000);
            const double li = 60000.0 + 0.08 * (log[r] - 55000.0);
            red[y * columns + x] = r;
            ir[y * columns + x] = static_cast<uint16_t>(std::lround(std::exp2(li / 4095.9375) - 1));
        }
    const auto cal = calibrate_infrared_crosstalk(red, ir, rows, columns);
    ASSERT_TRUE(cal.has_value());
    EXPECT_NEAR(cal->c, 0.08f, 0.002f);
    // The infrared with the crosstalk removed: (60000 − 0.08 × 55000) / 0.92.
    EXPECT_NEAR(cal->ir_ref, (60000.0f - 0.08f * 55000.0f) / 0.92f, 2.0f);
}

// Three 8 × 8 blocks side by side, each a checkerboard of 4 × 4 quarters:
// the top-left and bottom-right quarters bright in red, the others dark. The
// samples are 2^k − 1, whose log values are exactly k × 4095.9375 (k = 14,
// 15, 16 give 57343.125, 61439.0625, 65535; 6, 8, 12 give 24575.625,
// 32767.5, 49151.25). Per block (red bright / dark, infrared bright-red /
// dark-red quarters):
//   A: red 65535 / 255,  infrared 32767 / 16383: dR = ±16383.75, dI = ±2047.96875,
//      ratio 0.125, infrared sum T = 32 × (32767 + 16383) = 1572800;
//   B: red 65535 / 63,   infrared 32767 / 65535: dR = ±20479.6875, dI = ∓2047.96875,
//      ratio −0.1, T = 32 × (32767 + 65535) = 3145664, twice as bright;
//   C: red 65535 / 4095, infrared 32767 / 16383: ratio 0.25, left out.
// Each quarter weighs dR² × T², so c = (0.125 × a − 0.1 × b) / (a + b) with
// a = 16383.75² × 1572800² and b = 20479.6875² × 3145664².
TEST(Calibration, SlopesWeighedByRedContrastAndBrightnessSquared) {
    const std::size_t rows = 8, columns = 24;
    struct Block {
        uint16_t red_bright, red_dark, ir_at_bright, ir_at_dark;
    };
    const Block blocks[3] = {{65535, 255, 32767, 16383}, {65535, 63, 32767, 65535}, {65535, 4095, 32767, 16383}};
    std::vector<uint16_t> red(rows * columns), ir(rows * columns);
    for (std::size_t y = 0; y < rows; ++y)
        for (std::size_t x = 0; x < columns; ++x) {
            const Block& b = blocks[x / 8];
            const bool bright = (y < 4) == (x % 8 < 4);
            red[y * columns + x] = bright ? b.red_bright : b.red_dark;
            ir[y * columns + x] = bright ? b.ir_at_bright : b.ir_at_dark;
        }
    const double a = 16383.75 * 16383.75 * 1572800.0 * 1572800.0;
    const double b = 20479.6875 * 20479.6875 * 3145664.0 * 3145664.0;
    const double c = (0.125 * a - 0.1 * b) / (a + b);  // about −0.06897

    // Every pixel is clear film; 32 of each (infrared, its log, red log) per block.
    const struct {
        double ir, li, lr;
    } halves[] = {{32767, 61439.0625, 65535}, {16383, 57343.125, 32767.5},  // A
                  {32767, 61439.0625, 65535}, {65535, 65535, 24575.625},  // B
                  {32767, 61439.0625, 65535}, {16383, 57343.125, 49151.25}};  // C
    double sw = 0, si = 0, sr = 0;
    for (const auto& h : halves) {
        sw += 32 * h.ir * h.ir;
        si += 32 * h.ir * h.ir * h.li;
        sr += 32 * h.ir * h.ir * h.lr;
    }
    const double ir_ref = (si / sw - sr / sw * c) / (1 - c);  // about 61976.40

    const auto cal = calibrate_infrared_crosstalk(red, ir, rows, columns);
    ASSERT_TRUE(cal.has_value());
    EXPECT_NEAR(cal->c, c, 1e-5);
    EXPECT_NEAR(cal->ir_ref, ir_ref, 0.1);
}

// A frame of 2000 × 5000 pixels, so the calibration runs on a copy reduced
// by 2: textured clear film whose infrared carries some of the red detail,
// with a dark speck every few thousand pixels.
struct LargeFrame {
    static constexpr std::size_t rows = 2000, columns = 5000;
    Planes planes;
    LargeFrame() {
        const std::size_t n = rows * columns;
        std::vector<uint16_t> red(n), green(n), blue(n), ir(n);
        for (std::size_t y = 0; y < rows; ++y)
            for (std::size_t x = 0; x < columns; ++x) {
                const std::size_t p = y * columns + x;
                const uint32_t r =
                    static_cast<uint32_t>(20000 + (x * 37 + y * 91) % 20011 + (p * 2654435761u >> 22) % 600);
                red[p] = static_cast<uint16_t>(r);
                green[p] = static_cast<uint16_t>(15000 + (x * 53 + y * 17) % 19997);
                blue[p] = static_cast<uint16_t>(10000 + (x * 11 + y * 71) % 15013);
                ir[p] = static_cast<uint16_t>(37000 + r / 10 + (p * 40503u >> 7) % 300);
            }
        for (std::size_t p = 3 * columns; p + columns + 1 < n; p += 4099)
            for (std::size_t q : {p, p + 1, p + columns, p + columns + 1})
                for (auto* plane : {&red, &green, &blue, &ir})
                    (*plane)[q] = static_cast<uint16_t>((*plane)[q] * 3 / 10);
        planes.color = {std::move(red), std::move(green), std::move(blue)};
        planes.infrared = std::move(ir);
    }
};

TEST(CleanFrame, SameResultWithOneThreadAndWithAllCores) {
    const testing::SyntheticFrame frame = testing::make_synthetic_frame(700, 1100, 0.005, 3);
    auto run = [&](std::size_t& count) {
        Planes planes;
        for (const auto& c : frame.color) planes.color.push_back(c);
        planes.infrared = frame.infrared;
        const auto r = clean_frame(planes, layout_of({1, 2, 3, 9}, 700, 1100), ScannerModel::LS5000);
        EXPECT_TRUE(r.ok());
        count = r.ok() ? r.value() : 0;
        return planes.color;
    };
    std::size_t all_count = 0, one_count = 0;
    const auto all = run(all_count);
    std::vector<Plane> one;
    {
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = run(one_count);
    }
    EXPECT_GT(all_count, frame.dusty / 2);
    EXPECT_EQ(one_count, all_count);
    EXPECT_TRUE(one == all);
    const auto a = calibrate_infrared_crosstalk(frame.color[0], frame.infrared, 700, 1100);
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    const auto b = calibrate_infrared_crosstalk(frame.color[0], frame.infrared, 700, 1100);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->c, b->c);
    EXPECT_EQ(a->ir_ref, b->ir_ref);
}

TEST(CleanFrame, SameResultWithOneThreadAndWithAllCoresOnAReducedCalibration) {
    const LargeFrame frame;
    auto run = [&](std::size_t& count, std::string& cal) {
        Planes planes = frame.planes;
        log::Capture capture;
        const auto r =
            clean_frame(planes, layout_of({1, 2, 3, 9}, LargeFrame::rows, LargeFrame::columns), ScannerModel::LS4000);
        EXPECT_TRUE(r.ok());
        count = r.ok() ? r.value() : 0;
        const auto events = capture.with_message("infrared calibration");
        EXPECT_EQ(events.size(), 1u);
        if (!events.empty()) {
            EXPECT_EQ(events[0].field("step"), "2");
            cal = events[0].field("cal");
        }
        return planes.color;
    };
    std::size_t all_count = 0, one_count = 0;
    std::string all_cal, one_cal;
    const auto all = run(all_count, all_cal);
    std::vector<Plane> one;
    {
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = run(one_count, one_cal);
    }
    EXPECT_GT(all_count, 2000u);
    EXPECT_EQ(one_count, all_count);
    EXPECT_EQ(one_cal, all_cal);
    EXPECT_EQ(all_cal.find("c: 0.0,"), std::string::npos) << all_cal;  // the crosstalk was measured
    EXPECT_TRUE(one == all);
}

// Planes of textured film whose upper half is clear (infrared about 46000)
// and whose lower half darkens the infrared to about 38000, well below clear
// film but far from opaque: cleaning lists the whole lower half.
Planes half_darkened_planes(std::size_t rows, std::size_t columns) {
    const std::size_t n = rows * columns;
    std::vector<uint16_t> red(n), green(n), blue(n), ir(n);
    for (std::size_t p = 0; p < n; ++p) {
        red[p] = static_cast<uint16_t>(20000 + (p * 7) % 3001);
        green[p] = static_cast<uint16_t>(25000 + (p * 13) % 2003);
        blue[p] = static_cast<uint16_t>(15000 + (p * 5) % 4001);
        ir[p] = static_cast<uint16_t>((p / columns < rows / 2 ? 46000 : 38000) + (p * 11) % 401);
    }
    Planes planes;
    planes.color = {std::move(red), std::move(green), std::move(blue)};
    planes.infrared = std::move(ir);
    return planes;
}

Planes planes_of(const testing::SyntheticFrame& frame) {
    Planes planes;
    for (const auto& c : frame.color) planes.color.push_back(c);
    planes.infrared = frame.infrared;
    return planes;
}

// Every buffer of a kept workspace filled with one byte: NaN floats and
// masks of all ones (0xFF), zeros, the smallest floats and masks of ones
// (0x01), huge floats (0x7F).
void fill_workspace(dust::Workspace& workspace, uint8_t byte) {
    for (const std::span<std::byte> bytes :
         {std::as_writable_bytes(workspace.first_floats()), std::as_writable_bytes(workspace.second_floats()),
          std::as_writable_bytes(workspace.masks())})
        if (!bytes.empty()) std::memset(bytes.data(), byte, bytes.size());
}

// One workspace lent to cleaning after cleaning and kept between them gives each
// frame exactly what a fresh cleaning gives it, with one thread and with
// all cores: whatever the buffers held from the frame before never reaches
// the next. Frames of the same size as the last find the buffers kept (and
// here filled with leftovers of every kind); a smaller and then a larger
// frame get buffers of their own size; film that lists half the frame frees
// the masks, which the next frame makes again; the reduced calibration puts
// its copies into the masks.
TEST(CleanFrame, AKeptWorkspaceGivesEveryFrameTheResultOfAFreshCleaning) {
    struct Step {
        const char* what;
        Planes planes;
        std::size_t rows, columns;
        bool masks_freed = false;  // the cleaning listed too many pixels to keep the masks
        bool all_cores_only = false;  // a large frame, whose one-thread result an earlier test checks
    };
    std::vector<Step> steps;
    steps.push_back({"dusty", planes_of(testing::make_synthetic_frame(240, 320, 0.005, 21)), 240, 320});
    steps.push_back({"dusty, same size", planes_of(testing::make_synthetic_frame(240, 320, 0.01, 22)), 240, 320});
    steps.push_back({"dust-free, same size", planes_of(testing::make_synthetic_frame(240, 320, 0.0, 23)), 240, 320});
    steps.push_back({"smaller", planes_of(testing::make_synthetic_frame(150, 200, 0.005, 24)), 150, 200});
    steps.push_back({"larger", planes_of(testing::make_synthetic_frame(260, 330, 0.005, 25)), 260, 330});
    steps.push_back({"half darkened, same size", half_darkened_planes(260, 330), 260, 330, true});
    steps.push_back(
        {"dusty after the masks were freed", planes_of(testing::make_synthetic_frame(260, 330, 0.005, 26)), 260, 330});
    const LargeFrame large;
    steps.push_back({"reduced calibration", large.planes, LargeFrame::rows, LargeFrame::columns, false, true});
    steps.push_back(
        {"reduced calibration, same size", large.planes, LargeFrame::rows, LargeFrame::columns, false, true});

    // What a fresh cleaning of each frame gives.
    std::vector<Planes> fresh;
    std::vector<std::size_t> fresh_counts;
    for (const Step& step : steps) {
        Planes planes = step.planes;
        const auto r = clean_frame(planes, layout_of({1, 2, 3, 9}, step.rows, step.columns), ScannerModel::LS5000);
        ASSERT_TRUE(r.ok()) << step.what;
        fresh_counts.push_back(r.value());
        fresh.push_back(std::move(planes));
    }
    EXPECT_GT(fresh_counts[5], 260u * 330u / 4);  // the half-darkened film really lists that much
    EXPECT_EQ(fresh_counts[2], 0u);

    for (const bool single : {false, true}) {
        std::optional<tbb::global_control> one;
        if (single) one.emplace(tbb::global_control::max_allowed_parallelism, 1);
        dust::Workspace workspace;
        const uint8_t leftovers[] = {0xFF, 0x00, 0x01, 0x7F};
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            if (single && step.all_cores_only) continue;
            SCOPED_TRACE(std::string(step.what) + (single ? ", one thread" : ", all cores"));
            const std::size_t n = step.rows * step.columns;
            if (workspace.pixels() == n) fill_workspace(workspace, leftovers[i % 4]);
            Planes planes = step.planes;
            const auto r =
                clean_frame(planes, layout_of({1, 2, 3, 9}, step.rows, step.columns), ScannerModel::LS5000, workspace);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.value(), fresh_counts[i]);
            EXPECT_TRUE(planes.color == fresh[i].color);
            // The workspace is this frame's now, masks and all unless they were freed.
            EXPECT_EQ(workspace.pixels(), n);
            EXPECT_EQ(workspace.first_floats().size(), n);
            EXPECT_EQ(workspace.masks().size(), step.masks_freed ? 0u : 3 * n);
        }
    }
}

}  // namespace
}  // namespace kestro
