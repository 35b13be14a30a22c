// Metering: the printed settings, the arithmetic of one host metering step
// (levels, factors, the next exposures), and auto_expose against whole
// emulated units: the choice of mechanism, the unit's own AE pass, host
// passes converging on the film's response or stuck at full scale, the
// reports, and cancellation.
#include "session/autoexpose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpp/session/film_truth.h"
#include "cpp/session/linked_unit.h"
#include "emulator/image_stream.h"
#include "session/session.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using emulator::Model;
using Levels = std::vector<std::optional<uint16_t>>;
using Factors = std::vector<std::optional<double>>;

constexpr uint8_t kRed = 1, kGreen = 2, kBlue = 3, kInfrared = 9;

Window window(uint8_t id, uint32_t exposure) {
    Window w;
    w.id = id;
    w.exposure = exposure;
    return w;
}

Channel channel(uint8_t id) { return Channel::from_code(id); }

// ---- printed forms ------------------------------------------------------------

TEST(MeteringPrinted, SettingsAndMechanisms) {
    EXPECT_EQ(debug_string(host_metering(true)),
              "Metering { target: 0.97, percentile: 0.999, lock_white_balance: true, max_passes: 3 }");
    EXPECT_EQ(debug_string(MeteringMechanism::host(host_metering(false))),
              "Host(Metering { target: 0.97, percentile: 0.999, lock_white_balance: false, max_passes: 3 })");
    EXPECT_EQ(debug_string(MeteringMechanism::unit(ScanKind::AE_WB)), "Unit(ScanKind(AE_WB))");
    EXPECT_EQ(debug_string(MeteringMechanism::unit(ScanKind::AE)), "Unit(ScanKind(AE))");
    // The settings' bits are the single-precision values the unit is metered with.
    const Metering m = host_metering(false);
    EXPECT_EQ(std::bit_cast<uint32_t>(m.target), 0x3F7851ECu);
    EXPECT_EQ(std::bit_cast<uint32_t>(m.percentile), 0x3F7FBE77u);
    Metering whole = m;
    whole.target = 1.0f;
    whole.max_passes = 12;
    EXPECT_EQ(debug_string(whole),
              "Metering { target: 1.0, percentile: 0.999, lock_white_balance: false, max_passes: 12 }");
}

// ---- the codes of a pass --------------------------------------------------------

TEST(MeteringCodes, FullScaleAndTarget) {
    const struct {
        uint32_t bits;
        uint16_t full;
        uint16_t target;  // of 0.97
    } cases[] = {
        // clang-format off
        {16, 65535, 63568}, {12, 4095, 3972}, {14, 16383, 15891}, {8, 255, 247},
        {1, 1, 0},          {15, 32767, 31783}, {0, 65535, 63568}, {32, 65535, 63568},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(full_scale_code(c.bits), c.full);
        EXPECT_EQ(target_code(0.97f, full_scale_code(c.bits)), c.target);
    }
    // The target fraction is kept inside 0..1; a NaN one aims at 0.
    EXPECT_EQ(target_code(1.5f, 4095), 4095);
    EXPECT_EQ(target_code(-0.25f, 4095), 0);
    EXPECT_EQ(target_code(std::numeric_limits<float>::quiet_NaN(), 4095), 0);
}

TEST(MeteringPercentile, RanksOfASampleList) {
    const std::vector<uint16_t> one = {7};
    const std::vector<uint16_t> four = {4, 1, 3, 2};  // order does not matter
    const std::vector<uint16_t> repeated = {5, 9, 5, 5};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const std::vector<uint16_t>* samples;
        float p;
        uint16_t want;
    } cases[] = {
        // clang-format off
        {&one, 0.0f, 7},      {&one, 0.5f, 7},      {&one, 1.0f, 7},
        {&four, 0.0f, 1},     {&four, 0.5f, 2},  // rank 1
        {&four, 0.999f, 3},  // rank 2.997 truncated to 2
        {&four, 1.0f, 4},     {&four, 7.0f, 4},     {&four, -1.0f, 1},   {&four, nan, 1},
        {&repeated, 0.999f, 5}, {&repeated, 1.0f, 9},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " of " << c.samples->size() << " samples");
        EXPECT_EQ(percentile_u16(*c.samples, c.p), std::optional<uint16_t>(c.want));
    }
    EXPECT_EQ(percentile_u16({}, 0.5f), std::nullopt);
    // Samples across the whole 16-bit range: 0 and 65535 are bins of their own.
    const std::vector<uint16_t> ends = {65535, 0, 65535};
    EXPECT_EQ(percentile_u16(ends, 0.0f), std::optional<uint16_t>(0));
    EXPECT_EQ(percentile_u16(ends, 0.5f), std::optional<uint16_t>(65535));
}

TEST(MeteringFactors, PerLevel) {
    // 12 bits: M 4095, T 3972.
    const Levels levels = {std::nullopt, uint16_t{4095}, uint16_t{5000}, uint16_t{0}, uint16_t{1986}, uint16_t{4000}};
    const Factors f = exposure_factors(levels, 3972, 4095);
    ASSERT_EQ(f.size(), levels.size());
    EXPECT_EQ(f[0], std::nullopt);
    EXPECT_EQ(f[1], std::optional<double>(0.5));  // at full scale: halved
    EXPECT_EQ(f[2], std::optional<double>(0.5));  // past it too
    EXPECT_EQ(f[3], std::nullopt);                // a black channel says nothing
    EXPECT_EQ(f[4], std::optional<double>(2.0));
    EXPECT_EQ(f[5], std::optional<double>(3972.0 / 4000.0));
}

// ---- the next exposure ------------------------------------------------------------

TEST(MeteringNextExposure, FactorRoundingAndRange) {
    const ExposureRange wide{0, 1'000'000};
    const struct {
        const char* what;
        Window w;
        std::optional<double> factor;
        std::optional<double> common;
        ExposureRange range;
        uint32_t want;
    } cases[] = {
        // clang-format off
        {"own factor", window(kRed, 1000), 1.25, std::nullopt, wide, 1250},
        {"a half rounds away from zero", window(kRed, 5), 0.5, std::nullopt, wide, 3},
        {"clamped to the largest", window(kRed, 1000), 3.0, std::nullopt, {0, 2500}, 2500},
        {"clamped to the smallest", window(kRed, 1000), 0.5, std::nullopt, {800, 2500}, 800},
        {"no range: scaled exposures go to 0", window(kRed, 1000), 2.0, std::nullopt, {0, 0}, 0},
        {"no range, no factor: kept", window(kRed, 1000), std::nullopt, std::nullopt, {0, 0}, 1000},
        {"the common factor wins", window(kGreen, 1000), 2.0, 0.9, wide, 900},
        {"the common factor scales a channel without its own", window(kBlue, 1000), std::nullopt, 0.9, wide, 900},
        {"infrared never takes it", window(kInfrared, 1000), 2.0, 0.9, wide, 2000},
        {"nor does infrared without a factor", window(kInfrared, 1000), std::nullopt, 0.9, wide, 1000},
        {"an infinite common factor is none", window(kRed, 1000), 1.5,
         std::numeric_limits<double>::infinity(), wide, 1500},
        {"a NaN factor gives 0", window(kRed, 1000), std::numeric_limits<double>::quiet_NaN(), std::nullopt, wide, 0},
        {"the u32 range is the limit", window(kRed, 4'000'000'000u), 2.0, std::nullopt,
         {0, 4'294'967'295u}, 4'294'967'295u},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(next_exposure(c.w, c.factor, c.common, c.range), c.want);
    }
}

TEST(MeteringNextExposure, ListsPairInOrderUpToTheShorter) {
    const std::vector<Window> ws = {window(kRed, 1000), window(kGreen, 1000), window(kBlue, 1000),
                                    window(kInfrared, 1000)};
    // Locked white balance with colour factors 1.2, 0.9, 1.5 and infrared 2.0.
    const Factors f = {1.2, 0.9, 1.5, 2.0};
    EXPECT_EQ(collect_next_exposures(ws, f, 0.9, {0, 10'000}), (std::vector<uint32_t>{900, 900, 900, 2000}));
    EXPECT_EQ(collect_next_exposures(ws, f, std::nullopt, {0, 10'000}), (std::vector<uint32_t>{1200, 900, 1500, 2000}));
    EXPECT_EQ(collect_next_exposures(std::span(ws).first(2), f, std::nullopt, {0, 10'000}),
              (std::vector<uint32_t>{1200, 900}));
    EXPECT_EQ(collect_next_exposures(ws, std::span(f).first(1), std::nullopt, {0, 10'000}),
              (std::vector<uint32_t>{1200}));
}

// ---- one metering step ------------------------------------------------------------

// The planes of a pass of 12-bit samples: each plane six samples of one level.
struct FlatPass {
    std::vector<std::vector<uint16_t>> color;
    std::vector<uint16_t> infrared;

    PlaneView view() const {
        PlaneView v;
        for (const auto& p : color) v.color.emplace_back(p);
        v.infrared = infrared;
        v.pixels = 2;
        v.lines = v.columns = 3;
        v.bits = 12;
        return v;
    }
};

std::vector<uint16_t> flat(uint16_t level) { return std::vector<uint16_t>(6, level); }

UnitCapabilities exposure_range(uint32_t min, uint32_t max) {
    UnitCapabilities caps;
    caps.reading.exposure_min = min;
    caps.reading.exposure_max = max;
    return caps;
}

TEST(MeteringStep, LevelsComeFromTheirOwnPlanes) {
    // The infrared window first, as a frame's windows are: it takes the
    // infrared plane, the colour windows the colour planes in order.
    FlatPass pass{{flat(3310), flat(4000), flat(2648)}, flat(1986)};
    const std::vector<Window> ws = {window(kInfrared, 500), window(kRed, 1000), window(kGreen, 2000),
                                    window(kBlue, 3000)};
    EXPECT_EQ(channel_levels(ws, pass.view(), 0.999f),
              (Levels{uint16_t{1986}, uint16_t{3310}, uint16_t{4000}, uint16_t{2648}}));
    // T 3972: factors infrared 2.0, red 1.2, green 0.993, blue 1.5.
    const UnitCapabilities caps = exposure_range(0, 1'000'000);
    auto free = meter_pass(host_metering(false), caps, pass.view(), ws);
    ASSERT_TRUE(free.ok()) << display_string(free.error());
    EXPECT_EQ(*free, (std::vector<uint32_t>{1000, 1200, 1986, 4500}));
    // Locked: green, nearest to full scale, sets the factor of every colour.
    auto locked = meter_pass(host_metering(true), caps, pass.view(), ws);
    ASSERT_TRUE(locked.ok()) << display_string(locked.error());
    EXPECT_EQ(*locked, (std::vector<uint32_t>{1000, 993, 1986, 2979}));
}

TEST(MeteringStep, BlackFullScaleAndEmptyChannels) {
    const std::vector<Window> ws = {window(kRed, 1000), window(kGreen, 1000), window(kBlue, 1000)};
    // Green black, blue at full scale.
    FlatPass pass{{flat(1986), flat(0), flat(4095)}, {}};
    const UnitCapabilities caps = exposure_range(0, 1'000'000);
    // Without the lock green keeps its exposure; blue halves.
    EXPECT_EQ(*meter_pass(host_metering(false), caps, pass.view(), ws), (std::vector<uint32_t>{2000, 1000, 500}));
    // Locked, the common factor (blue's 0.5) scales green too.
    EXPECT_EQ(*meter_pass(host_metering(true), caps, pass.view(), ws), (std::vector<uint32_t>{500, 500, 500}));
    // Locked with no colour factor at all: every colour keeps its exposure.
    FlatPass black{{flat(0), flat(0), flat(0)}, {}};
    EXPECT_EQ(*meter_pass(host_metering(true), caps, black.view(), ws), (std::vector<uint32_t>{1000, 1000, 1000}));
    // No exposure range on the unit: what a factor scales goes to 0.
    EXPECT_EQ(*meter_pass(host_metering(false), exposure_range(0, 0), pass.view(), ws),
              (std::vector<uint32_t>{0, 1000, 0}));
}

TEST(MeteringStep, ThePassMustCarryAPlanePerWindow) {
    const std::vector<Window> ws = {window(kInfrared, 500), window(kRed, 1000), window(kGreen, 1000),
                                    window(kBlue, 1000)};
    FlatPass no_infrared{{flat(1), flat(2), flat(3)}, {}};
    auto r = meter_pass(host_metering(false), exposure_range(0, 10), no_infrared.view(), ws);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(r.error().op(), "metering");
    EXPECT_EQ(r.error().reason(), "the pass carried 3 channels and there are 4 windows");
}

// ---- against emulated units ---------------------------------------------------------

// A session on an emulated unit (the LS-5000 by default: 16-bit samples, USB,
// film addresses in optical steps), set up before it is opened; the commands
// of the open are cleared.
class MeteredUnit {
public:
    explicit MeteredUnit(Model model = Model::LS5000, const std::function<void(emulator::Unit&)>& before = {})
        : linked_(model) {
        if (before) before(linked_.unit());
        auto opened = Session::open(linked_.open());
        if (!opened) {
            ADD_FAILURE() << "open: " << display_string(opened.error());
            return;
        }
        session_.emplace(std::move(opened).value());
        linked_.unit().clear_received();
    }

    bool ok() const { return session_.has_value(); }
    emulator::Unit& unit() const { return linked_.unit(); }
    Session& session() { return *session_; }

    Result<Exposures, ScannerError> meter(bool lock_white_balance, bool infrared = false,
                                          const ProgressCallback& progress = {}) {
        ScanRecipe recipe;
        recipe.dpi = 4000;  // the caller's resolution: not what metering uses
        recipe.samples = 4;
        recipe.infrared = infrared;
        return auto_expose(*session_, frame(), recipe, lock_white_balance, progress);
    }

    // The first frame on the unit's film, as the film itself says.
    Rect frame() const {
        if (unit().film().frames().empty()) ADD_FAILURE() << "no frame on the film";
        return first_frame(unit());
    }

private:
    LinkedUnit linked_;
    std::optional<Session> session_;
};

std::vector<uint8_t> opcodes(const emulator::Unit& unit) {
    std::vector<uint8_t> out;
    for (const auto& c : unit.received()) out.push_back(c.cdb.at(0));
    return out;
}

// The samples a perfect pass over `windows` gives at their exposures, per
// plane (colour windows in order, then infrared), as the unit's film and
// response make them.
std::map<uint8_t, std::vector<uint32_t>> truth(const emulator::Unit& unit,
                                               const std::vector<emulator::UnitWindow>& windows) {
    std::map<uint8_t, std::vector<uint32_t>> out;
    auto g = emulator::ground_truth(unit, windows);
    EXPECT_TRUE(g.has_value());
    if (!g) return out;
    for (std::size_t i = 0; i < g->channels.size(); ++i) out[g->channels[i]] = g->planes[i];
    return out;
}

// The sample at rank floor((n - 1) x p), p in single precision, by sorting.
uint32_t ranked(std::vector<uint32_t> samples, float p) {
    const auto rank = static_cast<std::size_t>(static_cast<float>(samples.size() - 1) * p);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
    return samples[rank];
}

TEST(AutoExposeMechanism, ChosenFromTheUnitsOffers) {
    const struct {
        const char* what;
        uint8_t kinds;
        bool lock;
        const char* printed;
    } cases[] = {
        {"AE and AE_WB, locked", 0x6B, true, "Unit(ScanKind(AE_WB))"},
        {"AE and AE_WB, free", 0x6B, false, "Unit(ScanKind(AE))"},
        {"AE alone, locked: the host meters", 0x2B, true,
         "Host(Metering { target: 0.97, percentile: 0.999, lock_white_balance: true, max_passes: 3 })"},
        {"AE_WB alone, free: the host meters", 0x4B, false,
         "Host(Metering { target: 0.97, percentile: 0.999, lock_white_balance: false, max_passes: 3 })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeteredUnit m(Model::LS5000, [&](emulator::Unit& u) { u.set_scan_kinds(c.kinds); });
        ASSERT_TRUE(m.ok());
        log::Capture capture(log::Level::Debug);
        auto r = m.meter(c.lock);
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        const auto metering = capture.with_message("metering");
        ASSERT_EQ(metering.size(), 1u);
        EXPECT_EQ(metering[0].target, "kestro::session::autoexpose");
        EXPECT_EQ(metering[0].field("mechanism"), c.printed);
        // Only host metering reads image data.
        const auto ops = opcodes(m.unit());
        const bool host = std::string(c.printed).rfind("Host", 0) == 0;
        EXPECT_EQ(std::count(ops.begin(), ops.end(), 0xC0) == 1, !host) << "one ABORT ends the unit's AE pass";
    }
}

TEST(AutoExposeMechanism, AUnitWithoutExposureControlIsRefusedBeforeAnythingIsSent) {
    MeteredUnit m(Model::LS5000, [](emulator::Unit& u) { u.set_analog_controls(0x01); });  // GAMMA alone
    ASSERT_TRUE(m.ok());
    log::Capture capture(log::Level::Trace);
    auto r = m.meter(false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(r.error().op(), "exposure");
    EXPECT_EQ(r.error().reason(),
              "this unit runs no AE pass and offers no exposure control, only AnalogControl(GAMMA)");
    EXPECT_TRUE(m.unit().received().empty());
    EXPECT_EQ(capture.count("metering"), 0u);
    // EXPOSURE_VALUE alone is exposure control enough.
    MeteredUnit value(Model::LS5000, [](emulator::Unit& u) { u.set_analog_controls(0x40); });
    ASSERT_TRUE(value.ok());
    EXPECT_TRUE(value.meter(false).ok());
}

TEST(AutoExposeUnit, ReadsBackTheExposuresTheUnitsAePassSet) {
    for (const bool lock : {false, true}) {
        SCOPED_TRACE(lock ? "AE_WB" : "AE");
        MeteredUnit m(Model::LS5000, [](emulator::Unit& u) { u.set_scan_kinds(0x6B); });
        ASSERT_TRUE(m.ok());
        auto r = m.meter(lock, /*infrared=*/true);
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        const auto held = m.unit().windows();

        // The windows went out with the AE kind, at the unit's lowest
        // resolution; SCAN, ABORT, then GET WINDOW, and no image READ.
        const uint8_t kind = lock ? 0x40 : 0x20;
        std::vector<uint8_t> sent_kinds;
        bool image_read = false;
        for (const auto& c : m.unit().received()) {
            if (c.cdb[0] == 0x24) {
                sent_kinds.push_back(c.data_out.at(8 + 42));
                EXPECT_EQ((c.data_out.at(8 + 2) << 8) | c.data_out.at(8 + 3), 100);
            }
            image_read = image_read || (c.cdb[0] == 0x28 && c.cdb[2] == 0x00);
        }
        EXPECT_EQ(sent_kinds, (std::vector<uint8_t>(4, kind)));
        EXPECT_FALSE(image_read);
        const auto ops = opcodes(m.unit());
        const auto scan = std::find(ops.begin(), ops.end(), 0x1B);
        const auto abort = std::find(ops.begin(), ops.end(), 0xC0);
        const auto get = std::find(ops.begin(), ops.end(), 0x25);
        EXPECT_TRUE(scan < abort && abort < get && get != ops.end());
        EXPECT_FALSE(m.unit().scanning());

        // One entry per channel, each the unit's own.
        ASSERT_EQ(r->size(), 4u);
        for (const auto& w : held) {
            ASSERT_TRUE(r->contains(channel(w.id))) << int{w.id};
            EXPECT_EQ(r->at(channel(w.id)), w.exposure) << int{w.id};
            EXPECT_GT(w.exposure, 1000u);
        }
        // The unit brought the brightest point of each window (of every
        // colour with the balance locked) to 15/16 of full scale; the
        // sensor's noise spreads the samples there by about 320 codes, so
        // the brightest sample read lies within five times that.
        const auto samples = truth(m.unit(), held);
        uint32_t brightest_colour = 0;
        for (const auto& [id, plane] : samples) {
            const uint32_t brightest = *std::max_element(plane.begin(), plane.end());
            if (id != kInfrared) brightest_colour = std::max(brightest_colour, brightest);
            if (!lock || id == kInfrared) {
                EXPECT_NEAR(brightest, 61440, 1600) << int{id};
            }
        }
        EXPECT_NEAR(brightest_colour, 61440, 1600);
        if (lock) {
            EXPECT_EQ(r->at(channel(kRed)), r->at(channel(kGreen)));
            EXPECT_EQ(r->at(channel(kRed)), r->at(channel(kBlue)));
        } else {
            EXPECT_NE(r->at(channel(kRed)), r->at(channel(kBlue)));
        }
    }
}

TEST(AutoExposeHost, ConvergesOnTheFilmsResponseInOnePass) {
    MeteredUnit m;
    ASSERT_TRUE(m.ok());
    log::Capture capture(log::Level::Debug);
    auto r = m.meter(false);
    ASSERT_TRUE(r.ok()) << display_string(r.error());

    // The unit holds the metering windows at the exposures the pass ran at:
    // the start-up exposures, at 285 dpi.
    const auto held = m.unit().windows();
    ASSERT_EQ(held.size(), 3u);
    const std::map<uint8_t, uint32_t> startup = {{kRed, 12000}, {kGreen, 10000}, {kBlue, 15000}};
    for (const auto& w : held) {
        EXPECT_EQ(w.exposure, startup.at(w.id));
        EXPECT_EQ(w.x_dpi, 285);
        EXPECT_EQ(w.y_dpi, 285);
    }

    // 16 bits: T = 63568. Each channel's exposure scales by T over the
    // 0.999 sample of the pass, which the film's response gives.
    const auto ran = truth(m.unit(), held);
    ASSERT_EQ(r->size(), 3u);
    for (const auto& [id, plane] : ran) {
        SCOPED_TRACE(int{id});
        const uint32_t level = ranked(plane, 0.999f);
        ASSERT_LT(level, 65535u) << "the start-up exposures should not reach full scale";
        const auto want = static_cast<uint32_t>(std::round(63568.0 / level * startup.at(id)));
        EXPECT_EQ(r->at(channel(id)), want);
    }
    // At the answered exposures the 0.999 sample sits at the target, within
    // what the sensor's noise (about 320 codes there) moves it by between
    // the two exposures.
    auto answered = held;
    for (auto& w : answered) w.exposure = r->at(channel(w.id));
    for (const auto& [id, plane] : truth(m.unit(), answered))
        EXPECT_NEAR(ranked(plane, 0.999f), 63568, 1600) << int{id};

    // Measured at once: one pass.
    const auto passes = capture.with_message("metering pass");
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].field("pass"), "1");
    EXPECT_EQ(passes[0].field("measured"), "true");
    EXPECT_EQ(capture.count("metering never came off full scale"), 0u);
    // The levels report, without trace: no Setup read, its fields empty.
    const auto levels = capture.with_message("metering levels");
    ASSERT_EQ(levels.size(), 3u);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(levels[i].field("channel"), std::to_string(i));
        EXPECT_EQ(levels[i].field("id"), std::to_string(held[i].id));
        EXPECT_EQ(levels[i].field("ours"), std::to_string(ranked(ran.at(held[i].id), 0.999f)));
        EXPECT_TRUE(levels[i].has_field("base_level"));
        EXPECT_EQ(levels[i].field("base_level"), "");
        EXPECT_EQ(levels[i].field("unit_max"), "");
    }
    const auto ops = opcodes(m.unit());
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x1B), 1);
    EXPECT_FALSE(m.unit().scanning());
}

TEST(AutoExposeHost, LockedBalanceScalesEveryColourAlike) {
    MeteredUnit m;
    ASSERT_TRUE(m.ok());
    auto r = m.meter(true);
    ASSERT_TRUE(r.ok()) << display_string(r.error());
    const auto held = m.unit().windows();
    const auto ran = truth(m.unit(), held);
    double smallest = std::numeric_limits<double>::infinity();
    for (const auto& [id, plane] : ran) smallest = std::min(smallest, 63568.0 / ranked(plane, 0.999f));
    for (const auto& w : held) {
        EXPECT_EQ(r->at(channel(w.id)), static_cast<uint32_t>(std::round(smallest * w.exposure))) << int{w.id};
    }
}

TEST(AutoExposeHost, StuckAtFullScaleEndsAfterThreePasses) {
    MeteredUnit m(Model::LS5000, [](emulator::Unit& u) {
        u.set_startup_exposure(kRed, 4'000'000);
        u.set_startup_exposure(kGreen, 3'200'000);
        u.set_startup_exposure(kBlue, 2'400'000);
    });
    ASSERT_TRUE(m.ok());
    log::Capture capture(log::Level::Debug);
    std::vector<uint64_t> pass_numbers;
    auto r = m.meter(false, false, [&](std::string_view stage, uint64_t pass, uint64_t, uint64_t) {
        EXPECT_EQ(stage, "meter");
        if (pass_numbers.empty() || pass_numbers.back() != pass) pass_numbers.push_back(pass);
        return false;
    });
    ASSERT_TRUE(r.ok()) << display_string(r.error());
    // The start-up exposures halved three times.
    EXPECT_EQ(*r, (Exposures{{channel(kRed), 500'000}, {channel(kGreen), 400'000}, {channel(kBlue), 300'000}}));
    EXPECT_EQ(pass_numbers, (std::vector<uint64_t>{1, 2, 3}));
    const auto passes = capture.with_message("metering pass");
    ASSERT_EQ(passes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(passes[i].field("pass"), std::to_string(i + 1));
        EXPECT_EQ(passes[i].field("measured"), "false");
    }
    const auto stuck = capture.with_message("metering never came off full scale");
    ASSERT_EQ(stuck.size(), 1u);
    EXPECT_EQ(stuck[0].field("passes"), "3");
    // The third pass ran at a quarter of the start-up exposures.
    for (const auto& w : m.unit().windows()) EXPECT_EQ(w.exposure, 2 * r->at(channel(w.id))) << int{w.id};
    const auto ops = opcodes(m.unit());
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x1B), 3);
}

TEST(AutoExposeHost, OneEntryPerChannelWithInfrared) {
    MeteredUnit m;
    ASSERT_TRUE(m.ok());
    log::Capture capture(log::Level::Trace);
    auto r = m.meter(false, /*infrared=*/true);
    ASSERT_TRUE(r.ok()) << display_string(r.error());
    std::vector<Channel> keys;
    for (const auto& [c, e] : *r) keys.push_back(c);
    EXPECT_EQ(keys, (std::vector<Channel>{channel(kRed), channel(kGreen), channel(kBlue), channel(kInfrared)}));
    // Traced, the report carries the unit's Setup page of each window.
    const auto levels = capture.with_message("metering levels");
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels[0].field("id"), "9");
    for (const auto& e : levels) {
        EXPECT_EQ(e.field("base_level"), "256");
        EXPECT_EQ(e.field("unit_min"), "0");
        EXPECT_EQ(e.field("unit_max"), "4095");
    }
}

TEST(AutoExposeHost, CancelledFromTheProgressReport) {
    MeteredUnit m;
    ASSERT_TRUE(m.ok());
    log::Capture capture(log::Level::Debug);
    std::size_t reports = 0;
    auto r = m.meter(false, false, [&](std::string_view, uint64_t, uint64_t, uint64_t) { return ++reports == 1; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Cancelled);
    EXPECT_EQ(reports, 1u);
    EXPECT_FALSE(m.unit().scanning());
    EXPECT_EQ(capture.count("metering pass"), 0u);
    // The session goes on: the next metering runs.
    EXPECT_TRUE(m.meter(false).ok());
}

}  // namespace
}  // namespace kestro::testing
