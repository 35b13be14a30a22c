// Every model over the link it has (the real USB and pass-through transports
// in front of an emulated unit): a session opens, moves film and lens, and
// leaves the unit as the model's reservation rules say.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "cpp/session/linked_unit.h"

namespace kestro::testing {
namespace {

using emulator::Model;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kReserve = 0x16, kRelease = 0x17, kModeSelect = 0x15, kSetWindow = 0x24, kSetOperation = 0xE0,
                  kExecute = 0xC1, kGetParameter = 0xE1;

// What each model's pages say (page 0xC1's X axis, origins and focus range,
// page 0xE1's operations), and whether it offers RESERVE UNIT.
struct ModelRow {
    Model model;
    uint16_t divisor;      // the X axis's largest resolution
    bool reserves;         // the LS-40 has no RESERVE UNIT
    bool loads;            // strip-fed: has Load
    uint16_t focus_max;    // focus range 0 to this
    uint32_t x, y;         // an autofocus point inside the axes
};

constexpr ModelRow kModels[] = {
    // clang-format off
    {Model::LS40, 2900, false, true, 700, 60, 13000},
    {Model::LS50, 4000, true, true, 1000, 40, 35904},
    {Model::LS5000, 4000, true, true, 1000, 0, 2000},
    {Model::LS4000, 4000, true, true, 1000, 80, 0},
    {Model::LS8000, 4000, true, false, 2000, 200, 28000},
    {Model::LS9000, 4000, true, false, 2000, 100, 46000},
    // clang-format on
};

std::size_t count(const std::vector<emulator::ReceivedCommand>& commands, uint8_t opcode) {
    return static_cast<std::size_t>(
        std::count_if(commands.begin(), commands.end(), [&](const auto& c) { return c.cdb.at(0) == opcode; }));
}

TEST(SessionOnItsLink, EveryModelLoadsFocusesAndEjects) {
    for (const ModelRow& m : kModels) {
        LinkedUnit linked(m.model, emulator::Timing::typical());
        emulator::Unit& unit = linked.unit();
        SCOPED_TRACE(std::string(emulator::model_name(m.model)) + " on " + linked.link());
        {
            auto opened = Session::open(linked.open());
            ASSERT_TRUE(opened.ok()) << display_string(opened.error());
            Session& s = *opened;
            EXPECT_EQ(s.divisor(), m.divisor);
            EXPECT_EQ(s.reservation(), m.reserves);

            auto loaded = s.media_loaded();
            ASSERT_TRUE(loaded.ok()) << display_string(loaded.error());
            EXPECT_TRUE(*loaded);

            // A strip already taken in is taken in again; the holder-fed
            // models have no Load.
            auto load = s.load();
            ASSERT_TRUE(load.ok()) << display_string(load.error());
            EXPECT_EQ(*load, m.loads);

            const uint32_t peak = m.focus_max / 4u;
            unit.set_focus_peak(peak);
            auto focused = s.autofocus(m.x, m.y, std::nullopt);
            ASSERT_TRUE(focused.ok()) << display_string(focused.error());
            EXPECT_EQ(unit.lens(), peak);
            auto at = s.focus_position();
            ASSERT_TRUE(at.ok()) << display_string(at.error());
            EXPECT_EQ(*at, peak);

            // The far end of the focus range is a position like any other.
            ASSERT_TRUE(s.move_focus(m.focus_max).ok());
            EXPECT_EQ(unit.lens(), m.focus_max);
            EXPECT_EQ(*s.focus_position(), m.focus_max);

            auto ejected = s.eject();
            ASSERT_TRUE(ejected.ok()) << display_string(ejected.error());
            EXPECT_TRUE(*ejected);
            EXPECT_EQ(unit.media().film, emulator::Film::None);
            auto after = s.media_loaded();
            ASSERT_TRUE(after.ok()) << display_string(after.error());
            EXPECT_FALSE(*after);
        }  // drops the session
        const auto commands = unit.received();
        ASSERT_FALSE(commands.empty());
        // RESERVE UNIT is tried on every model; only a unit that took it is
        // released, and then last of all.
        EXPECT_EQ(count(commands, kReserve), 1u);
        EXPECT_EQ(count(commands, kRelease), m.reserves ? 1u : 0u);
        if (m.reserves) {
            EXPECT_EQ(commands.back().cdb.at(0), kRelease);
        }
        EXPECT_FALSE(unit.reserved_by().has_value());

        const auto mode =
            std::find_if(commands.begin(), commands.end(), [](const auto& c) { return c.cdb.at(0) == kModeSelect; });
        ASSERT_NE(mode, commands.end());
        EXPECT_EQ(mode->data_out,
                  (Bytes{0x00, 0x00, 0x00, 0x00, 0x03, 0x06, 0x00, 0x00, static_cast<uint8_t>(m.divisor >> 8),
                         static_cast<uint8_t>(m.divisor), 0x00, 0x00}));
        EXPECT_EQ(mode->status, emulator::kStatusGood);
        EXPECT_EQ(unit.divisor(), m.divisor);
    }
}

TEST(SessionOnItsLink, EveryModelOpensWithNothingLoadedAndLeavesTheMechanismAlone) {
    for (const ModelRow& m : kModels) {
        LinkedUnit linked(m.model);
        emulator::Unit& unit = linked.unit();
        SCOPED_TRACE(std::string(emulator::model_name(m.model)) + " on " + linked.link());
        unit.set_media(emulator::Media::nothing());
        {
            auto opened = Session::open(linked.open());
            ASSERT_TRUE(opened.ok()) << display_string(opened.error());
            // Not staged: no window written back, no lens read or moved.
            const auto commands = unit.received();
            for (uint8_t op : {kSetWindow, kSetOperation, kExecute, kGetParameter}) {
                EXPECT_EQ(count(commands, op), 0u) << "opcode " << int{op};
            }
            auto loaded = opened->media_loaded();
            ASSERT_TRUE(loaded.ok()) << display_string(loaded.error());
            EXPECT_FALSE(*loaded);
        }
        EXPECT_EQ(count(unit.received(), kRelease), m.reserves ? 1u : 0u);
        EXPECT_FALSE(unit.reserved_by().has_value());
    }
}

}  // namespace
}  // namespace kestro::testing
