// Capabilities of an emulated unit, read the way the probe reads them: the
// standard INQUIRY and the vendor pages, each parsed by the library.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/identity.h"
#include "emulator/unit.h"
#include "protocol/caps/caps.h"

namespace kestro::testing {

// The reply of INQUIRY with the EVPD bit for `code`, or nothing when the
// unit answers anything but GOOD.
inline std::optional<std::vector<uint8_t>> evpd_inquiry(emulator::Unit& unit, uint8_t code, uint8_t allocation = 255) {
    const std::array<uint8_t, 6> cdb = {0x12, 0x01, code, 0x00, allocation, 0x80};
    auto reply = unit.execute(cdb, {});
    if (reply.status != emulator::kStatusGood) return std::nullopt;
    return std::move(reply.data);
}

inline UnitCapabilities emulated_caps(emulator::Model model) {
    emulator::Unit unit(model);
    UnitCapabilities caps;
    const auto standard = unit.standard_inquiry();
    auto identity = parse_inquiry(standard, standard.size());
    EXPECT_TRUE(identity.ok());
    if (identity) caps.identity = *identity;

    auto page = [&](uint8_t code) { return VpdPage{evpd_inquiry(unit, code).value_or(std::vector<uint8_t>{}), code}; };
    auto mechanics = parse_mechanics_page(page(kMechanicsPage));
    EXPECT_TRUE(mechanics.ok());
    if (mechanics) caps.mechanics = *mechanics;
    if (caps.mechanics.publishes_frame_table()) {
        auto frames = parse_published_frames(page(kPublishedFramesPage));
        EXPECT_TRUE(frames.ok());
        if (frames) caps.published_frames = *frames;
    }
    auto features = parse_features_page(page(kFeaturesPage));
    EXPECT_TRUE(features.ok());
    if (features) caps.features = *features;
    auto reading = parse_reading_page(page(kReadingPage));
    EXPECT_TRUE(reading.ok());
    if (reading) caps.reading = *reading;
    if (auto ccd = evpd_inquiry(unit, kCcdMeasurementPage)) {
        auto parsed = parse_ccd_measurement_page(VpdPage{*ccd, kCcdMeasurementPage});
        EXPECT_TRUE(parsed.ok());
        if (parsed) caps.ccd_measurement = *parsed;
    }
    return caps;
}

}  // namespace kestro::testing
