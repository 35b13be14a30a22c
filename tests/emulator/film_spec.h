// What film a test puts in the emulated unit's holder: the kind of film, how
// many frames the strip holds, what each frame shows, whether it is dusty,
// and how far a film feeder lets the strip slip. Values only; the strip itself
// (where its frames lie, what each point transmits) is film.h's, its texture
// and dust seeded by ScanSettings::film_seed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestro::emulator {

// Negative film carries an orange mask: its base passes red best and blue
// least, and a frame is denser where the scene was brighter. Slide film is
// dense where it was not exposed (its base between the frames is nearly
// black) and passes light as the scene was bright.
enum class FilmKind : uint8_t { Negative, Slide };

// What a frame shows. Picture: a photograph drawn from the seed (a
// landscape, a room, a portrait or foliage: hard edges, textured and large
// flat areas), each frame its own tint and its own contrast, low, normal or
// high. Bright and Dark: the same scene much lighter or much darker.
// LowDetail: an even mid-tone with a faint texture. Blank: a frame that was
// never exposed, which reads as the film base between the frames (its grain
// included).
enum class FrameContent : uint8_t { Picture, Bright, Dark, LowDetail, Blank };

struct FilmSpec {
    FilmKind kind = FilmKind::Negative;
    // The frames on the strip, from the start; nothing: one in every place
    // the holder has (more than that is as many). A strip shorter than the
    // holder ends after its last frame; past it the light meets no film.
    std::optional<uint32_t> frames;
    // Frame by frame; frames past the end of the list show a Picture.
    std::vector<FrameContent> content;
    // Dust specks and a hair over the first frames.
    bool dust = true;
    // How far a film feeder (a unit that counts perforations) moves the strip
    // per thousand steps it believes it moved: 1000 + slip. The perforation
    // count shows the film's true position all the same.
    int32_t feed_slip_per_mille = 0;

    FrameContent content_of(uint32_t frame) const {
        return frame < content.size() ? content[frame] : FrameContent::Picture;
    }
    friend bool operator==(const FilmSpec&, const FilmSpec&) = default;
};

}  // namespace kestro::emulator
