// The emulated unit's command table and the handlers of its commands other
// than the data-type pages (unit_data.cpp).
#include <algorithm>

#include "emulator/image_stream.h"
#include "emulator/opcodes.h"
#include "emulator/pages.h"
#include "emulator/unit.h"
#include "emulator/unit_model.h"

namespace kestro::emulator {

namespace {

bool is_window_id(uint8_t id) { return id <= 3 || id == 9; }

bool is_depth(uint8_t bits) { return bits == 1 || bits == 8 || bits == 10 || bits == 12 || bits == 14 || bits == 16; }

Reply data_in(std::vector<uint8_t> data, std::size_t allocation) {
    Reply r;
    r.data = cut(std::move(data), allocation);
    return r;
}

}  // namespace

std::span<const Unit::CommandRow> Unit::command_table() {
    // opcode, block length, runs during mechanical work, runs during a scan,
    // answered first, handler. Constant, with nothing to destroy at exit: a
    // thread the process does not wait for may still be running a command.
    static constexpr CommandRow kTable[] = {
        {{opcodes::kTestUnitReady, 6, false, true, false}, &Unit::test_unit_ready},
        {{opcodes::kInquiry, 6, true, true, true}, &Unit::inquiry},
        {{opcodes::kModeSelect, 6, false, false, false}, &Unit::mode_select},
        {{opcodes::kReserveUnit, 6, true, true, false}, &Unit::reserve_unit},
        {{opcodes::kReleaseUnit, 6, true, true, false}, &Unit::release_unit},
        {{opcodes::kScan, 6, false, false, false}, &Unit::scan},
        {{opcodes::kSendDiagnostic, 6, true, true, false}, &Unit::send_diagnostic},
        {{opcodes::kSetWindow, 10, false, false, false}, &Unit::set_window},
        {{opcodes::kGetWindow, 10, false, false, false}, &Unit::get_window},
        {{opcodes::kRead, 10, false, true, false}, &Unit::read_data},
        {{opcodes::kSend, 10, false, false, false}, &Unit::send_data},
        {{opcodes::kAbort, 6, true, true, false}, &Unit::abort_scan},
        {{opcodes::kExecute, 6, false, false, false}, &Unit::execute_operation},
        {{opcodes::kSetOperation, 10, false, false, false}, &Unit::set_operation},
        {{opcodes::kGetParameter, 10, false, true, false}, &Unit::get_parameter},
    };
    return kTable;
}

Reply Unit::test_unit_ready(const Command&) {
    if (scan_ && scan_->stale) return Reply::check(senses::kOutOfSequence);
    if (reports_no_medium_ && !medium_in()) return Reply::check(senses::kNoMedium);
    return Reply::good();
}

Reply Unit::inquiry(const Command& c) {
    if (!answers_) return Reply::check(Sense{0x04, 0x44, 0x00, 0x00});
    const std::size_t allocation = c.cdb[4];
    if ((c.cdb[1] & 0x01) == 0) {
        if (c.cdb[2] != 0) return Reply::check(senses::kInvalidCdbField);
        return data_in(standard_inquiry(), allocation);
    }
    // Pages 0xC1 and 0xC8 follow the loaded medium; the others are fixed. A
    // page the model does not have is an invalid field in the command block.
    switch (c.cdb[2]) {
        case 0xC1: return data_in(mechanics_page(), allocation);
        case 0xD1: return data_in(reading_page(), allocation);
        case 0xC8:
            if (!facts_.publishes_frames) return Reply::check(senses::kInvalidCdbField);
            return data_in(frames_page(), allocation);
        default: break;
    }
    auto page = vendor_page(model_, c.cdb[2]);
    if (!page) return Reply::check(senses::kInvalidCdbField);
    return data_in(std::move(*page), allocation);
}

// Page 0xD1 with the scanning kinds and analog controls a test set in place
// of the model's.
std::vector<uint8_t> Unit::reading_page() const {
    std::vector<uint8_t> page = vendor_page(model_, 0xD1).value_or(std::vector<uint8_t>{});
    auto put = [&](std::size_t at, const std::optional<uint8_t>& value) {
        if (value && at < page.size() && (page[at] & 0x80) == 0) page[at] = *value;
    };
    put(facts_.scan_kinds_at, scan_kinds_);
    put(facts_.analog_controls_at, analog_controls_);
    return page;
}

// The unit's AE: for each window, the exposure that brings the brightest
// point of the film it covers (sampled at the window's pitch) to 15/16 of
// full scale under the unit's response, sample = t x full x e x gain /
// (65535 x full-scale exposure x 256), kept inside the exposure range. An
// opaque window gets the longest exposure. With AE_WB the colour windows all
// take the smallest colour exposure. Windows the unit cannot lay a pass out
// for are not metered.
std::map<uint8_t, uint32_t> Unit::meter(const std::vector<UnitWindow>& windows) const {
    std::map<uint8_t, uint32_t> found;
    std::optional<PassPlan> plan = plan_pass(windows, optics_locked(), std::nullopt);
    if (!plan) return found;
    position_film_locked(*plan);  // the film under the windows, as for an image pass
    const FilmStrip film = film_locked();
    const Exposure& response = scan_settings_.exposure;
    const uint64_t lo = facts_.exposure_min;
    const uint64_t hi = std::max(facts_.exposure_max, facts_.exposure_min);
    bool balance = false;
    for (const UnitWindow& w : windows) {
        uint32_t brightest = 0;
        for (uint32_t line = 0; line < plan->lines; ++line) {
            const uint64_t y = static_cast<uint64_t>(std::max<int64_t>(plan->film_line(line), 0));
            for (uint32_t p = 0; p < plan->pixels; ++p) {
                const uint64_t x = uint64_t{plan->x0} + uint64_t{p} * plan->x_pitch;
                brightest = std::max<uint32_t>(
                    brightest, film.transmittance(static_cast<uint32_t>(std::min<uint64_t>(x, UINT32_MAX)),
                                                  static_cast<uint32_t>(std::min<uint64_t>(y, UINT32_MAX)), w.id));
            }
        }
        uint64_t e = hi;
        if (brightest != 0 && response.gain != 0) {
            // 15 x 65535 x 2^32 x 256 stays below 2^64.
            e = uint64_t{15} * 65535 * response.full_scale_exposure * 256 / (uint64_t{16} * brightest * response.gain);
        }
        found[w.id] = static_cast<uint32_t>(std::clamp(e, lo, hi));
        balance = balance || (w.kind & 0x40) != 0;
    }
    if (balance) {
        std::optional<uint32_t> smallest;
        for (const auto& [id, e] : found)
            if (id != kInfraredChannel) smallest = std::min(smallest.value_or(e), e);
        for (auto& [id, e] : found)
            if (id != kInfraredChannel) e = *smallest;
    }
    return found;
}

// Page 0xC1 with the loaded medium's codes, and the largest transfer a test
// set in place of the model's.
std::vector<uint8_t> Unit::mechanics_page() const {
    std::vector<uint8_t> page = vendor_page(model_, 0xC1).value_or(std::vector<uint8_t>{});
    if (facts_.adapter_at < page.size()) page[facts_.adapter_at] = media_.adapter;
    if (facts_.holder_at < page.size()) page[facts_.holder_at] = media_.holder;
    if (largest_transfer_ && facts_.transfer_at + 2 <= page.size()) {
        page[facts_.transfer_at] = static_cast<uint8_t>(*largest_transfer_ >> 8);
        page[facts_.transfer_at + 1] = static_cast<uint8_t>(*largest_transfer_ & 0xFF);
    }
    return page;
}

std::vector<uint8_t> Unit::frames_page() const {
    // Count, then left, top, width and length of each slot; the page's
    // one-byte length holds at most 15 slots.
    const std::size_t n = std::min<std::size_t>(media_.frames.size(), 15);
    std::vector<uint8_t> page = {0x06, 0xC8, 0x00, static_cast<uint8_t>(1 + 16 * n), static_cast<uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const FrameSlot& f = media_.frames[i];
        wire::put32(page, f.left);
        wire::put32(page, f.top);
        wire::put32(page, f.width);
        wire::put32(page, f.length);
    }
    return page;
}

// MODE SELECT(6) with page format: a 4-byte header without block descriptors
// and the measurement-units page (code 3, six bytes: unit, reserved, divisor,
// reserved). The unit counts in inches only.
Reply Unit::mode_select(const Command& c) {
    if ((c.cdb[1] & 0x01) != 0 || (c.cdb[1] & 0x10) == 0) return Reply::check(senses::kInvalidCdbField);
    const std::size_t length = c.cdb[4];
    if (c.data.size() != length) return Reply::check(senses::kParameterListLength);
    if (length == 0) return Reply::good();
    if (length < 4) return Reply::check(senses::kParameterListLength);
    if (c.data[3] != 0) return Reply::check(senses::kInvalidParameterField);
    std::optional<uint16_t> divisor;
    for (std::size_t at = 4; at < length;) {
        if (at + 2 > length) return Reply::check(senses::kParameterListLength);
        const uint8_t code = c.data[at] & 0x3F;
        const std::size_t page_length = c.data[at + 1];
        if (at + 2 + page_length > length) return Reply::check(senses::kParameterListLength);
        if (code != 0x03 || page_length != 6) return Reply::check(senses::kInvalidParameterField);
        const uint16_t value = wire::be16(c.data, at + 4);
        if (c.data[at + 2] != 0 || value == 0) return Reply::check(senses::kInvalidParameterField);
        divisor = value;
        at += 2 + page_length;
    }
    if (divisor) divisor_ = *divisor;
    return Reply::good();
}

// RESERVE UNIT and RELEASE UNIT of the unit as a whole (no third party, no
// extents). A reservation held by another host is turned away before this.
Reply Unit::reserve_unit(const Command& c) {
    if ((c.cdb[1] & 0x11) != 0) return Reply::check(senses::kInvalidCdbField);
    reserved_by_ = c.host;
    return Reply::good();
}

Reply Unit::release_unit(const Command& c) {
    if ((c.cdb[1] & 0x11) != 0) return Reply::check(senses::kInvalidCdbField);
    if (reserved_by_ == c.host) reserved_by_.reset();
    return Reply::good();
}

// SCAN: the data-out phase lists the window identifiers to read, each of a
// window the unit holds; the default window (0) only alone.
Reply Unit::scan(const Command& c) {
    const std::size_t n = c.cdb[4];
    if (n == 0) return Reply::check(senses::kInvalidCdbField);
    if (c.data.size() != n) return Reply::check(senses::kParameterListLength);
    if (!medium_in()) return Reply::check(senses::kNoMedium);
    ScanState s;
    for (uint8_t id : c.data) {
        const auto w = windows_.find(id);
        if (w == windows_.end() || std::find(s.ids.begin(), s.ids.end(), id) != s.ids.end() || (id == 0 && n > 1)) {
            return Reply::check(senses::kBadWindowCombination);
        }
        s.ids.push_back(id);
        s.windows.push_back(w->second);
    }
    const std::optional<PassPlan> plan = plan_pass(s.windows, optics_locked(), scan_settings_.truncation);
    // What the host must know before it reads: the truncation, then the
    // surplus of a multi-line registration. SCAN sent again after each
    // request goes on to the next.
    if (!scan_requests_) {
        scan_requests_.emplace();
        if (scan_settings_.truncation) scan_requests_->push_back({6, scan_settings_.truncation->record()});
        if (scan_faults_.extra_lines > 0 && plan) {
            std::vector<uint8_t> g = {4, 0, 0, 0, 0};
            wire::put16(g, static_cast<uint16_t>(plan->line_bytes()));
            wire::put16(g, static_cast<uint16_t>(plan->lines + scan_faults_.extra_lines));
            g.push_back(static_cast<uint8_t>(plan->bits));
            wire::put16(g, static_cast<uint16_t>(plan->lines));
            g.push_back(static_cast<uint8_t>(plan->readings));
            wire::put16(g, static_cast<uint16_t>(facts_.line_gap));
            scan_requests_->push_back({4, std::move(g)});
        }
    }
    if (!scan_requests_->empty()) {
        CooperationRequest request = std::move(scan_requests_->front());
        scan_requests_->pop_front();
        cooperation_record_ = std::move(request.record);
        return Reply::check(Sense{0x09, 0x80, request.code, 0});
    }
    scan_requests_.reset();
    s.faults = scan_faults_;
    const bool metering =
        std::any_of(s.windows.begin(), s.windows.end(), [](const UnitWindow& w) { return (w.kind & 0x60) != 0; });
    if (metering) {
        // The AE pass runs during the warm-up and hands out no image data.
        s.metered = meter(s.windows);
    } else if (plan) {
        // The film goes where the unit puts it; a thumbnail counts perforations.
        PassPlan placed = *plan;
        position_film_locked(placed);
        count_perforations_locked(placed);
        s.stream = pass_stream(placed, s.faults.extra_lines);
        s.end = s.stream->size();
        if (s.faults.end_after_records) {
            // Walk the READ units from the start of the pass.
            uint64_t at = 0;
            for (uint64_t k = 0; k < *s.faults.end_after_records && at < s.end; ++k) {
                at += at % plan->record_cycle == 0 ? plan->first_record : plan->later_record;
            }
            s.end = std::min(s.end, at);
        }
    }
    scan_ = std::move(s);
    start_activity(timing_.scan_warm_up, 4, armed_failure_, true);
    return Reply::good();
}

// SEND DIAGNOSTIC, self-test only, no parameter list: answers the sense that
// refines the last mechanism fault, once.
Reply Unit::send_diagnostic(const Command& c) {
    if ((c.cdb[1] & 0x04) == 0 || c.cdb[3] != 0 || c.cdb[4] != 0) return Reply::check(senses::kInvalidCdbField);
    if (activity_ && !activity_running(c.now) && activity_->failure) {
        diagnostic_ = activity_->failure;
        if (activity_->warm_up) scan_.reset();
        activity_.reset();
    }
    if (!diagnostic_) return Reply::good();
    const Sense s = *diagnostic_;
    diagnostic_.reset();
    return Reply::check(s);
}

// Why the unit refuses a window (nothing: it takes it).
std::optional<Sense> Unit::window_refusal(const UnitWindow& w) const {
    const bool thumbnail = (w.kind & 0x02) != 0;
    const uint16_t min_dpi = thumbnail ? facts_.thumbnail_min_dpi : facts_.x.min_dpi;
    const uint16_t max_dpi = thumbnail ? facts_.thumbnail_max_dpi : facts_.x.max_dpi;
    const bool bad = !is_window_id(w.id) || w.x_dpi < min_dpi || w.x_dpi > max_dpi || w.x < facts_.x.first_origin ||
                     w.x > facts_.x.last_origin || w.y < facts_.y.first_origin || w.y > facts_.y.last_origin ||
                     w.width == 0 || w.length == 0 || uint64_t{w.x} + w.width > facts_.sensor_limit ||
                     !is_depth(w.bits) || w.padding != 0 || w.bit_ordering != 0 || w.compression_type != 0 ||
                     w.compression_argument != 0;
    if (bad) return senses::kInvalidParameterField;
    return std::nullopt;
}

// SET WINDOW: an 8-byte header whose bytes 6-7 give the descriptor length,
// then whole descriptors. Every window is checked before any is kept.
Reply Unit::set_window(const Command& c) {
    const std::size_t length = wire::be24(c.cdb, 6);
    if (c.data.size() != length || length < 8) return Reply::check(senses::kParameterListLength);
    const std::size_t stride = wire::be16(c.data, 6);
    if (stride < 50) return Reply::check(senses::kInvalidParameterField);
    if (length - 8 < stride || (length - 8) % stride != 0) return Reply::check(senses::kParameterListLength);
    std::vector<UnitWindow> taken;
    for (std::size_t at = 8; at < length; at += stride) {
        const UnitWindow w = UnitWindow::from_bytes(c.data.subspan(at, 50));
        if (const auto refusal = window_refusal(w)) return Reply::check(*refusal);
        taken.push_back(w);
    }
    for (const UnitWindow& w : taken) windows_[w.id] = w;
    // New windows start the SCAN's requests over: what was left of them
    // described the old windows' pass.
    scan_requests_.reset();
    return Reply::good();
}

// GET WINDOW: all windows, or the one named in byte 5 when byte 1 bit 0 is
// set; a header whose bytes 0-1 count the bytes after them and whose bytes
// 6-7 give the stride, then the descriptors by identifier.
Reply Unit::get_window(const Command& c) {
    const std::size_t allocation = wire::be24(c.cdb, 6);
    std::vector<const UnitWindow*> list;
    if ((c.cdb[1] & 0x01) != 0) {
        const auto w = windows_.find(c.cdb[5]);
        if (w == windows_.end()) return Reply::check(senses::kInvalidCdbField);
        list.push_back(&w->second);
    } else {
        for (const auto& [id, w] : windows_) list.push_back(&w);
    }
    std::vector<uint8_t> reply;
    wire::put16(reply, static_cast<uint16_t>(6 + list.size() * window_stride_));
    reply.insert(reply.end(), 4, 0);
    wire::put16(reply, window_stride_);
    for (const UnitWindow* w : list) {
        const auto bytes = w->bytes();
        std::vector<uint8_t> piece(bytes.begin(), bytes.end());
        piece.resize(window_stride_, 0);
        reply.insert(reply.end(), piece.begin(), piece.end());
    }
    return data_in(std::move(reply), allocation);
}

// ABORT: ends a scan in progress (ours or one left by an earlier process) with
// its warm-up; the mechanism then goes back, for the unit's stopping time.
// Mechanical work other than the warm-up goes on.
Reply Unit::abort_scan(const Command& c) {
    scan_requests_.reset();
    // A unit that ignores ABORT goes on until its data has been read off.
    if (scan_ && scan_->faults.ignore_abort && scan_->stream && scan_->position < scan_->end) return Reply::good();
    if (!scan_) return Reply::good();
    // An AE pass that has run leaves its exposures in the windows.
    if (scan_->metered && !activity_running(c.now)) {
        for (const auto& [id, exposure] : *scan_->metered) {
            if (auto w = windows_.find(id); w != windows_.end()) w->second.exposure = exposure;
        }
    }
    scan_.reset();
    if (activity_ && activity_->warm_up) activity_.reset();
    if (timing_.scan_stop > Duration::zero() && !activity_running(c.now)) start_activity(timing_.scan_stop, 1, {});
    return Reply::good();
}

// The set-operation command: an offered operation code in byte 2 and the
// 9-byte block (color, first, second) as its data.
Reply Unit::set_operation(const Command& c) {
    const uint8_t code = c.cdb[2];
    if (!facts_.offers_operation(code) || wire::be24(c.cdb, 6) != 9) return Reply::check(senses::kInvalidCdbField);
    if (c.data.size() != 9) return Reply::check(senses::kParameterListLength);
    PendingOperation op{code, c.data[0], wire::be32(c.data, 1), wire::be32(c.data, 5), armed_failure_};
    switch (code) {
        case kOpFocusMove:
            if (op.first < facts_.focus_min || op.first > facts_.focus_max) {
                return Reply::check(senses::kInvalidParameterField);
            }
            break;
        case kOpColorAutoFocus:
            if (op.color == 0 || !is_window_id(op.color)) return Reply::check(senses::kInvalidParameterField);
            [[fallthrough]];
        case kOpAutoFocus:
            if (op.first < facts_.x.first_origin || op.first > facts_.x.last_origin ||
                op.second < facts_.y.first_origin || op.second > facts_.y.last_origin) {
                return Reply::check(senses::kInvalidParameterField);
            }
            break;
        default: break;
    }
    operation_params_[code] = op;
    pending_operation_ = op;
    return Reply::good();
}

// The execute command: runs the operation last set.
Reply Unit::execute_operation(const Command&) {
    if (!pending_operation_) return Reply::check(senses::kOutOfSequence);
    const PendingOperation op = *pending_operation_;
    pending_operation_.reset();
    const std::optional<Sense> failure = op.failure ? op.failure : armed_failure_;
    switch (op.code) {
        case kOpLoad:
            if (media_.adapter == 0) return Reply::check(senses::kNoMedium);
            if (media_.film == Film::None) return Reply::check(senses::kNothingToLoad);
            if (!failure) media_.film = Film::Loaded;
            start_activity(timing_.load, 1, failure);
            break;
        case kOpUnload:
            if (media_.film == Film::None) return Reply::check(senses::kNoMedium);
            if (!failure) {
                if (facts_.offers_operation(kOpLoad)) {
                    media_.film = Film::None;  // the strip goes out, the adapter stays
                } else {
                    media_ = Media::nothing();  // the holder goes out
                }
            }
            start_activity(timing_.unload, 1, failure);
            break;
        case kOpFocusMove:
            if (!failure) lens_ = op.first;
            start_activity(timing_.focus_move, 1, failure);
            break;
        case kOpAutoFocus:
        case kOpColorAutoFocus: {
            if (!medium_in()) return Reply::check(senses::kNoMedium);
            Duration d = timing_.autofocus;
            if (sent_frames_ && !sent_frames_->empty()) {
                const bool inside = std::any_of(sent_frames_->begin(), sent_frames_->end(), [&](const SentFrame& f) {
                    return f.left <= op.first && op.first <= f.right && f.top <= op.second && op.second <= f.bottom;
                });
                if (!inside) d += timing_.homing;
            }
            const std::optional<Sense> focus_failure = failure            ? failure
                                                       : autofocus_fails_ ? std::optional<Sense>(senses::kOutOfFocus)
                                                                          : std::nullopt;
            if (!focus_failure) {
                lens_ = std::clamp<uint32_t>(focus_peak_, facts_.focus_min, facts_.focus_max);
            }
            start_activity(d, 0, focus_failure);
            break;
        }
        case kOpReturnToOrigin: start_activity(timing_.other_operation, 1, failure); break;
        case kOpAutoCalibration: start_activity(timing_.other_operation, 2, failure); break;
        case kOpSetupShading: start_activity(timing_.other_operation, 4, failure); break;
        default: start_activity(timing_.other_operation, 0, failure); break;
    }
    return Reply::good();
}

// The get-parameter command: the 9-byte block of an offered operation. For
// FocusMove the lens position is in `first`; for the others the block last
// set for that operation.
Reply Unit::get_parameter(const Command& c) {
    const uint8_t code = c.cdb[2];
    if (!facts_.offers_operation(code)) return Reply::check(senses::kInvalidCdbField);
    PendingOperation op{};
    if (const auto it = operation_params_.find(code); it != operation_params_.end()) op = it->second;
    if (code == kOpFocusMove) op = PendingOperation{code, 0, lens_, 0, std::nullopt};
    std::vector<uint8_t> block = {op.color};
    wire::put32(block, op.first);
    wire::put32(block, op.second);
    return data_in(std::move(block), wire::be24(c.cdb, 6));
}

}  // namespace kestro::emulator
