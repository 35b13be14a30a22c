#include "session/reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "session/data_pages.h"
#include "session/executor.h"
#include "session/internal.h"
#include "session/session.h"
#include "util/interrupt.h"
#include "util/text.h"

namespace kestro {

using namespace session_detail;

namespace {

constexpr const char* kImage = "kestro::session::image";

using namespace std::chrono_literals;
// An image READ while the pass is read, and while the rest of a pass that
// ended early is read off.
constexpr Duration kReadLimit = 180s;
constexpr Duration kDrainLimit = 20s;

// READs of a read-off the unit refuses or fails in a row before the read-off
// gives up: a unit that turns one READ away often takes the next, and one
// left scanning takes no other command.
constexpr unsigned kReadOffAttempts = 4;

// The sample widths an image READ may name, for a pass whose windows the
// session does not know: 16-bit samples first (a frame scan's), then 8, 32.
constexpr uint8_t kSampleWidths[] = {2, 1, 4};

// The buffers circulating between the reader and the decoding thread.
constexpr std::size_t kChunkBuffers = 3;

uint64_t elapsed_ns(TimePoint from, TimePoint to) {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// The largest READ the transport and the unit allow.
uint64_t largest_read(const Session& session) {
    uint64_t chunk = session.max_transfer();
    if (const auto& unit = session.caps().mechanics.max_transfer) chunk = std::min<uint64_t>(chunk, *unit);
    // A READ(10) carries a 24-bit length.
    return std::min<uint64_t>(chunk, kMaxTransferLength);
}

// What one image READ came to: the bytes received (0 when the stream has
// ended), and whether the unit refused the READ out of sequence, which it
// does only while it holds no scan.
struct ImageRead {
    uint64_t received = 0;
    bool no_scan = false;
};

// One image READ of `buffer.size()` bytes of `sample_bytes`-byte samples: a
// READ the unit refused out of sequence, or of which it said with ILI that
// it had nothing, received 0 bytes.
Result<ImageRead, ScannerError> image_read(Session& session, uint8_t sample_bytes, std::span<uint8_t> buffer,
                                           Duration limit) {
    const uint64_t wanted = buffer.size();
    const auto cdb = image_read_cdb(sample_bytes, static_cast<uint32_t>(wanted));
    KESTRO_TRACE(kImage, "executing image READ", log::field("cdb", lower_hex_list(cdb)), log::field("want", wanted));
    auto done = session.execute_command(cdb, DataPhase::in(buffer), limit);
    if (done) {
        const uint64_t transferred = done->outcome.transferred;
        KESTRO_TRACE(kImage, "image READ completed", log::field("transferred", transferred),
                     log::field("want", wanted));
        // Less than asked, answered GOOD: the unit handed out the last of the pass.
        if (transferred < wanted) {
            session.end_pass();
        } else {
            session.count_pass_bytes(transferred);
        }
        return ImageRead{transferred};
    }
    ScannerError error = std::move(done).error();
    if (error.kind() != ScannerError::Kind::Device) {
        KESTRO_DEBUG(kImage, "image READ failed", log::field("error", display_string(error)));
        return err(std::move(error));
    }
    const DeviceFault& fault = error.fault();
    const std::optional<SenseData>* sense = nullptr;
    if (const auto* rejected = fault.rejected()) {
        if (rejected->reason == IllegalRequest::OutOfSequence) {
            KESTRO_DEBUG(kImage, "end of stream reached");
            session.end_pass();
            return ImageRead{0, true};
        }
        sense = &rejected->sense;
    } else if (const auto* reported = fault.reported()) {
        sense = &reported->sense;
    }
    if (sense && *sense && (*sense)->ili && (*sense)->information) {
        const uint64_t missing = *(*sense)->information;
        KESTRO_DEBUG(kImage, "the unit had less than we asked for", log::field("missing", missing));
        const uint64_t received = missing > wanted ? 0 : wanted - missing;
        session.count_pass_bytes(received);
        return ImageRead{received};
    }
    return err(std::move(error));
}

// After a READ of a read-off that gave less than it asked: whether the pass
// is over. A READ refused out of sequence says so; otherwise only the unit's
// answer to GET WINDOW does (it refuses GET WINDOW out of sequence while it
// holds a scan): a unit may give a READ short and scan on, and a read-off
// that stopped there would leave it refusing every other command.
Result<bool, ScannerError> read_off_over(Session& session, const ImageRead& read) {
    if (read.no_scan) return true;
    bool scanning = false;
    KESTRO_READ(scanning, session.still_scanning());
    if (scanning) KESTRO_DEBUG(kImage, "the unit gave less than asked and still holds the scan, so reading on");
    return !scanning;
}

// The error of a read-off whose READs the unit keeps giving short while it
// holds the scan.
ScannerError short_while_scanning() {
    return invalid_data(
        fmt::format("the unit gave less than asked {} times in a row and still holds the scan", kReadOffAttempts));
}

// Whether `e` ended a stop because the call sends the unit nothing more
// after the user's interrupt: the stop chose to send nothing, it did not
// fail.
bool withheld(const Session& session, const ScannerError& e) {
    return e.kind() == ScannerError::Kind::Cancelled && session.sends_nothing_more();
}

}  // namespace

void session_detail::report_scan_not_stopped(const Session& session, const char* target, const ScannerError& e,
                                             std::optional<uint64_t> remaining) {
    // A unit that took ABORT ends its scan at once; only what would have
    // said so was not asked. Otherwise the scan may still run. Either way the
    // session asks before its next call (the close is one) sends anything
    // else, unless that close follows a call the user interrupted while the
    // unit went quiet; the next open asks too.
    const char* message =
        session.took_abort()
            ? "the unit took ABORT, so the scan stops - the session's next call or the next open checks that it has"
            : "could not stop the scan, so it is left open - the session's next call or the next open stops it";
    // Sending nothing more after the interrupt was the stop's choice, not a
    // failure: the note of why came before.
    const bool chosen = withheld(session, e);
    const log::Level level = chosen ? log::Level::Info : log::Level::Warn;
    if (!log::enabled(level, target)) return;
    std::vector<log::Field> fields;
    if (!chosen) fields.push_back(log::field("e", display_string(e)));
    if (remaining) fields.push_back(log::field("remaining", *remaining));
    log::dispatch(level, target, message, fields);
}

std::array<uint8_t, 10> image_read_cdb(uint8_t sample_bytes, uint32_t length) {
    // Data type 0 (image); byte 5 names the sample width.
    const uint8_t qualifier = sample_bytes == 4 ? 0x03 : sample_bytes == 2 ? 0x01 : 0x00;
    return read_command_block(0x00, {0x00, qualifier}, length);
}

// ---- ImageReader -----------------------------------------------------------

Result<ImageReader, ScannerError> ImageReader::make(Session& session, const ImageLayout& layout) {
    const uint64_t chunk = largest_read(session);
    const uint64_t unit = std::max(layout.first_record, layout.later_record);
    if (chunk < unit) {
        return err(ScannerError::unsupported(
            "image read",
            fmt::format("this unit reads in units of {} bytes, and no more than {} can be transferred at once", unit,
                        chunk)));
    }
    return ImageReader(session, layout, chunk);
}

ImageReader::ImageReader(Session& session, const ImageLayout& layout, uint64_t chunk)
    : layout_(layout), session_(&session), chunk_(chunk), remaining_(pass_bytes(layout)) {}

ImageReader::ImageReader(ImageReader&& other) noexcept
    : layout_(std::move(other.layout_)),
      session_(other.session_),
      chunk_(other.chunk_),
      remaining_(other.remaining_),
      cycle_position_(other.cycle_position_),
      surplus_(other.surplus_),
      finished_(other.finished_),
      closed_(other.closed_) {
    // The moved-from reader has nothing left to close.
    other.finished_ = true;
    other.closed_ = true;
}

ImageReader::~ImageReader() {
    try {
        finish();
    } catch (...) {
        // Only logging can throw here (out of memory); the scan is left as it is.
    }
}

void ImageReader::advance_cycle(uint64_t bytes) {
    const uint64_t cycle = std::max<uint64_t>(layout_.record_cycle, 1);
    cycle_position_ = (cycle_position_ + bytes % cycle) % cycle;
}

uint64_t ImageReader::read_size(uint64_t asked) const {
    return whole_records(layout_.first_record, layout_.later_record, layout_.record_cycle, cycle_position_, asked,
                         chunk_);
}

Result<uint64_t, ScannerError> ImageReader::read_block(std::span<uint8_t> buffer, Duration limit) {
    ImageRead read;
    KESTRO_READ(read, image_read(*session_, layout_.sample_bytes, buffer, limit));
    return read.received;
}

Result<std::optional<uint64_t>, ScannerError> ImageReader::fill(std::vector<uint8_t>& buffer) {
    if (finished_) return std::optional<uint64_t>{};
    if (remaining_ == 0) {
        if (layout_.multi_line_registration) {
            drain(true);
        } else {
            finished_ = true;
            closed_ = true;
        }
        return std::optional<uint64_t>{};
    }
    const uint64_t e = read_size(remaining_);
    buffer.resize(e);
    KESTRO_TRACE(kImage, "issuing image READ from fill", log::field("remaining", remaining_), log::field("buf_len", e));
    auto received = read_block(buffer, kReadLimit);
    if (!received) {
        finished_ = true;
        return err(std::move(received).error());
    }
    const uint64_t n = *received;
    if (n == 0) {
        finished_ = true;
        return std::optional<uint64_t>{};
    }
    advance_cycle(n);
    remaining_ -= std::min(remaining_, n);
    if (n < e) finished_ = true;
    buffer.resize(n);
    return std::optional<uint64_t>{n};
}

void ImageReader::drain(bool may_abort) {
    // Run by finish, reading off stops a started scan, and the interrupt
    // that asked for the stop does not end it half way (finish's stop
    // scope). Run by fill to read a surplus the unit announced, it reads the
    // pass, which an interrupt ends as it ends any READ of the pass.
    finished_ = true;
    closed_ = true;
    const uint64_t limit = std::max(pass_bytes(layout_), chunk_);
    std::vector<uint8_t> scratch(chunk_);
    // READs in a row that failed, or gave less than asked while the unit
    // held the scan on.
    unsigned failures = 0;
    // The unit still held the scan after a READ that gave less than asked:
    // it is read on past the bytes the pass owes.
    bool scans_on = false;
    // Ends a read-off the unit keeps failing (`e` the last failure). A unit
    // with ABORT can still be stopped, unless the stop was given up;
    // otherwise the scan stays open. (An interrupt that ends a surplus read
    // outside any stop gives nothing up: the interrupted READ's ABORT is
    // followed by one that is waited for.)
    const auto give_up = [&](const ScannerError& e) {
        const bool given_up = stop_given_up(e) && (stopping_unit() || e.kind() != ScannerError::Kind::Cancelled);
        if (may_abort && !given_up && abort_open_scan() != Stop::NoAbort) return;
        if (withheld(*session_, e)) {
            report_scan_not_stopped(*session_, kImage, e, remaining_);
        } else {
            KESTRO_WARN(kImage,
                        "the unit stopped giving data, so the scan is left open - the session's next call or the "
                        "next open stops it",
                        log::field("e", display_string(e)), log::field("remaining", remaining_));
        }
    };
    for (;;) {
        if (remaining_ == 0 && !layout_.multi_line_registration && !scans_on) break;
        const uint64_t size = read_size(remaining_ == 0 ? chunk_ : remaining_);
        auto received = image_read(*session_, layout_.sample_bytes, std::span(scratch).first(size), kDrainLimit);
        if (!received) {
            // The same READ again, a few times, when the unit refused it:
            // the scan stays open until its data has been read. A READ the
            // unit gave no answer to is not sent again, nor anything after a
            // second interrupt.
            const ScannerError& e = received.error();
            if (!ends_stop(e) && ++failures < kReadOffAttempts) {
                KESTRO_DEBUG(kImage, "a READ of the remainder failed, asking again", log::field("e", display_string(e)),
                             log::field("failures", failures));
                continue;
            }
            give_up(e);
            break;
        }
        const uint64_t u = received->received;
        if (u > 0) {
            advance_cycle(u);
            const uint64_t taken = std::min(remaining_, u);
            remaining_ -= taken;
            surplus_ += u - taken;
            KESTRO_DEBUG(kImage, "read off part of the remainder", log::field("got", u),
                         log::field("remaining", remaining_), log::field("surplus", surplus_));
        }
        if (u < size) {
            // Less than asked: the end of the pass, unless the unit still
            // holds the scan; then the read-off goes on.
            auto over = read_off_over(*session_, *received);
            if (over && *over) break;
            if (!over && ends_stop(over.error())) {
                report_scan_not_stopped(*session_, kImage, over.error(), remaining_);
                break;
            }
            if (++failures >= kReadOffAttempts) {
                give_up(over ? short_while_scanning() : over.error());
                break;
            }
            scans_on = true;
        } else {
            failures = 0;
        }
        if (surplus_ >= limit) {
            KESTRO_WARN(kImage, "the unit is still handing data back, giving up on closing the scan",
                        log::field("bytes", surplus_), log::field("limit", limit));
            if (may_abort) abort_open_scan();
            break;
        }
    }
    if (surplus_ > 0) {
        KESTRO_WARN(kImage, "the unit held more than the layout promised, so the pass is not what it was read as",
                    log::field("bytes", surplus_));
    }
}

void ImageReader::finish() {
    if (closed_) return;
    // Every byte of the pass was read, each READ answered in full: it ended
    // exactly, also when the decoding side went before the reader asked for
    // more, and there is nothing to stop.
    if (!finished_ && remaining_ == 0 && !layout_.multi_line_registration) {
        finished_ = true;
        closed_ = true;
        return;
    }
    finished_ = true;
    closed_ = true;
    // On the calling thread (a scan stopped before its pass was read) the
    // interrupt that may have asked for the stop is put aside until it is done.
    StopScope stopping;
    KESTRO_INFO(kImage, "stopping the scan", log::field("remaining", remaining_));
    auto stopped = session_->abort();
    // A second interrupt, or a unit that takes no command: nothing more goes
    // to it, and the next open stops the scan. So too when the unit gave no
    // answer to ABORT and the call was interrupted or cancelled: reading
    // the pass off may take as long again, while the next open stops it all
    // the same.
    if (!stopped && (stop_given_up(stopped.error()) || (ends_stop(stopped.error()) && interrupt_count() > 0))) {
        report_scan_not_stopped(*session_, kImage, stopped.error(), remaining_);
        return;
    }
    if (!stopped) {
        // Refused, or the unit never became ready after it: the scan may
        // still be open, and reading it off ends it all the same.
        KESTRO_WARN(kImage, "ABORT did not stop the scan, so reading the remainder off instead",
                    log::field("e", display_string(stopped.error())), log::field("remaining", remaining_));
    } else if (!*stopped) {
        KESTRO_DEBUG(kImage, "no ABORT on this unit, so reading the remainder off instead");
    } else {
        // Only the unit's answer to GET WINDOW says the scan is over; a
        // check that met no answer, or a second interrupt, leaves the scan
        // to the next open, and any other failure reads the pass off.
        auto scanning = session_->still_scanning();
        if (scanning && !*scanning) return;
        if (!scanning && ends_stop(scanning.error())) {
            report_scan_not_stopped(*session_, kImage, scanning.error(), remaining_);
            return;
        }
        KESTRO_WARN(kImage, "the unit took ABORT and scans on, so reading the remainder off instead",
                    log::field("remaining", remaining_));
    }
    closed_ = false;
    drain(false);
}

ImageReader::Stop ImageReader::abort_open_scan() {
    KESTRO_INFO(kImage, "stopping the scan", log::field("remaining", remaining_));
    auto stopped = session_->abort();
    if (!stopped) {
        report_scan_not_stopped(*session_, kImage, stopped.error(), remaining_);
        return Stop::Failed;
    }
    return *stopped ? Stop::Aborted : Stop::NoAbort;
}

uint64_t largest_pass_bytes(const UnitCapabilities& caps) {
    const auto& m = caps.mechanics;
    const uint64_t pixels = uint64_t{m.x.last_origin} + m.x.extent;
    const uint64_t lines = uint64_t{m.y.last_origin} + m.y.extent;
    const uint64_t readings = caps.reading.scan_modes.contains(ScanMode::MULTI_READING) ? 16 : 1;
    return saturating_mul(saturating_mul(saturating_mul(pixels, lines), 4 * 2), readings);
}

namespace {

// The READs of a read-off, until the unit has no scan any more (read_off_over
// after a READ that gave less than asked): `widths` named in turn until the
// unit takes one, each READ of the bytes `size` gives for the bytes read off
// so far (at most `chunk`). False, having read nothing, when the unit
// refuses the first READ at every width as an invalid field (not the pass's
// sample width, or not whole records of it). Fails when the unit keeps
// failing a READ or giving it short, or hands out more than the largest pass
// it can deliver.
template <typename Size>
Result<bool, ScannerError> read_off(Session& session, uint64_t chunk, std::span<const uint8_t> widths, Size size) {
    StopScope stopping;
    const uint64_t limit = std::max(largest_pass_bytes(session.caps()), chunk);
    std::vector<uint8_t> scratch(chunk);
    std::size_t width = 0;
    unsigned failures = 0;
    uint64_t read = 0;
    for (;;) {
        const uint64_t asked = std::min<uint64_t>(size(read), chunk);
        if (asked == 0) return false;
        auto received = image_read(session, widths[width], std::span(scratch).first(asked), kDrainLimit);
        if (!received) {
            ScannerError e = std::move(received).error();
            if (is_refused(e, IllegalRequest::BadCdbField) && read == 0) {
                KESTRO_DEBUG(kImage, "the unit refuses this READ of the scan it holds",
                             log::field("e", display_string(e)), log::field("width", unsigned{widths[width]}));
                if (++width < widths.size()) continue;
                return false;
            }
            if (!ends_stop(e) && ++failures < kReadOffAttempts) {
                KESTRO_DEBUG(kImage, "a READ of the remainder failed, asking again", log::field("e", display_string(e)),
                             log::field("failures", failures));
                continue;
            }
            return err(std::move(e));
        }
        const uint64_t got = received->received;
        read += got;
        KESTRO_DEBUG(kImage, "read off part of the remainder", log::field("got", got), log::field("bytes", read));
        if (got < asked) {
            // Less than asked, or nothing: the pass is over, unless the unit
            // still holds the scan; then the read-off goes on.
            auto over = read_off_over(session, *received);
            if (over && *over) return true;
            if (!over && ends_stop(over.error())) return err(std::move(over).error());
            if (++failures >= kReadOffAttempts) return err(over ? short_while_scanning() : std::move(over).error());
            continue;
        }
        failures = 0;
        if (read >= limit) {
            KESTRO_WARN(kImage, "the unit is still handing data back, giving up on closing the scan",
                        log::field("bytes", read), log::field("limit", limit));
            return err(ScannerError::unsupported(
                "stale scan",
                fmt::format("the unit handed out {} bytes, more than any pass holds, and scans on", read)));
        }
    }
}

}  // namespace

Result<void, ScannerError> read_off_unknown_pass(Session& session) {
    const uint64_t chunk = largest_read(session);
    KESTRO_INFO(kImage, "reading off a scan this session did not start",
                log::field("limit", std::max(largest_pass_bytes(session.caps()), chunk)));
    bool ended = false;
    KESTRO_READ(ended, read_off(session, chunk, kSampleWidths, [chunk](uint64_t) { return chunk; }));
    if (ended) return {};
    KESTRO_WARN(kImage, "the unit refuses every READ of the scan it holds");
    return err(
        ScannerError::unsupported("stale scan",
                                  "a scan is still running on the unit and it takes none of the READs that "
                                  "would read it off; it takes no other command until it is switched off and on"));
}

Result<bool, ScannerError> read_off_left_pass(Session& session, const OpenPass& pass) {
    const uint64_t chunk = largest_read(session);
    KESTRO_INFO(kImage, "reading off the pass an earlier session left open", log::field("read", pass.read),
                log::field("total", pass.total));
    const uint8_t width[] = {pass.sample_bytes};
    return read_off(session, chunk, width, [&pass, chunk](uint64_t read) {
        OpenPass at = pass;
        at.read += read;
        return at.next_read(chunk);
    });
}

std::vector<std::vector<uint8_t>> alloc_chunk_buffers(const ImageReader& reader, std::size_t count) {
    std::vector<std::vector<uint8_t>> buffers;
    buffers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) buffers.emplace_back(reader.chunk(), uint8_t{0});
    return buffers;
}

// ---- the reader thread -----------------------------------------------------

void read_pass_blocks(Session& session, const ImageLayout& layout, Sender<ReaderMessage>& data,
                      Receiver<std::vector<uint8_t>>& returned, ReadCounters& counters) {
    auto made = ImageReader::make(session, layout);
    if (!made) {
        // SCAN has started the pass, and a unit with a scan open refuses
        // every other command out of sequence: stop it before the error is
        // answered, although nothing was read.
        KESTRO_INFO(kImage, "stopping the scan", log::field("remaining", pass_bytes(layout)));
        session.stop_scan();
        data.send(ReaderMessage::failed(std::move(made).error()));
        data.send(ReaderMessage::done());
        return;
    }
    ImageReader reader = std::move(made).value();
    Clock& clock = session.clock();
    auto pool = alloc_chunk_buffers(reader, kChunkBuffers);
    for (;;) {
        std::vector<uint8_t> buffer;
        if (!pool.empty()) {
            buffer = std::move(pool.back());
            pool.pop_back();
        } else {
            const TimePoint waiting = clock.now();
            auto emptied = returned.recv();
            if (!emptied) break;
            KESTRO_TRACE(kScan, "got empty buffer");
            counters.starved_ns += elapsed_ns(waiting, clock.now());
            buffer = std::move(*emptied);
        }
        // The decoding thread has gone (cancelled, or its own error), or is
        // stopping the pass: no READ is issued for nobody.
        if (data.receiver_gone() || interrupt_requested()) break;
        const TimePoint reading = clock.now();
        auto filled = reader.fill(buffer);
        counters.read_ns += elapsed_ns(reading, clock.now());
        if (!filled) {
            data.send(ReaderMessage::failed(std::move(filled).error()));
            data.send(ReaderMessage::done());
            break;
        }
        if (!*filled) {
            data.send(ReaderMessage::done());
            break;
        }
        counters.chunks += 1;
        counters.bytes += **filled;
        if (!data.send(ReaderMessage::data(std::move(buffer)))) break;
    }
    pool.clear();
    reader.finish();
}

void reader_thread_main(Session& session, ImageLayout layout, Sender<ReaderMessage> data,
                        Receiver<std::vector<uint8_t>> returned, ReadCounters& counters) {
    read_pass_blocks(session, layout, data, returned, counters);
}

// ---- stripping -------------------------------------------------------------

void strip_block(std::vector<uint8_t>& block, StripCursor& cursor, const ImageLayout& layout) {
    const uint64_t n = layout.channels.size();
    const uint64_t nc = static_cast<uint64_t>(std::count_if(layout.channels.begin(), layout.channels.end(),
                                                            [](uint8_t id) { return id != channel_code::kInfrared; }));
    const bool infrared = nc < n;
    const uint32_t readings = std::max<uint32_t>(layout.readings, 1);
    const uint64_t per_block = layout.lines_per_block;
    const uint64_t b = uint64_t{layout.pixels} * layout.sample_bytes;

    // Every byte is kept when there is nothing around the samples.
    const bool margins = layout.color_lead != 0 || layout.color_trail != 0 ||
                         (infrared && (layout.infrared_lead != 0 || layout.infrared_trail != 0));
    if (!margins && layout.lines_before == 0 && layout.lines_after == 0) return;

    // The kept window of lines, in lines; a line group is kept when its first
    // line lies in it.
    const uint64_t first_line = layout.lines_before;
    const uint64_t end_line = first_line + layout.lines;

    uint8_t* const bytes = block.data();
    const uint64_t length = block.size();
    uint64_t at = 0;
    uint64_t write = 0;
    while (at < length) {
        uint64_t lead = layout.color_lead;
        uint64_t trail = layout.color_trail;
        uint64_t windows = nc;
        if (cursor.reading == 0) {
            windows = n;
            if (readings > 1 && infrared) {
                lead = layout.infrared_lead;
                trail = layout.infrared_trail;
            }
        }
        const uint64_t record = std::max<uint64_t>(per_block * (lead + b * windows + trail), 1);
        const uint64_t keep_from = std::min(per_block * lead, record);
        const uint64_t keep_to = std::max(keep_from, record - std::min(per_block * trail, record));
        const uint64_t piece = std::min(length - at, record - cursor.offset);
        const uint64_t group_line = cursor.line * std::max<uint64_t>(per_block, 1);
        if (group_line >= first_line && group_line < end_line) {
            const uint64_t lo = std::max(cursor.offset, keep_from);
            const uint64_t hi = std::min(cursor.offset + piece, keep_to);
            if (lo < hi) {
                std::memmove(bytes + write, bytes + at + (lo - cursor.offset), hi - lo);
                write += hi - lo;
            }
        }
        at += piece;
        cursor.offset += piece;
        if (cursor.offset == record) {
            cursor.offset = 0;
            if (++cursor.reading == readings) {
                cursor.reading = 0;
                ++cursor.line;
            }
        }
    }
    block.resize(write);
}

}  // namespace kestro
