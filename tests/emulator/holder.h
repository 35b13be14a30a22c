// The holder the emulated unit takes the film in, as the film sees it: where
// along the strip each frame goes (film addresses: optical steps, y along
// the strip, x across it), what the holder's opening shows across, and how
// the unit moves the film. Worked out from the unit's own pages and the
// medium loaded:
//  - a holder with slots (the units that publish their frame table) puts a
//    frame in each slot of the table the unit powers on with; another holder
//    on such a unit has slots at its film's own pitch;
//  - a strip adapter of 135 film on a unit that counts perforations is a
//    film feeder: the frames lie eight perforations apart from wherever the
//    strip's first frame happened to be;
//  - any other strip adapter registers 135 frames at the unit's address
//    pitch (its Y axis's longest frame) and other films at their own pitch,
//    each frame centred in its pitch.
#pragma once

#include <cstdint>
#include <vector>

namespace kestro::emulator {

enum class Model : uint8_t;
struct Media;

// Where a frame goes: its picture area, exclusive ends.
struct FramePlace {
    uint32_t top = 0;
    uint32_t left = 0;
    uint32_t bottom = 0;
    uint32_t right = 0;

    friend bool operator==(const FramePlace&, const FramePlace&) = default;
};

struct Holder {
    uint8_t code = 0;    // the code that names the medium (0: nothing loaded)
    uint32_t dpi = 0;    // optical steps per inch
    uint32_t opening_left = 0;  // across: the part of the strip the opening shows
    uint32_t opening_right = 0;
    uint32_t film_width = 0;    // across, centred on the opening
    bool perforated = false;    // 135 film
    bool feeds = false;         // a feeder that counts perforations
    bool slots = false;         // places from the published table
    uint32_t pitch = 0;         // frame pitch along the strip (0: slots)
    std::vector<FramePlace> places;  // every place the holder has, along the strip
};

// The holder of `model` with `media` loaded.
Holder holder_for(Model model, const Media& media, uint32_t seed);

// One perforation pitch of 135 film, 4.7498 mm, in optical steps at `dpi`:
// dpi x 47498 / 254000, kept as that fraction.
inline constexpr uint64_t kPerforationNum = 47498;
inline constexpr uint64_t kPerforationDen = 254000;

}  // namespace kestro::emulator
