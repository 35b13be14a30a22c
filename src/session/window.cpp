// Windows between host and unit (SET WINDOW, GET WINDOW) and the start of a
// scan (SCAN, the pass's layout, the ready wait).
#include "session/window.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "session/internal.h"
#include "session/reader.h"
#include "session/session.h"
#include "util/text.h"

namespace kestro {

using namespace session_detail;

namespace {

constexpr std::size_t kWindowHeaderBytes = 8;

std::string origin_text(const Window& w) { return fmt::format("Origin {{ x: {}, y: {} }}", w.origin.x, w.origin.y); }
std::string size_text(const Window& w) {
    return fmt::format("Size {{ width: {}, length: {} }}", w.size.width, w.size.length);
}

bool holds(const Rect& r, const Window& w) {
    // In 64 bits, so that a window reaching past the address space is never
    // taken for one inside a frame.
    const uint64_t x = w.origin.x;
    const uint64_t y = w.origin.y;
    return r.left <= x && x + w.size.width <= r.right && r.top <= y && y + w.size.length <= r.bottom;
}

std::string decimal_ids(std::span<const uint8_t> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{}", ids[i]);
    }
    out += ']';
    return out;
}

std::string record_list(const std::vector<CooperationRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_string(records[i]);
    }
    out += ']';
    return out;
}

}  // namespace

Result<Window, DescriptorError> window_from_descriptor_piece(std::span<const uint8_t> piece) {
    return decode_window_descriptor(piece);
}

Result<std::vector<Window>, DescriptorError> parse_window_descriptors(std::span<const uint8_t> bytes,
                                                                      std::size_t stride) {
    if (stride == 0) return err(DescriptorError{0});
    std::vector<Window> windows;
    const std::size_t pieces = bytes.size() / stride;
    windows.reserve(pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
        Window w;
        KESTRO_READ(w, window_from_descriptor_piece(bytes.subspan(i * stride, stride)));
        windows.push_back(w);
    }
    return windows;
}

namespace {

constexpr std::array<uint8_t, 10> kSetWindowCdb = {
    0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(kSetWindowDataBytes), 0x80};

// The checks and log events of one SET WINDOW, then its parameter list.
Result<std::array<uint8_t, kSetWindowDataBytes>, ScannerError> window_payload(const Session& session,
                                                                              const Window& window) {
    KESTRO_TRY(check_window(window, session.caps()));
    if (window.scan_kind.contains(ScanKind::IMAGE)) {
        if (const auto* rects = session.frame_table().boundary(); rects && !rects->empty()) {
            const bool inside =
                std::any_of(rects->begin(), rects->end(), [&](const Rect& r) { return holds(r, window); });
            if (!inside) {
                KESTRO_WARN(kWindow, "no frame holds this window, so the stage will home to reach it",
                            log::field("id", unsigned{window.id}), log::field("window.origin", origin_text(window)),
                            log::field("window.size", size_text(window)));
            }
        }
    }
    auto payload = encode_set_window_data(window);
    KESTRO_DEBUG(kWindow, "setting window", log::field("id", unsigned{window.id}),
                 log::field("window.origin", origin_text(window)), log::field("window.size", size_text(window)));
    KESTRO_TRACE(kWindow, "set window payload", log::field("id", unsigned{window.id}),
                 log::field("bytes", join(hex_strings(payload), " ")));
    return payload;
}

}  // namespace

Result<void, ScannerError> Session::set_window(const Window& window) {
    std::array<uint8_t, kSetWindowDataBytes> payload{};
    KESTRO_READ(payload, window_payload(*this, window));
    // Sent once, without the executor's polls and re-issues: whatever the
    // unit answers, the window is set.
    auto issued = issue(kSetWindowCdb, DataPhase::out(payload), limits::kLong);
    if (!issued) return err(std::move(issued).error());
    return {};
}

void stop_started_scan(Session& session, const ImageLayout& layout) {
    // Closed as a pass that ended early is closed: ABORT, or on a unit
    // without ABORT reading the pass off. Failures are logged by the reader.
    // This runs on the calling thread, often because its interrupt check
    // ended the ready wait: the check is put aside so that the stop runs to
    // its end (a read-off meets NOT READY until the warm-up is over).
    StopScope stopping;
    auto reader = ImageReader::make(session, layout);
    if (!reader) {
        session.stop_scan();
        return;
    }
    reader->finish();
}

Result<std::vector<uint8_t>, ScannerError> Session::get_window(uint32_t length) {
    if (length > kMaxTransferLength) {
        return err(ScannerError::transport(
            LinkError::io(IoErrorKind::InvalidInput,
                          fmt::format("a GET WINDOW of {} bytes does not fit the command's {} bytes at most", length,
                                      kMaxTransferLength))));
    }
    const std::array<uint8_t, 10> cdb = {0x25,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00,
                                         static_cast<uint8_t>(length >> 16),
                                         static_cast<uint8_t>(length >> 8),
                                         static_cast<uint8_t>(length),
                                         0x80};
    std::vector<uint8_t> buffer(length, 0);
    auto got = execute_command(cdb, DataPhase::in(buffer), limits::kCommand);
    if (!got) return err(std::move(got).error());
    // The unit answers GET WINDOW only while it holds no scan.
    end_pass();
    buffer.resize(std::min<std::size_t>(got->outcome.transferred, buffer.size()));
    return buffer;
}

Result<bool, ScannerError> Session::still_scanning() {
    auto header = get_window(8);
    if (header) return false;
    if (is_out_of_sequence(header.error())) return true;
    return err(std::move(header).error());
}

Result<std::vector<Window>, ScannerError> Session::read_windows() {
    const auto too_short = [](std::size_t got) { return invalid_data(display_string(DescriptorError{got})); };
    std::vector<uint8_t> header;
    KESTRO_READ(header, get_window(kWindowHeaderBytes));
    if (header.size() < kWindowHeaderBytes) return err(too_short(header.size()));

    const uint32_t data_length = (uint32_t{header[0]} << 8) | header[1];
    std::vector<uint8_t> reply;
    KESTRO_READ(reply, get_window(data_length + 2));
    if (reply.size() < kWindowHeaderBytes) return err(too_short(reply.size()));

    const std::size_t stride = (std::size_t{reply[6]} << 8) | reply[7];
    const std::size_t n = reply.size() - kWindowHeaderBytes;
    KESTRO_DEBUG(kWindow, "window descriptors", log::field("stride", stride), log::field("bytes", n));
    if (stride < kWindowDescriptorBytes) {
        return err(invalid_data(fmt::format("descriptor stride of {} is shorter than the {} bytes 2-10-3 defines",
                                            stride, kWindowDescriptorBytes)));
    }
    auto windows = parse_window_descriptors(std::span<const uint8_t>(reply).subspan(kWindowHeaderBytes), stride);
    if (!windows) return err(invalid_data(display_string(windows.error())));
    return std::move(windows).value();
}

Result<ScanStart, ScannerError> Session::start_scan(std::span<const Window> windows, Duration ready_limit) {
    // A set the layout would refuse is refused before anything is sent, so
    // no scan is started only to be stopped again.
    KESTRO_TRY(check_window_set(windows));
    if (windows.size() > 255) {
        return err(ScannerError::unsupported("window set",
                                             fmt::format("SCAN names at most 255 windows, not {}", windows.size())));
    }
    // Each window through the executor: a unit that is busy is polled, and one
    // that refuses a window ends the start here, before SCAN could start a
    // scan of windows the unit does not hold.
    for (const Window& window : windows) {
        std::array<uint8_t, kSetWindowDataBytes> payload{};
        KESTRO_READ(payload, window_payload(*this, window));
        KESTRO_TRY(execute_command(kSetWindowCdb, DataPhase::out(payload), limits::kLong));
    }

    std::vector<uint8_t> ids;
    ids.reserve(windows.size());
    for (const Window& window : windows) ids.push_back(window.id);
    const std::array<uint8_t, 6> cdb = {0x1B, 0x00, 0x00, 0x00, static_cast<uint8_t>(ids.size()), 0x00};
    if (log::enabled(log::Level::Debug, kWindow)) {
        const std::string message = fmt::format("scan cmd {}", lower_hex_list(cdb));
        log::dispatch(log::Level::Debug, kWindow, message, {});
    }
    // A new scan: a stop from here on tells the unit to ABORT it.
    abort_taken_in_.reset();
    CommandResult scanned;
    KESTRO_READ(scanned, execute_command(cdb, DataPhase::out(ids), limits::kLong));
    // The unit took SCAN, so it held no pass before; the note of this one
    // follows once its layout is known.
    end_pass();
    std::vector<CooperationRecord> cooperations = std::move(scanned.cooperations);
    KESTRO_DEBUG(kWindow, "scanning", log::field("ids", decimal_ids(ids)),
                 log::field("cooperations", record_list(cooperations)));

    std::optional<Truncation> truncation;
    for (const CooperationRecord& record : cooperations) {
        if (const Truncation* t = record.truncation()) {
            truncation = *t;
            break;
        }
    }
    auto layout = build_image_layout(caps_, windows, divisor_, truncation);
    if (!layout) {
        stop_scan();
        return err(std::move(layout).error());
    }
    layout->multi_line_registration = std::any_of(cooperations.begin(), cooperations.end(), [](const auto& r) {
        const auto* g = r.geometry();
        return g && g->adjustment == Adjustment(Adjustment::Code::MultiLineRegistration);
    });
    open_pass_ = OpenPass::of(*layout);
    open_pass_call_ = call_;

    const TimePoint waited_from = clock().now();
    if (auto ready = wait_ready(ready_limit); !ready) {
        // The scan is stopped before the error is answered, so that the next
        // command of this session or a later one is not refused out of sequence.
        stop_started_scan(*this, *layout);
        return err(std::move(ready).error());
    }
    KESTRO_DEBUG(kScan, "scan ready", log::field("ready_in", duration_string(clock().now() - waited_from)));
    return ScanStart{std::move(layout).value(), std::move(cooperations)};
}

}  // namespace kestro
