// The emulated unit's film: the strip in its holder, where the unit puts it
// under a pass, and the perforation count a thumbnail pass records.
#include <algorithm>

#include "emulator/holder.h"
#include "emulator/image_stream.h"
#include "emulator/unit.h"
#include "emulator/unit_model.h"

namespace kestro::emulator {

FilmSpec power_on_film(const Unit::Facts& facts) {
    FilmSpec spec;
    if (facts.publishes_frames) {
        const auto& slots = facts.power_on_media.frames;
        const auto valid = std::count_if(slots.begin(), slots.end(), [](const FrameSlot& s) { return s.length != 0; });
        if (static_cast<std::size_t>(valid) < slots.size()) spec.frames = static_cast<uint32_t>(valid);
    }
    return spec;
}

void Unit::set_film(FilmSpec spec) {
    std::lock_guard lock(mutex_);
    film_spec_ = std::move(spec);
    if (!facts_.publishes_frames) return;
    // The published table follows the strip: a slot per place of the holder,
    // empty where the strip has no frame.
    const FilmStrip film = film_locked();
    const Holder& holder = film.holder();
    if (!holder.slots) return;
    // Across, each slot as the unit's own table has it (the first slot's for
    // slots it does not have, the opening without any).
    const auto& power_on = facts_.power_on_media.frames;
    const FrameSlot across = power_on.empty()
                                 ? FrameSlot{holder.opening_left, 0, holder.opening_right - holder.opening_left, 0}
                                 : power_on.front();
    media_.frames.clear();
    for (std::size_t i = 0; i < holder.places.size(); ++i) {
        const FramePlace& p = holder.places[i];
        const FrameSlot& a = i < power_on.size() ? power_on[i] : across;
        const bool filled = i < film.frames().size();
        media_.frames.push_back(FrameSlot{a.left, p.top, a.width, filled ? p.bottom - p.top : 0});
    }
}

FilmSpec Unit::film_spec() const {
    std::lock_guard lock(mutex_);
    return film_spec_;
}

FilmStrip Unit::film_locked() const {
    return FilmStrip(holder_for(model_, media_, scan_settings_.film_seed), film_spec_, scan_settings_.film_seed);
}

void Unit::position_film(PassPlan& plan) const {
    std::lock_guard lock(mutex_);
    position_film_locked(plan);
}

void Unit::position_film_locked(PassPlan& plan) const {
    plan.film_shift = 0;
    plan.feed_num = plan.feed_den = 1;
    if (plan.windows.empty()) return;
    const FilmStrip film = film_locked();
    if (!film.holder().feeds) return;
    const int64_t slip = std::max<int32_t>(film_spec_.feed_slip_per_mille, -999);
    if ((plan.windows.front().kind & 0x02) != 0) {
        // A thumbnail runs the whole strip past the line, slipping as it goes.
        plan.feed_num = static_cast<uint32_t>(1000 + slip);
        plan.feed_den = 1000;
        return;
    }
    for (const MeasuredFrame& m : measured_frames_) {
        if (m.top != plan.y0) continue;
        const int64_t at = film.position_of(PerforationCount{m.perf_number, m.perf_decimal, m.pulse_number});
        plan.film_shift = at - int64_t{plan.y0};
        return;
    }
    // Off the table: the strip is wherever the feed slipped it to.
    const int64_t moved = int64_t{plan.y0} * slip;
    plan.film_shift = moved >= 0 ? moved / 1000 : -((-moved + 999) / 1000);
}

void Unit::count_perforations_locked(const PassPlan& plan) {
    if (plan.windows.empty() || (plan.windows.front().kind & 0x02) == 0 || !facts_.offers_read(kPerforationPage))
        return;
    const FilmStrip film = film_locked();
    perforation_.clear();
    perforation_.reserve(plan.lines);
    for (uint32_t n = 0; n < plan.lines; ++n) {
        const PerforationCount c = film.count_at(plan.film_line(n));
        perforation_.push_back(PerforationReading{c.number, false, c.quarter, c.pulse});
    }
}

}  // namespace kestro::emulator
