// Frame discovery over seeded synthetic strips, run by hand: for each
// framing mechanism that fits frames to a thumbnail (Thumbnail: an LS-8000 or
// LS-9000 whose published table has an empty slot or none; Perforation: an
// LS-50 or LS-5000 feeder that counts perforations) and each film kind
// (negative, slide), one strip per seed on an emulated unit on its virtual
// clock. Each strip is a fresh unit with its own film, chosen from the seed:
// how many frames (fewer than the holder has on some), what each frame shows
// (Picture, Bright, Dark, LowDetail, Blank), dust or none, and on a feeder how
// far the feed slips. The film has grain and the unit's sensor its noise; a
// Picture is a photograph of its own contrast (low, normal or high). The
// session opens and run_frame_discovery finds the frames; they are compared
// with the strip's own truth. Beside them, strips with no picture at all (an
// empty holder, a holder of bare film) on which every frame found is false,
// and the fit alone, timed on each strip's thumbnail with the pruned grid
// search and with every grid scored.
//
//   frames_bench [strips] [worst]   strips: seeds 1..strips per model, mechanism
//                                   and film kind (default 100); worst: the
//                                   strips listed per row (default 8)
//
// Comparison, in film addresses (steps along the strip): a found frame on a
// holder lies where its Rect says; on a feeder it lies where the unit moves
// the strip for it, the first point at which it counts the perforations of
// the frame's entry in the measured table it was sent (the feed may slip, so
// the Rect's own address is only where the unit believed the strip was).
// A true frame that is not blank is found when a found frame covers more than
// half of its length; it is placed within 1 % when that frame's top is within
// 0.01 x the true frame pitch (the holder's pitch between neighbouring
// places) of the true top. A found frame that covers no true frame by more
// than half its length, or a second found frame on the same true frame, is a
// false frame; one on a blank frame is counted apart.
//
// Time per strip: the CPU time of run_frame_discovery on the calling thread
// (decoding the thumbnail, the fit, the measurement, the commands; the
// emulated unit makes the thumbnail's samples on the pass's reader thread,
// inside the READs, so it is left out), and the whole process's CPU time
// over the call (the emulator included).

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emulator/film.h"
#include "emulator/still_image/ports.h"
#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"
#include "emulator/virtual_clock.h"
#include "finding/finder.h"
#include "finding/strip_fit.h"
#include "finding/thumbnail.h"
#include "protocol/film.h"
#include "protocol/planes.h"
#include "session/frame_windows.h"
#include "session/session.h"
#include "transport/usb/usb_transport.h"
#include "transport/windows/pass_through.h"

namespace {

namespace emu = kestro::emulator;
using emu::FilmKind;
using emu::FrameContent;
using emu::Model;

double cpu_ms(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class Draw {
public:
    explicit Draw(uint64_t seed) : state_(mix(seed)) {}
    uint64_t below(uint64_t n) {
        state_ = mix(state_);
        return n == 0 ? 0 : state_ % n;
    }

private:
    uint64_t state_;
};

char content_letter(FrameContent c) {
    switch (c) {
        case FrameContent::Picture: return 'P';
        case FrameContent::Bright: return 'B';
        case FrameContent::Dark: return 'D';
        case FrameContent::LowDetail: return 'L';
        case FrameContent::Blank: return '_';
    }
    return '?';
}

// The film of one strip, from its seed (the same for both film kinds, so the
// two rows of a mechanism see the same strips).
struct Strip {
    uint32_t seed = 0;
    Model model{};
    emu::FilmSpec spec;
};

Strip strip_for(uint32_t seed, Model model, FilmKind kind, std::size_t places, bool feeder) {
    Draw d(uint64_t{seed} * 1000003u + static_cast<uint64_t>(model));
    Strip s;
    s.seed = seed;
    s.model = model;
    s.spec.kind = kind;
    // Two strips in five are shorter than the holder.
    if (places > 1 && d.below(5) < 2) s.spec.frames = static_cast<uint32_t>(1 + d.below(places - 1));
    const std::size_t n = s.spec.frames.value_or(static_cast<uint32_t>(places));
    for (std::size_t i = 0; i < n; ++i) {
        // Picture 40 %, each of the others 15 %.
        const uint64_t r = d.below(20);
        s.spec.content.push_back(r < 8    ? FrameContent::Picture
                                 : r < 11 ? FrameContent::Bright
                                 : r < 14 ? FrameContent::Dark
                                 : r < 17 ? FrameContent::LowDetail
                                          : FrameContent::Blank);
    }
    s.spec.dust = d.below(2) == 0;
    if (feeder) s.spec.feed_slip_per_mille = static_cast<int32_t>(d.below(41)) - 20;  // -2 % .. +2 %
    return s;
}

// A strip with no picture on it: an empty holder (no film at all), or bare
// film (every frame blank) in every place.
enum class Empty : uint8_t { Holder, BareFilm };

Strip empty_strip(uint32_t seed, Model model, FilmKind kind, Empty what, bool feeder) {
    Strip s;
    s.seed = seed;
    s.model = model;
    s.spec.kind = kind;
    s.spec.dust = seed % 2 == 0;
    if (what == Empty::Holder) {
        s.spec.frames = 0;
    } else {
        s.spec.content.assign(16, FrameContent::Blank);
    }
    if (feeder) s.spec.feed_slip_per_mille = static_cast<int32_t>(seed % 41) - 20;
    return s;
}

// A unit behind the link its model has, on a virtual clock.
struct Rig {
    explicit Rig(Model model) {
        if (emu::usb_product_id(model) != 0) {
            unit = std::make_shared<emu::Unit>(model, bus.clock());
            bus.attach(unit, "1", {2}, emu::usb_product_id(model));
        } else {
            unit = std::make_shared<emu::Unit>(model, clock);
            port = std::make_unique<emu::still_image::ScopedPort>(unit);
        }
    }

    kestro::Result<kestro::Session, std::string> open() {
        kestro::TransportPtr transport;
        if (port) {
            auto t = kestro::open_pass_through(port->path());
            if (!t) return kestro::err(display_string(t.error()));
            transport = std::move(t).value();
        } else {
            auto t = kestro::UsbTransport::open(bus, bus.list_devices().at(0));
            if (!t) return kestro::err(display_string(t.error()));
            transport = std::move(t).value();
        }
        auto s = kestro::Session::open(std::move(transport));
        if (!s) return kestro::err(display_string(s.error()));
        return std::move(s).value();
    }

    emu::EmulatedUsbBus bus;
    emu::VirtualClock clock;
    std::shared_ptr<emu::Unit> unit;
    std::unique_ptr<emu::still_image::ScopedPort> port;
};

// A true frame: missed, found off by more than 1 % of the pitch at its top
// and its middle, found with its middle within 1 % (the found frame is of
// another length than the picture), or found with its top within 1 %.
enum class State : uint8_t { Missed, Found, Centred, Placed };

// What one strip gave.
struct Outcome {
    Strip strip;
    std::size_t holder_places = 0;
    uint32_t pitch = 0;
    std::vector<emu::FrameTruth> truth;
    std::vector<int64_t> found_tops;  // film addresses
    std::vector<uint32_t> found_lengths;
    std::vector<State> states;            // per true frame
    std::vector<int64_t> offsets;         // found top - true top, per true frame found
    std::vector<int64_t> centre_offsets;  // found middle - true middle
    std::size_t frames = 0;               // true frames not blank
    std::size_t found = 0;
    std::size_t placed = 0;   // top within 1 %
    std::size_t centred = 0;  // middle within 1 %
    std::size_t false_frames = 0;
    std::size_t on_blank = 0;
    double thread_ms = 0;
    double process_ms = 0;
    double wall_ms = 0;
    std::string error;
    std::optional<float> contrast;
    std::optional<kestro::ColumnScale> scale;
    // The fit again, on the same thumbnail, for the listing: frame length,
    // pitch and frames in thumbnail columns.
    uint64_t fit_length = 0;
    std::optional<kestro::StripFit> fit;
    uint32_t first_origin = 0;
    // The fit's own CPU time on the thumbnail, with the pruned search and
    // with every grid scored, and whether both answered the same.
    double fit_ms = 0;
    double exhaustive_ms = 0;
    bool same_fit = true;
    // The fitted pitch against the true one (0: no fit or fewer than two
    // true frames).
    double pitch_ratio = 0;

    // Missed frames with no found frame on one side of them (at the ends of
    // what the fit covered), and missed frames between two found ones.
    std::size_t missed_at_ends = 0;
    std::size_t missed_between = 0;

    std::size_t faults() const { return (frames - found) + (found - centred) + false_frames; }
};

Outcome run_strip(const Strip& strip, kestro::FramingMechanism want) {
    Outcome o;
    o.strip = strip;
    Rig rig(strip.model);
    emu::ScanSettings settings = rig.unit->scan_settings();
    settings.film_seed = strip.seed;
    rig.unit->set_scan_settings(settings);
    rig.unit->set_film(strip.spec);
    if (want == kestro::FramingMechanism::Thumbnail && strip.spec.frames.value_or(1) != 0 &&
        (!strip.spec.frames || *strip.spec.frames >= rig.unit->film().holder().places.size())) {
        // A full holder publishes every slot; with its table gone the unit
        // has nothing to publish and discovery measures a thumbnail.
        emu::Media media = rig.unit->media();
        media.frames.clear();
        rig.unit->set_media(media);
    }
    const emu::FilmStrip film = rig.unit->film();
    o.truth = film.frames();
    const auto& places = film.holder().places;
    o.holder_places = places.size();
    o.pitch = places.size() >= 2 ? places[1].top - places[0].top : film.holder().pitch;

    auto session = rig.open();
    if (!session) {
        o.error = "open: " + session.error();
        return o;
    }
    if (kestro::framing_mechanism(session->caps()) != want) {
        o.error = std::string("framed by ") + kestro::to_string(kestro::framing_mechanism(session->caps()));
        return o;
    }
    kestro::Planes planes;
    const double t0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    const double p0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    const auto w0 = std::chrono::steady_clock::now();
    auto found = kestro::run_frame_discovery(*session, std::nullopt, planes, {});
    const auto w1 = std::chrono::steady_clock::now();
    o.thread_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - t0;
    o.process_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - p0;
    o.wall_ms = std::chrono::duration<double, std::milli>(w1 - w0).count();
    if (!found) {
        o.error = "discovery: " + display_string(found.error());
        return o;
    }
    o.contrast = found->contrast;
    o.scale = found->column_scale;
    const kestro::UnitCapabilities& caps = session->caps();
    o.first_origin = caps.mechanics.y.first_origin;
    if (found->thumbnail && o.scale) {
        auto format = kestro::film_format_for_holder(std::nullopt, caps);
        auto view = kestro::trim_thumbnail_width(*found->thumbnail, planes);
        if (format && view) {
            const uint64_t length = kestro::fit_length_to_axis(caps, kestro::frame_length_for(caps, *format));
            const uint64_t num = std::max<uint64_t>(o.scale->num, 1);
            o.fit_length = (length * o.scale->den + num / 2) / num;
            const double f0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
            o.fit = kestro::fit_film_strip(*view, o.fit_length);
            const double f1 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
            const auto full = kestro::fit_film_strip(*view, o.fit_length, kestro::GridSearch::Exhaustive);
            o.exhaustive_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - f1;
            o.fit_ms = f1 - f0;
            o.same_fit = full == o.fit;
            if (o.fit && o.truth.size() >= 2 && o.pitch != 0) {
                const double per_column =
                    static_cast<double>(o.scale->num) / static_cast<double>(std::max<uint64_t>(o.scale->den, 1));
                o.pitch_ratio = static_cast<double>(o.fit->pitch) * per_column / o.pitch;
            }
        }
    }

    if (want == kestro::FramingMechanism::Perforation) {
        // Where the unit moves the strip for each entry it was sent.
        const std::vector<emu::MeasuredFrame> measured = rig.unit->measured_frames();
        for (const kestro::Rect& r : found->frames) {
            auto m = std::find_if(measured.begin(), measured.end(),
                                  [&](const emu::MeasuredFrame& f) { return f.top == r.top; });
            if (m == measured.end()) {
                o.error = "a found frame is not in the measured table";
                return o;
            }
            o.found_tops.push_back(
                film.position_of(emu::PerforationCount{m->perf_number, m->perf_decimal, m->pulse_number}));
            o.found_lengths.push_back(r.bottom - r.top);
        }
    } else {
        for (const kestro::Rect& r : found->frames) {
            o.found_tops.push_back(r.top);
            o.found_lengths.push_back(r.bottom - r.top);
        }
    }

    // Each found frame goes to the true frame it covers most, if by more
    // than half that frame's length.
    o.states.assign(o.truth.size(), State::Missed);
    o.offsets.assign(o.truth.size(), 0);
    o.centre_offsets.assign(o.truth.size(), 0);
    std::vector<bool> taken(o.truth.size(), false);
    for (std::size_t j = 0; j < o.found_tops.size(); ++j) {
        const int64_t ft = o.found_tops[j];
        const int64_t fb = ft + o.found_lengths[j];
        std::size_t best = o.truth.size();
        int64_t best_overlap = 0;
        for (std::size_t i = 0; i < o.truth.size(); ++i) {
            const int64_t overlap = std::min<int64_t>(fb, o.truth[i].bottom) - std::max<int64_t>(ft, o.truth[i].top);
            if (overlap * 2 > int64_t{o.truth[i].bottom} - o.truth[i].top && overlap > best_overlap) {
                best = i;
                best_overlap = overlap;
            }
        }
        if (best == o.truth.size() || taken[best]) {
            ++o.false_frames;
            continue;
        }
        taken[best] = true;
        if (o.truth[best].blank()) {
            ++o.on_blank;
            continue;
        }
        const emu::FrameTruth& t = o.truth[best];
        o.offsets[best] = ft - t.top;
        o.centre_offsets[best] = (2 * ft + o.found_lengths[j] - t.top - int64_t{t.bottom}) / 2;
        const double limit = 0.01 * o.pitch;
        o.states[best] = std::abs(static_cast<double>(o.offsets[best])) <= limit          ? State::Placed
                         : std::abs(static_cast<double>(o.centre_offsets[best])) <= limit ? State::Centred
                                                                                          : State::Found;
    }
    for (std::size_t i = 0; i < o.truth.size(); ++i) {
        if (o.truth[i].blank()) continue;
        ++o.frames;
        if (o.states[i] != State::Missed) ++o.found;
        if (o.states[i] == State::Placed) ++o.placed;
        if (o.states[i] == State::Placed || o.states[i] == State::Centred) ++o.centred;
    }
    for (std::size_t i = 0; i < o.truth.size(); ++i) {
        if (o.truth[i].blank() || o.states[i] != State::Missed) continue;
        bool before = false, after = false;
        for (std::size_t k = 0; k < o.truth.size(); ++k) {
            if (o.truth[k].blank() || o.states[k] == State::Missed) continue;
            (k < i ? before : after) = true;
        }
        ++(before && after ? o.missed_between : o.missed_at_ends);
    }
    return o;
}

std::string fmt_row(const char* mechanism, const char* kind) {
    char head[32];
    std::snprintf(head, sizeof head, "%-11s %-8s", mechanism, kind);
    return head;
}

// " frames found% middle%" of a count of frames, found and centred.
std::string share_cell(const std::array<std::size_t, 3>& counts) {
    char cell[64];
    const double n = counts[0] ? static_cast<double>(counts[0]) : 1;
    std::snprintf(cell, sizeof cell, " %5zu %6.1f%% %6.1f%%", counts[0], 100.0 * static_cast<double>(counts[1]) / n,
                  100.0 * static_cast<double>(counts[2]) / n);
    return cell;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

void print_strip(const Outcome& o) {
    std::string contents;
    for (const emu::FrameTruth& f : o.truth) contents += content_letter(f.content);
    std::printf(
        "  %-7s seed %3u  %zu/%zu frames %-8s dust %d slip %+3d/1000  found %zu/%zu centred %zu false %zu "
        "on-blank %zu",
        emu::model_name(o.strip.model), o.strip.seed, o.truth.size(), o.holder_places, contents.c_str(),
        o.strip.spec.dust ? 1 : 0, o.strip.spec.feed_slip_per_mille, o.found, o.frames, o.centred, o.false_frames,
        o.on_blank);
    if (o.contrast) std::printf("  contrast %.3f", static_cast<double>(*o.contrast));
    std::printf("\n");
    if (!o.error.empty()) {
        std::printf("      error: %s\n", o.error.c_str());
        return;
    }
    if (o.scale && o.scale->num != 0) {
        // The fit in thumbnail columns beside the true frames there.
        const double per_column =
            static_cast<double>(o.scale->num) / static_cast<double>(std::max<uint64_t>(o.scale->den, 1));
        std::printf("      columns (%.3f addresses each): length %llu", per_column,
                    static_cast<unsigned long long>(o.fit_length));
        if (o.fit) {
            std::printf(", fit pitch %llu (true %.1f) %s", static_cast<unsigned long long>(o.fit->pitch),
                        o.pitch / per_column, kestro::debug_string(o.fit->frames).c_str());
        } else {
            std::printf(", no fit");
        }
        std::printf(", true [");
        for (std::size_t i = 0; i < o.truth.size(); ++i) {
            std::printf("%s%.0f..%.0f", i ? ", " : "", (o.truth[i].top - double(o.first_origin)) / per_column,
                        (o.truth[i].bottom - double(o.first_origin)) / per_column);
        }
        std::printf("]\n");
    }
    std::printf("      true top+length:");
    for (std::size_t i = 0; i < o.truth.size(); ++i) {
        const char mark = o.truth[i].blank()              ? 'b'
                          : o.states[i] == State::Placed  ? '='
                          : o.states[i] == State::Centred ? 'c'
                          : o.states[i] == State::Found   ? '~'
                                                          : 'x';
        std::printf(" %u+%u%c", o.truth[i].top, o.truth[i].bottom - o.truth[i].top, mark);
        if (!o.truth[i].blank() && o.states[i] != State::Missed) {
            std::printf("(%+lld/%+lld)", static_cast<long long>(o.offsets[i]),
                        static_cast<long long>(o.centre_offsets[i]));
        }
    }
    std::printf("\n      found top+length:");
    for (std::size_t j = 0; j < o.found_tops.size(); ++j)
        std::printf(" %lld+%u", static_cast<long long>(o.found_tops[j]), o.found_lengths[j]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t strips = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100;
    const std::size_t worst = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
    if (strips == 0) {
        std::fprintf(stderr, "usage: frames_bench [strips] [worst]\n");
        return 2;
    }

    struct Row {
        kestro::FramingMechanism mechanism;
        std::vector<Model> models;
    };
    const std::vector<Row> rows = {
        {kestro::FramingMechanism::Thumbnail, {Model::LS8000, Model::LS9000}},
        {kestro::FramingMechanism::Perforation, {Model::LS50, Model::LS5000}},
    };
    std::vector<std::string> table;
    std::vector<std::string> by_content;
    std::vector<std::string> extra;
    std::vector<std::string> by_contrast;
    int status = 0;
    for (const Row& row : rows) {
        for (FilmKind kind : {FilmKind::Negative, FilmKind::Slide}) {
            const char* kind_name = kind == FilmKind::Negative ? "negative" : "slide";
            std::vector<Outcome> outcomes;
            for (Model model : row.models) {
                const std::size_t places = emu::Unit(model).film().holder().places.size();
                const bool feeder = row.mechanism == kestro::FramingMechanism::Perforation;
                for (uint32_t seed = 1; seed <= strips; ++seed)
                    outcomes.push_back(run_strip(strip_for(seed, model, kind, places, feeder), row.mechanism));
            }
            // Strips with no picture on them: every frame found there is false.
            std::array<std::array<std::size_t, 3>, 2> empty{};  // strips, strips with frames, frames
            for (Empty what : {Empty::Holder, Empty::BareFilm}) {
                for (Model model : row.models) {
                    const bool feeder = row.mechanism == kestro::FramingMechanism::Perforation;
                    for (uint32_t seed = 1; seed <= std::max<uint32_t>(strips / 2, 1); ++seed) {
                        const Outcome o = run_strip(empty_strip(seed, model, kind, what, feeder), row.mechanism);
                        auto& e = empty[static_cast<std::size_t>(what)];
                        if (!o.error.empty()) {
                            std::printf("  empty strip %s seed %u: %s\n", emu::model_name(model), seed,
                                        o.error.c_str());
                            status = 1;
                            continue;
                        }
                        ++e[0];
                        if (!o.found_tops.empty()) ++e[1];
                        e[2] += o.found_tops.size();
                    }
                }
            }

            std::size_t frames = 0, found = 0, placed = 0, centred = 0, false_frames = 0, on_blank = 0, errors = 0,
                        clean = 0, at_ends = 0, between = 0, fitted = 0, off_pitch = 0, differ = 0;
            std::array<std::array<std::size_t, 3>, 5> content{};  // frames, found, centred
            std::array<std::array<std::size_t, 3>, 3> contrast{};  // Picture frames by contrast: low, normal, high
            std::vector<double> thread, process, fit, exhaustive;
            for (const Outcome& o : outcomes) {
                if (!o.error.empty()) {
                    ++errors;
                    continue;
                }
                if (o.scale) {
                    fit.push_back(o.fit_ms);
                    exhaustive.push_back(o.exhaustive_ms);
                    if (!o.same_fit) ++differ;
                }
                if (o.pitch_ratio > 0) {
                    ++fitted;
                    if (o.pitch_ratio > 1.2 || o.pitch_ratio < 1 / 1.2) ++off_pitch;
                }
                for (std::size_t i = 0; i < o.truth.size(); ++i) {
                    if (o.truth[i].content != FrameContent::Picture) continue;
                    auto& c = contrast[o.truth[i].contrast < 400 ? 0 : o.truth[i].contrast < 800 ? 1 : 2];
                    ++c[0];
                    if (o.states[i] != State::Missed) ++c[1];
                    if (o.states[i] == State::Placed || o.states[i] == State::Centred) ++c[2];
                }
                frames += o.frames;
                found += o.found;
                placed += o.placed;
                centred += o.centred;
                false_frames += o.false_frames;
                on_blank += o.on_blank;
                at_ends += o.missed_at_ends;
                between += o.missed_between;
                if (o.faults() == 0) ++clean;
                thread.push_back(o.thread_ms);
                process.push_back(o.process_ms);
                for (std::size_t i = 0; i < o.truth.size(); ++i) {
                    auto& c = content[static_cast<std::size_t>(o.truth[i].content)];
                    ++c[0];
                    if (o.states[i] != State::Missed) ++c[1];
                    if (o.states[i] == State::Placed || o.states[i] == State::Centred) ++c[2];
                }
            }
            const double fd = frames ? static_cast<double>(frames) : 1;
            char line[512];
            std::snprintf(line, sizeof line,
                          "%-11s %-8s %6zu %6zu %6.1f%% %6.1f%% %6.1f%% %5zu %5zu %5zu %6zu %7.1f %7.1f %7.1f %7.1f",
                          kestro::to_string(row.mechanism), kind_name, outcomes.size() - errors, frames,
                          100.0 * static_cast<double>(found) / fd, 100.0 * static_cast<double>(placed) / fd,
                          100.0 * static_cast<double>(centred) / fd, false_frames, on_blank, clean, errors,
                          median(thread), mean(thread), median(process), mean(process));
            table.push_back(line);
            std::snprintf(line, sizeof line,
                          "%-11s %-8s %5zu %5zu %6zu %5zu %5zu %6zu %5zu/%-5zu %7.2f %7.2f %7.2f %7.2f %5zu",
                          kestro::to_string(row.mechanism), kind_name, empty[0][0], empty[0][1], empty[0][2],
                          empty[1][0], empty[1][1], empty[1][2], off_pitch, fitted, median(fit), mean(fit),
                          median(exhaustive), mean(exhaustive), differ);
            extra.push_back(line);
            std::string per_contrast = fmt_row(kestro::to_string(row.mechanism), kind_name);
            for (std::size_t c = 0; c < 3; ++c) per_contrast += share_cell(contrast[c]);
            by_contrast.push_back(per_contrast);
            std::string per = fmt_row(kestro::to_string(row.mechanism), kind_name);
            for (std::size_t c = 0; c < 4; ++c) per += share_cell(content[c]);
            char misses[64];
            std::snprintf(misses, sizeof misses, "   %7zu %7zu", at_ends, between);
            per += misses;
            by_content.push_back(per);
            if (errors) status = 1;

            std::printf(
                "== %s, %s film: the worst strips (x missed, ~ found but off by more than 1 %% of the pitch, "
                "c middle within 1 %%, = top within 1 %%, b blank; (top/middle offset) in film addresses)\n",
                kestro::to_string(row.mechanism), kind_name);
            std::vector<const Outcome*> ranked;
            for (const Outcome& o : outcomes)
                if (!o.error.empty() || o.faults() > 0) ranked.push_back(&o);
            std::stable_sort(ranked.begin(), ranked.end(), [](const Outcome* a, const Outcome* b) {
                const bool ea = !a->error.empty(), eb = !b->error.empty();
                if (ea != eb) return ea;
                return a->faults() > b->faults();
            });
            std::printf("  %zu of %zu strips with a miss, a frame off by more than 1 %% or a false frame\n",
                        ranked.size(), outcomes.size());
            for (std::size_t k = 0; k < ranked.size() && k < worst; ++k) print_strip(*ranked[k]);
            std::fflush(stdout);
        }
    }

    std::printf(
        "\nframe discovery over seeds 1..%u per model (Thumbnail: LS-8000 and LS-9000; Perforation: LS-50 and "
        "LS-5000)\n",
        strips);
    std::printf("%-11s %-8s %6s %6s %7s %7s %7s %5s %5s %5s %6s %7s %7s %7s %7s\n", "mechanism", "film", "strips",
                "frames", "found", "top1%", "mid1%", "false", "blank", "clean", "errors", "thr-med", "thr-avg",
                "cpu-med", "cpu-avg");
    for (const std::string& l : table) std::printf("%s\n", l.c_str());
    std::printf(
        "\nby what the frame shows (frames, found, middle within 1 %%), and where the missed frames lie:\n"
        "%-20s %-21s %-21s %-21s %-21s %s\n",
        "", "  Picture", "  Bright", "  Dark", "  LowDetail", "missed: at-ends between");
    for (const std::string& l : by_content) std::printf("%s\n", l.c_str());
    std::printf(
        "\nPicture frames by the scene's contrast (frames, found, middle within 1 %%):\n%-20s %-21s %-21s %-21s\n", "",
        "  low", "  normal", "  high");
    for (const std::string& l : by_contrast) std::printf("%s\n", l.c_str());
    std::printf(
        "\nstrips with no picture (want no frames), grids off the true pitch, and the fit's own CPU time:\n"
        "%-11s %-8s %5s %5s %6s %5s %5s %6s %11s %7s %7s %7s %7s %5s\n",
        "mechanism", "film", "empty", "w/fr", "frames", "bare", "w/fr", "frames", "pitch>1.2x", "fit-med", "fit-avg",
        "all-med", "all-avg", "differ");
    for (const std::string& l : extra) std::printf("%s\n", l.c_str());
    std::printf(
        "\nframes: true frames that are not blank. found: the share of them a found frame covers by more than half.\n"
        "top1%%: the share whose found top is within 0.01 x the true frame pitch (the holder's, between neighbouring\n"
        "places) of the true top; mid1%%: the same for the middles (a found frame is the format's nominal length,\n"
        "the emulated picture shorter). false: found frames on no true frame, or a second on one; blank: found\n"
        "frames on blank frames. clean: strips with every frame found, its middle within 1 %%, nothing false.\n"
        "at-ends: missed frames with no frame found on one side of them (outside what the fit covered);\n"
        "between: missed frames between two found ones. errors: strips whose discovery failed.\n"
        "thr: CPU ms per strip of run_frame_discovery on the calling thread (the library); cpu: the whole\n"
        "process's over the call (the emulated unit making the thumbnail included).\n"
        "Virtual clocks: the unit's mechanical time is not waited.\n"
        "empty: strips on an empty holder (no film); bare: strips of bare film (every frame blank) in every place;\n"
        "w/fr: those of them on which frames were found (and sent to the unit); frames: how many. pitch>1.2x: strips\n"
        "of two or more true frames whose fitted pitch is more than 1.2 x off the true pitch / strips fitted.\n"
        "fit: CPU ms of the strip fit alone on the strip's thumbnail (the pruned grid search); all: the same with\n"
        "every grid scored; differ: strips on which the two answered different fits (want 0).\n");
    return status;
}
