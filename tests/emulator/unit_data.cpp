// The emulated unit's data-type pages: READ(10) and SEND(10).
//
// READ(10): 28 00 code 00 q1 q2 length(24 bits) ctrl. Every page starts with
// a six-byte header (the code, the bits of one element, the length of the
// body as a big-endian u32), then the body; the reply is cut to the
// allocation length, so a six-byte READ gets the header alone and tells the
// host how long the page is. Each page has its own qualifier bytes; others
// are an invalid field in the command block, as is a type page 0xE1 does not
// offer for reading.
//
// SEND(10): 2A 00 code 00 q1 q2 length(24 bits) ctrl with the page as data:
// Boundary (a frame table, inclusive ends), Setup (per window) and Boundary2
// (the measured frame table), each only where page 0xE1 offers the send.
#include <algorithm>

#include "emulator/big_endian.h"
#include "emulator/ccd_rows.h"
#include "emulator/image_stream.h"
#include "emulator/unit.h"
#include "emulator/unit_model.h"
#include "emulator/virtual_clock.h"

namespace kestro::emulator {

namespace {

bool is_window_id(uint8_t id) { return id <= 3 || id == 9; }

std::vector<uint8_t> with_header(uint8_t code, uint8_t bits, std::vector<uint8_t> body) {
    std::vector<uint8_t> page(6 + body.size());
    page[0] = code;
    page[1] = bits;
    wire::store32(page, 2, static_cast<uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), page.begin() + 6);
    return page;
}

// The Setup page of a window as the unit measures it: a base level and one
// entry with the unit's range.
std::vector<uint8_t> default_setup(uint8_t id) {
    std::vector<uint8_t> body = {0x00, 0x00, 0x00};
    wire::put16(body, 256);  // base level
    wire::put32(body, 0);
    wire::put32(body, 0);
    body.push_back(1);  // one entry
    body.push_back(id);
    wire::put32(body, 0);
    wire::put32(body, 0);
    wire::put16(body, 0);     // unit minimum
    wire::put16(body, 4095);  // unit maximum
    return body;
}

}  // namespace

std::optional<std::vector<uint8_t>> Unit::data_page(uint8_t code, uint8_t q1, uint8_t q2, Sense& refusal) const {
    refusal = senses::kInvalidCdbField;
    if (!facts_.offers_read(code)) return std::nullopt;
    auto qualifiers = [&](uint8_t a, uint8_t b) { return q1 == a && q2 == b; };
    std::vector<uint8_t> body;
    switch (code) {
        case kCooperationPage:
            if (!qualifiers(0, 0)) return std::nullopt;
            return with_header(code, 8, cooperation_record_);
        case kBoundaryPage:
            if (!qualifiers(0, 3)) return std::nullopt;
            // The table last taken; before that, a table of no frames.
            body = sent_boundary_page_.empty() ? std::vector<uint8_t>{0x00, 0x04, 0x00, 0x00} : sent_boundary_page_;
            return with_header(code, 8, std::move(body));
        case kAnalogGainPage:
            if (!qualifiers(0, 3)) return std::nullopt;
            for (int channel = 0; channel < 4; ++channel) wire::put16(body, 0x0100);
            return with_header(code, 16, std::move(body));
        case kWhiteBalanceExposurePage: {
            if (!is_window_id(q1) || q2 != 3) return std::nullopt;
            const auto it = startup_exposures_.find(q1);
            wire::put32(body, it == startup_exposures_.end() ? 0 : it->second);
            wire::put32(body, 0x00010000);  // white balance 1.0
            return with_header(code, 32, std::move(body));
        }
        case kSetupPage: {
            if (!is_window_id(q1) || q2 != 0) return std::nullopt;
            const auto it = setup_pages_.find(q1);
            return with_header(code, 8, it == setup_pages_.end() ? default_setup(q1) : it->second);
        }
        case kPerforationPage: {
            if (!qualifiers(0, 0)) return std::nullopt;
            const uint32_t length = static_cast<uint32_t>(4 * perforation_.size() + 1);
            body.clear();
            wire::put24(body, length);
            body.push_back(0x04);
            for (const PerforationReading& r : perforation_) {
                wire::put16(body, r.perf_number);
                body.push_back(static_cast<uint8_t>((r.count_switching ? 0x80 : 0x00) | (r.perf_decimal & 0x7F)));
                body.push_back(r.pulse_number);
            }
            return with_header(code, 8, std::move(body));
        }
        case kBoundary2Page: {
            if (!qualifiers(0, 3)) return std::nullopt;
            const std::size_t n = std::min<std::size_t>(measured_frames_.size(), 255);
            wire::put16(body, static_cast<uint16_t>(8 * n + 2));
            body.push_back(static_cast<uint8_t>(n));
            body.push_back(0);
            for (std::size_t i = 0; i < n; ++i) {
                const MeasuredFrame& f = measured_frames_[i];
                wire::put32(body, f.top);
                wire::put16(body, f.perf_number);
                body.push_back(f.perf_decimal);
                body.push_back(f.pulse_number);
            }
            return with_header(code, 8, std::move(body));
        }
        case kCcdDataPage: {
            if (!qualifiers(0, 1) || !facts_.has_ccd_page) return std::nullopt;
            if (ccd_words_) {
                for (uint16_t v : *ccd_words_) wire::put16(body, v);
                return with_header(code, 16, std::move(body));
            }
            // Curve after curve, by CCD row, then channel: what each row
            // gives at every measuring point (emulator/ccd_rows.h).
            const uint32_t rows = facts_.lines_at_once;
            for (uint32_t r = 0; r < rows; ++r)
                for (uint32_t ch = 0; ch < facts_.ccd_channels; ++ch)
                    for (uint16_t point : facts_.ccd_points) wire::put16(body, ccd_curve_point(point, r, rows, ch));
            return with_header(code, 16, std::move(body));
        }
        default:
            // Offered types this unit keeps no page of.
            return std::nullopt;
    }
}

Reply Unit::read_data(const Command& c) {
    const uint8_t code = c.cdb[2];
    const std::size_t allocation = wire::be24(c.cdb, 6);
    if (code == kImageData) return read_image(c);
    Sense refusal;
    auto page = data_page(code, c.cdb[4], c.cdb[5], refusal);
    if (!page) return Reply::check(refusal);
    Reply r;
    r.data = cut(std::move(*page), allocation);
    return r;
}

// What a kept pass was made from: a SCAN of the same serves its bytes again.
struct Unit::KeptPass {
    PassPlan plan;
    Media media;  // the film depends on the adapter and holder
    uint32_t film_seed = 0;
    FilmSpec film;
    uint32_t full_scale_exposure = 0;
    uint32_t gain = 0;
    uint32_t extra_lines = 0;
    std::shared_ptr<ImageStream> stream;
    SensorNoise noise;
};

void Unit::set_keeps_passes(bool keeps) {
    std::lock_guard lock(mutex_);
    keeps_passes_ = keeps;
    if (!keeps) kept_pass_.reset();
}

std::shared_ptr<ImageStream> Unit::pass_stream(const PassPlan& plan, uint32_t extra_lines) {
    const ScanSettings& settings = scan_settings_;
    if (keeps_passes_ && kept_pass_ && kept_pass_->plan == plan && kept_pass_->media == media_ &&
        kept_pass_->film_seed == settings.film_seed && kept_pass_->film == film_spec_ &&
        kept_pass_->full_scale_exposure == settings.exposure.full_scale_exposure &&
        kept_pass_->gain == settings.exposure.gain && kept_pass_->noise == settings.exposure.noise &&
        kept_pass_->extra_lines == extra_lines) {
        return kept_pass_->stream;
    }
    auto stream = std::make_shared<ImageStream>(plan, film_locked(), settings.exposure, extra_lines);
    if (keeps_passes_) {
        stream->keep_bytes();
        kept_pass_ = std::make_shared<KeptPass>(KeptPass{plan, media_, settings.film_seed, film_spec_,
                                                         settings.exposure.full_scale_exposure, settings.exposure.gain,
                                                         extra_lines, stream, settings.exposure.noise});
    }
    return stream;
}

// READ(10) of image data: whole READ units of the pass, the qualifier naming
// the sample width.
Reply Unit::read_image(const Command& c) {
    if (!scan_) return Reply::check(senses::kOutOfSequence);
    ScanState& s = *scan_;
    if (!s.stream) return Reply::check(senses::kInvalidCdbField);
    const PassPlan& plan = s.stream->plan();
    const uint16_t qualifier = wire::be16(c.cdb, 4);
    const uint16_t expected = plan.sample_bytes == 1 ? 0x0000 : plan.sample_bytes == 2 ? 0x0001 : 0x0003;
    if (qualifier != expected) return Reply::check(senses::kInvalidCdbField);
    const uint64_t asked = wire::be24(c.cdb, 6);
    ++s.image_reads;
    if (asked == 0) return Reply::good();
    if (!plan.whole_records(s.position, asked)) return Reply::check(senses::kInvalidCdbField);
    uint64_t give = std::min<uint64_t>(asked, s.end - s.position);
    const bool ili = s.faults.ili_on_read != 0 && s.faults.ili_on_read == s.image_reads;
    const uint64_t missing = s.faults.ili_missing;
    if (ili) give = std::min<uint64_t>(give, asked - std::min<uint64_t>(asked, missing));
    // The READ's time on the link runs from when the unit took it: making
    // the bytes (real time on a steady clock) is part of it, as on a unit
    // whose CCD reads while its link sends.
    const TimePoint taken = clock_.now();
    Reply r;
    r.data.resize(static_cast<std::size_t>(give));
    s.stream->read(s.position, r.data);
    s.position += give;
    if (link_rate_.bytes_per_second != 0 || link_rate_.turnaround != Duration{}) {
        Duration d = link_rate_.turnaround;
        if (link_rate_.bytes_per_second != 0) {
            d += std::chrono::duration_cast<Duration>(
                std::chrono::nanoseconds(static_cast<int64_t>(give * 1'000'000'000ull / link_rate_.bytes_per_second)));
        }
        const Duration spent = std::chrono::duration_cast<Duration>(clock_.now() - taken);
        if (spent < d) let_time_pass(clock_, d - spent);
    }
    // The last byte handed out ends the scan (`s` is gone with it).
    if (s.position >= s.end) scan_.reset();
    if (ili && give < asked) {
        r.status = kStatusCheckCondition;
        r.sense = senses::kInvalidCdbField;
        r.ili = true;
        // What the unit says it lacked; a fault that claims more than the
        // READ asked for says so.
        r.information = static_cast<uint32_t>(std::max<uint64_t>(asked - give, missing));
    }
    return r;
}

Reply Unit::send_data(const Command& c) {
    const uint8_t code = c.cdb[2];
    const uint8_t q1 = c.cdb[4];
    const uint8_t q2 = c.cdb[5];
    const std::size_t length = wire::be24(c.cdb, 6);
    if (!facts_.offers_send(code)) return Reply::check(senses::kInvalidCdbField);
    if (c.data.size() != length) return Reply::check(senses::kParameterListLength);
    const std::span<const uint8_t> d = c.data;
    switch (code) {
        case kBoundaryPage: {
            if (q1 != 0 || q2 != 3) return Reply::check(senses::kInvalidCdbField);
            // u16 length of the whole page, the count, a zero byte, then per
            // frame top, left, bottom and right (inclusive ends).
            const std::size_t n = length >= 4 ? d[2] : 0;
            if (n == 0 || wire::be16(d, 0) != 16 * n + 4 || length != 16 * n + 4) {
                return Reply::check(senses::kInvalidParameterField);
            }
            if (n > boundary_capacity_) return Reply::check(senses::kInvalidCdbField);
            std::vector<SentFrame> frames;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t at = 4 + 16 * i;
                const SentFrame f{wire::be32(d, at), wire::be32(d, at + 4), wire::be32(d, at + 8),
                                  wire::be32(d, at + 12)};
                if (f.bottom < f.top || f.right < f.left) return Reply::check(senses::kInvalidParameterField);
                frames.push_back(f);
            }
            sent_frames_ = std::move(frames);
            sent_boundary_page_.assign(d.begin(), d.end());
            return Reply::good();
        }
        case kSetupPage:
            if (!is_window_id(q1) || q2 != 0) return Reply::check(senses::kInvalidCdbField);
            if (length < 14) return Reply::check(senses::kInvalidParameterField);
            setup_pages_[q1].assign(d.begin(), d.end());
            return Reply::good();
        case kBoundary2Page: {
            if (q1 != 0 || q2 != 3) return Reply::check(senses::kInvalidCdbField);
            // u16 length of what follows it, the count, a zero byte, then per
            // entry top, perforation count, its fraction and the pulse count.
            const std::size_t n = length >= 4 ? d[2] : 0;
            if (length < 4 || wire::be16(d, 0) != 8 * n + 2 || length != 8 * n + 4) {
                return Reply::check(senses::kInvalidParameterField);
            }
            std::vector<MeasuredFrame> frames;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t at = 4 + 8 * i;
                frames.push_back(MeasuredFrame{wire::be32(d, at), wire::be16(d, at + 4), d[at + 6], d[at + 7]});
            }
            measured_frames_ = std::move(frames);
            return Reply::good();
        }
        default: return Reply::check(senses::kInvalidCdbField);
    }
}

}  // namespace kestro::emulator
