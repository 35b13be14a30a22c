// The film the emulated unit looks through: a strip of negative or slide
// film in the unit's holder (holder.h), its frames in the holder's places,
// film base between them, perforations on 135 film, dust specks and a hair.
// Addresses are optical steps of the unit: x across the strip, y along it.
// The film has grain, and the unit's CCD adds its noise to every sample
// (sense()); both are hashes of the seed and the place, so every build and
// every reading of the same place agree.
// Everything is integer arithmetic, so a sample is the same on every build.
//
// The strip knows its own truth for tests: where each frame is, what it
// shows (which are blank), where the perforations and the specks are, and
// the perforation count a unit that counts them reads at any point.
//
// Across the strip a frame fills the holder's opening; the 135 perforations
// lie just outside it, and past the film's edges is the holder's opaque
// body. Along the strip, past the strip's end (a strip with fewer frames
// than the holder), the light meets no film at all.
//
// The unit's exposure response turns a transmittance into a sample:
//   sample = min(full_scale, transmittance x exposure x gain x k)
// with k chosen so that a clear film at `full_scale_exposure` (ten-nanosecond
// units) and unit gain reaches full scale.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/film_spec.h"
#include "emulator/holder.h"
#include "emulator/scan_settings.h"

namespace kestro::emulator {

// A dark speck of dust: a disc.
struct Speck {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t radius = 0;
};

// A hair: a thin line from one point to another.
struct Hair {
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;
    uint32_t width = 0;
};

// What a photograph shows: an outdoor scene (sky over textured ground,
// buildings or trees on it), a room (flat walls with hard-edged things in
// it), a portrait (a flat backdrop and a textured figure) or foliage
// (texture from edge to edge).
enum class Scene : uint8_t { Landscape, Room, Portrait, Foliage };

// A frame on the strip: its picture area (exclusive ends) and what it shows.
struct FrameTruth {
    uint32_t top = 0;
    uint32_t left = 0;
    uint32_t bottom = 0;
    uint32_t right = 0;
    FrameContent content = FrameContent::Picture;
    Scene scene = Scene::Landscape;
    // The scene's contrast, in per mille of the full one: 250 a flat, misty
    // scene, 600 an ordinary one, 1000 hard light.
    uint32_t contrast = 600;

    bool blank() const { return content == FrameContent::Blank; }
};

// What a unit that counts perforations reads at a point of the strip: the
// holes that have passed its reading line (1 once the first has), quarters
// of a perforation past the last, and the motor's pulses past the last
// quarter (64 to a quarter).
struct PerforationCount {
    uint16_t number = 0;
    uint8_t quarter = 0;
    uint8_t pulse = 0;

    friend bool operator==(const PerforationCount&, const PerforationCount&) = default;
};

// Channel identifiers as the windows name them: 0 gray, 1 red, 2 green,
// 3 blue, 9 infrared.
inline constexpr uint8_t kInfraredChannel = 9;

// Transmittance of no film at all.
inline constexpr uint16_t kClear = 65535;

class FilmStrip {
public:
    // The strip of `spec` in `holder`, its texture, dust and perforations
    // placed by `seed`.
    FilmStrip(Holder holder, const FilmSpec& spec, uint32_t seed = 1);

    // Transmittance at (x, y) for a channel, 0 (opaque) to 65535 (clear).
    uint16_t transmittance(uint32_t x, uint32_t y, uint8_t channel) const;
    // The film base between frames (what a blank frame also shows), without
    // its grain.
    uint16_t base(uint8_t channel) const;
    // What the unit's CCD makes of `sample` (0 to `full`) read at (x, y) of
    // the strip on a channel: the sample with the sensor's noise.
    uint32_t sense(uint32_t sample, uint32_t full, uint32_t x, uint32_t y, uint8_t channel,
                   const SensorNoise& noise) const;

    const Holder& holder() const { return holder_; }
    FilmKind kind() const { return kind_; }
    bool perforated() const { return holder_.perforated; }
    // The frames on the strip, in order along it.
    const std::vector<FrameTruth>& frames() const { return frames_; }
    // The frame whose picture holds line y, if any.
    std::optional<std::size_t> frame_at(uint32_t y) const;
    // Where the strip ends along y (no film from there on).
    uint32_t strip_end() const { return strip_end_; }
    const std::vector<Speck>& specks() const { return specks_; }
    const std::optional<Hair>& hair() const { return hair_; }

    // Perforations (135 only): the leading edge of each hole along the
    // strip, one every kPerforationNum / kPerforationDen inch, and a hole's
    // length.
    std::vector<uint32_t> perforations() const;
    uint32_t perforation_length() const { return perf_length_; }
    // What the unit counts with the strip's point y under its reading line,
    // and the first point where it counts `count` (the inverse, to the
    // pulse). An unperforated strip counts nothing anywhere.
    PerforationCount count_at(int64_t y) const;
    int64_t position_of(const PerforationCount& count) const;

private:
    bool in_film(uint32_t x, uint32_t y) const;
    bool in_perforation(uint32_t x, uint32_t y) const;
    uint32_t dirt(uint32_t x, uint32_t y) const;  // 0 clean to 65535 fully covered
    uint16_t frame_transmittance(const FrameTruth& f, std::size_t index, uint32_t x, uint32_t y, uint8_t channel) const;
    int64_t scene_tone(const FrameTruth& f, std::size_t index, uint32_t x, uint32_t y) const;
    int64_t texture(uint32_t x, uint32_t y, uint32_t cell, uint64_t salt) const;

    // Where the things in a photograph lie, in frame coordinates (0 to
    // 65535 across and along) and how light they are.
    struct Shape {
        int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        int64_t tone = 0;
        bool round = false;
        bool textured = false;
    };
    struct Layout {
        int64_t horizon = 0;  // across
        int64_t split = 0;    // along: a room's corner
        int64_t sky = 0, ground = 0;
        std::vector<Shape> shapes;
    };

    Holder holder_;
    FilmKind kind_;
    uint32_t seed_;
    std::vector<FrameTruth> frames_;
    std::vector<uint32_t> tints_;  // three per frame
    std::vector<Layout> layouts_;  // one per frame
    uint32_t strip_end_ = 0;
    uint32_t perf0_ = 0;  // leading edge of the first hole
    uint32_t perf_length_ = 0;
    uint32_t perf_inner_ = 0;  // across, from the opening's middle
    uint32_t perf_outer_ = 0;
    std::vector<Speck> specks_;
    std::optional<Hair> hair_;
    uint32_t dust_top_ = 0;  // no dust outside these lines
    uint32_t dust_bottom_ = 0;
    // The specks by bands of kDustBand lines from dust_top_: band b's specks
    // are band_specks_[band_start_[b]] up to band_start_[b + 1], each one
    // whose disc reaches into the band. A point looks only at its band's.
    static constexpr uint32_t kDustBand = 64;
    std::vector<uint32_t> band_start_;
    std::vector<uint32_t> band_specks_;
};

// The unit's exposure response (see the top of this file). `gain` is in
// 1/256 steps (256 is unit gain); an `exposure` of 0 means the unit's own,
// `full_scale_exposure`.
uint32_t expose(uint16_t transmittance, uint32_t exposure, uint32_t gain, uint32_t full_scale_exposure,
                uint32_t full_scale);

}  // namespace kestro::emulator
