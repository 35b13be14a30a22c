// Settings of the emulated unit's image data: how it exposes, whether it
// truncates its stream, how fast its link hands data out, and the faults a
// test aims at a pass. Values only; the stream itself is image_stream.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/clock.h"

namespace kestro::emulator {

// What the unit knows of its mechanism when it lays out a pass (its pages
// 0xC1 and 0xE1) and the measurement divisor the host set.
struct Optics {
    uint32_t x_optical = 0;
    uint32_t y_optical = 0;
    uint8_t pitch_rule = 0;
    uint32_t line_gap = 0;
    uint8_t lines_at_once = 1;
    uint8_t first_flags = 0;  // 0x02 records of whole lines, 0x04 READs of whole lines
    bool multi_line_cooperation = false;
    uint16_t divisor = 1200;
    // The CCD measuring points of page 0xE3 (none: the rows answer alike).
    std::vector<uint16_t> ccd_points;
};

// A pair of margins: at the start and at the end of one part of the stream.
struct MarginPair {
    uint16_t first = 0;
    uint16_t last = 0;
};

// The unit truncating its stream: the margins it adds, reported with a
// Truncate cooperation request to SCAN.
struct UnitTruncation {
    uint16_t position = 0;  // 0x10 / 0x20: the infrared reading has its own margins
    MarginPair per_color;
    MarginPair all_colors;
    MarginPair infrared_reading;
    MarginPair lines;  // whole lines before and after the window's
    MarginPair frame;

    // The Cooperation page body of kind 6 (27 bytes).
    std::vector<uint8_t> record() const;
};

// How the unit exposes: a sample is min(full scale, transmittance x exposure
// x gain x k) with k such that a clear film at `full_scale_exposure`
// (ten-nanosecond units) and unit gain reaches full scale. A window exposure
// of 0 is the unit's own, `full_scale_exposure`.
// The unit's CCD adds its noise to every sample (FilmStrip::sense): a
// read-noise floor and shot noise that grows with the signal (its variance
// is the signal over the sensor's full well, in 16-bit codes), on every
// channel. Both 0: a noise-free sensor.
struct SensorNoise {
    uint32_t read_noise = 6;      // standard deviation, 16-bit codes
    uint32_t full_well = 40000;  // electrons at full scale; 0: no shot noise

    friend bool operator==(const SensorNoise&, const SensorNoise&) = default;
};

struct Exposure {
    uint32_t full_scale_exposure = 40000;
    uint32_t gain = 256;  // 1/256 steps
    SensorNoise noise;
};

struct ScanSettings {
    uint32_t film_seed = 1;
    Exposure exposure;
    std::optional<UnitTruncation> truncation;
};

// How fast the link hands out image data: each image READ takes
// bytes / bytes_per_second + turnaround on the unit's clock, counted from
// when the unit takes the READ (the time it spends making the bytes is part
// of it). 0 bytes per second (the default) takes no time at all.
struct LinkRate {
    uint64_t bytes_per_second = 0;
    Duration turnaround{};
};

// Faults of the image stream, counted from the SCAN that starts a pass. (A
// READ that fails mid-pass is a Fault aimed at 28 00 00, the image READ.)
struct ScanFaults {
    // The data ends after this many READ units (records).
    std::optional<uint64_t> end_after_records;
    // The nth image READ of the pass (1: the first that reaches the data)
    // gives `ili_missing` bytes fewer than asked, with ILI and the information
    // field saying how many (more than the READ asked for: it gives nothing
    // and says so).
    unsigned ili_on_read = 0;
    uint32_t ili_missing = 0;
    // Lines past the pass, announced to SCAN with a multi-line registration
    // cooperation request.
    uint32_t extra_lines = 0;
    // ABORT answers GOOD but the scan goes on until its data is read off.
    bool ignore_abort = false;
};

}  // namespace kestro::emulator
