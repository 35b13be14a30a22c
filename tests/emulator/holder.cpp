#include "emulator/holder.h"

#include <algorithm>

#include "emulator/unit.h"
#include "emulator/unit_model.h"

namespace kestro::emulator {

namespace {

// The films the holders take: the nominal frame pitch along the strip in
// 1/4000 inch, the film's width across in tenths of a millimetre, and
// whether it is perforated 135 film.
struct FormatRow {
    uint8_t first_code;
    uint8_t last_code;
    uint32_t pitch;
    uint32_t width;
    bool perforated;
};

constexpr FormatRow kFormats[] = {
    {18, 18, 3150, 160, false},   // 16 mm
    {20, 24, 8964, 615, false},   // a holder of several formats, holding 6x6
    {25, 25, 6696, 615, false},   // 645
    {26, 26, 8964, 615, false},   // 6x6
    {27, 27, 10945, 615, false},  // 6x7
    {28, 28, 11969, 615, false},  // 6x8
    {29, 29, 13176, 615, false},  // 6x9
    {49, 50, 5959, 350, true},    // 135 strip adapter and strip holder
    {53, 53, 4756, 240, false},   // IX240
};

constexpr FormatRow kOtherFormat{0, 0, 5959, 350, false};

const FormatRow& format_of(uint8_t code) {
    for (const FormatRow& f : kFormats)
        if (code >= f.first_code && code <= f.last_code) return f;
    return kOtherFormat;
}

uint32_t mm(uint32_t tenths, uint32_t dpi) { return static_cast<uint32_t>(uint64_t{tenths} * dpi / 254); }

uint64_t mix(uint64_t v) {
    v += 0x9E3779B97F4A7C15ull;
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
    return v ^ (v >> 31);
}

}  // namespace

Holder holder_for(Model model, const Media& media, uint32_t seed) {
    const Unit::Facts& facts = facts_of(model);
    Holder h;
    // A medium-format holder names the medium by the adapter code; otherwise
    // the holder code does where there is one.
    const bool roll = media.adapter >= 20 && media.adapter <= 29;
    h.code = roll || media.holder == 0 ? media.adapter : media.holder;
    h.dpi = std::max<uint32_t>(facts.y.optical_dpi, 1);
    h.opening_left = facts.x.first_origin;
    h.opening_right = facts.x.first_origin + facts.x.extent;
    if (h.code == 0) return h;

    const FormatRow& format = format_of(h.code);
    h.film_width = mm(format.width, h.dpi);
    h.perforated = format.perforated;
    const uint32_t gap = mm(20, h.dpi);
    auto place = [&](uint32_t top, uint32_t length) {
        h.places.push_back(FramePlace{top, h.opening_left, top + length, h.opening_right});
    };

    const uint32_t nominal = static_cast<uint32_t>((uint64_t{h.dpi} * format.pitch + 2000) / 4000);
    const uint32_t count = facts.max_frames != 0 ? facts.max_frames : 1;
    if (facts.publishes_frames) {
        h.slots = true;
        const Media& power_on = facts.power_on_media;
        const uint8_t power_on_code = (power_on.adapter >= 20 && power_on.adapter <= 29) || power_on.holder == 0
                                          ? power_on.adapter
                                          : power_on.holder;
        if (h.code == power_on_code && !power_on.frames.empty()) {
            // The holder the unit powers on with: every slot of its table, as
            // long as the longest.
            uint32_t length = 0;
            for (const FrameSlot& s : power_on.frames) length = std::max(length, s.length);
            for (const FrameSlot& s : power_on.frames) place(s.top, length);
            return h;
        }
        // Another holder: slots at the film's own pitch from 2 mm in, as
        // many as the axis reaches (at most 15, what the table can show).
        const uint32_t pitch = std::max<uint32_t>(nominal, 2);
        const uint32_t picture = pitch > 2 * gap ? pitch - gap : pitch / 2;
        for (uint32_t top = facts.y.first_origin + gap; top <= facts.y.last_origin && h.places.size() < 15;
             top += pitch)
            place(top, picture);
        return h;
    }

    if (h.perforated && facts.offers_read(kPerforationPage)) {
        // A feeder: frames eight perforations apart, the first wherever the
        // strip put it, up to half a millimetre either side of the middle of
        // the first pitch.
        h.feeds = true;
        const uint64_t pitch8 = 8 * kPerforationNum * h.dpi;  // x 1/kPerforationDen
        h.pitch = static_cast<uint32_t>(pitch8 / kPerforationDen);
        const uint32_t picture = h.pitch - gap;
        const uint32_t swing = mm(5, h.dpi);
        const uint32_t jitter = static_cast<uint32_t>(mix(uint64_t{seed} ^ 0x1EAD) % (2 * uint64_t{swing} + 1));
        const uint32_t lead = (h.pitch - picture) / 2 - swing + jitter;  // the middle is a millimetre in
        for (uint32_t i = 0; i < count; ++i) {
            place(facts.y.first_origin + lead + static_cast<uint32_t>(uint64_t{i} * pitch8 / kPerforationDen), picture);
        }
        return h;
    }

    // Frames registered at a pitch, each centred in it: 135 at the unit's
    // address pitch, other films at their own.
    h.pitch = format.perforated && facts.y.extent != 0 ? facts.y.extent : nominal;
    h.pitch = std::max<uint32_t>(h.pitch, 2);
    const uint32_t picture = h.pitch > 2 * gap ? h.pitch - gap : h.pitch / 2;
    uint32_t n = count;
    if (!format.perforated) {
        const uint32_t span =
            facts.y.last_origin >= facts.y.first_origin ? facts.y.last_origin - facts.y.first_origin : 0;
        n = std::max<uint32_t>((span + 1) / h.pitch, 1);
    }
    for (uint32_t i = 0; i < n; ++i) place(facts.y.first_origin + i * h.pitch + (h.pitch - picture) / 2, picture);
    return h;
}

}  // namespace kestro::emulator
