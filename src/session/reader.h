// The reader side of an image pass: ImageReader issues the image READs of
// one pass in whole transfer records and closes the pass when it ends early
// (ABORT, or reading the rest off); read_pass_blocks is the body of the
// pass's reader thread, which keeps three chunk buffers circulating with the
// decoding thread; strip_block cuts each block down to the window's samples.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "protocol/layout.h"
#include "session/open_pass.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/result.h"

namespace kestro {

class Session;

// What the reader thread sends to the decoding thread: a filled buffer (its
// length is the bytes one READ received), the end of the messages, or an
// error (the end follows it).
class ReaderMessage {
public:
    enum class Kind : uint8_t { Data, Done, Failed };

    static ReaderMessage data(std::vector<uint8_t> buffer) { return ReaderMessage(Kind::Data, std::move(buffer), {}); }
    static ReaderMessage done() { return ReaderMessage(Kind::Done, {}, {}); }
    static ReaderMessage failed(ScannerError error) { return ReaderMessage(Kind::Failed, {}, std::move(error)); }

    Kind kind() const noexcept { return kind_; }
    std::vector<uint8_t>& buffer() noexcept { return buffer_; }
    const ScannerError& error() const { return *error_; }

private:
    ReaderMessage(Kind kind, std::vector<uint8_t> buffer, std::optional<ScannerError> error)
        : kind_(kind), buffer_(std::move(buffer)), error_(std::move(error)) {}

    Kind kind_;
    std::vector<uint8_t> buffer_;
    std::optional<ScannerError> error_;
};

// Figures the reader thread adds to while the pass runs; read after the join.
struct ReadCounters {
    std::atomic<uint64_t> read_ns{0};     // time spent in ImageReader::fill
    std::atomic<uint64_t> starved_ns{0};  // time spent waiting for an emptied buffer
    std::atomic<uint64_t> chunks{0};      // READs that delivered data
    std::atomic<uint64_t> bytes{0};       // bytes those READs delivered
};

// Where strip_block is in the pass stream, carried from block to block.
struct StripCursor {
    uint64_t line = 0;     // current line group
    uint64_t offset = 0;   // bytes of the current record already passed
    uint32_t reading = 0;  // current reading within the line group
};

// The streaming READ state of one pass. Used only by the pass's reader
// thread. Dropping a reader finishes it.
class ImageReader {
public:
    // Fails with Unsupported "image read" when the largest READ the transport
    // and the unit allow is smaller than one transfer record.
    static Result<ImageReader, ScannerError> make(Session& session, const ImageLayout& layout);

    ImageReader(ImageReader&& other) noexcept;
    ImageReader& operator=(ImageReader&&) = delete;
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;
    ~ImageReader();

    // One image READ of `buffer.size()` bytes within `limit`: the bytes
    // received, 0 when the stream has ended.
    Result<uint64_t, ScannerError> read_block(std::span<uint8_t> buffer, Duration limit);
    // The next READ of the pass into `buffer` (resized to the bytes asked,
    // then to the bytes received): the bytes received, or nothing when the
    // pass has no more to read.
    Result<std::optional<uint64_t>, ScannerError> fill(std::vector<uint8_t>& buffer);
    // Reads off what the unit still holds, with short time limits; a READ
    // that fails is asked again a few times. When the unit keeps failing or
    // never stops handing data back, and `may_abort`, the scan it left open
    // is stopped with ABORT.
    void drain(bool may_abort);
    // Closes the pass once, unless it already needs no stopping: ABORT, and
    // the rest read off when the unit has no ABORT, when ABORT failed, or
    // when the unit took it but still holds the scan.
    void finish();

    // The bytes of a READ that asks for `asked` bytes from the current
    // position within the record cycle: whole records, at most one chunk.
    uint64_t read_size(uint64_t asked) const;

    const ImageLayout& layout() const noexcept { return layout_; }
    uint64_t chunk() const noexcept { return chunk_; }
    uint64_t remaining() const noexcept { return remaining_; }
    uint64_t cycle_position() const noexcept { return cycle_position_; }
    uint64_t surplus() const noexcept { return surplus_; }
    bool finished() const noexcept { return finished_; }
    bool closed() const noexcept { return closed_; }

private:
    ImageReader(Session& session, const ImageLayout& layout, uint64_t chunk);
    void advance_cycle(uint64_t bytes);
    // ABORT for a scan the reader could not close; a failed ABORT is logged.
    enum class Stop { Aborted, NoAbort, Failed };
    Stop abort_open_scan();

    ImageLayout layout_;
    Session* session_;
    uint64_t chunk_ = 0;
    uint64_t remaining_ = 0;
    uint64_t cycle_position_ = 0;
    uint64_t surplus_ = 0;
    bool finished_ = false;
    bool closed_ = false;
};

// Reads off a scan the unit holds for a pass whose windows this session does
// not know (an earlier session left it open, on a unit without ABORT or one
// whose ABORT did not end it): READs of the largest transfer allowed, naming
// each sample width in turn until the unit takes one, until the unit has no
// scan any more (it refuses a READ out of sequence, or gives less than asked
// and then answers GET WINDOW). Fails when the unit refuses every such READ,
// keeps failing one or giving it short, or hands out more than the largest
// pass it can deliver.
Result<void, ScannerError> read_off_unknown_pass(Session& session);

// Reads off a scan the unit holds for the pass an earlier session of this
// process left open (`pass`, where that session left it): READs of whole
// records of it from where it stands, as large as one transfer allows, until
// the unit has no scan any more. False, having read
// nothing, when the unit refuses the first READ as an invalid field (the
// scan it holds is not that pass); fails as read_off_unknown_pass does.
Result<bool, ScannerError> read_off_left_pass(Session& session, const OpenPass& pass);

// The most bytes one pass of the unit can deliver: three colour windows and
// infrared over both axes whole at the largest resolution, in 16-bit samples,
// each line read as often as a window allows.
uint64_t largest_pass_bytes(const UnitCapabilities& caps);

// The image READ(10) block for `length` bytes of `sample_bytes`-byte samples.
std::array<uint8_t, 10> image_read_cdb(uint8_t sample_bytes, uint32_t length);

// `count` zero-filled buffers of one chunk each.
std::vector<std::vector<uint8_t>> alloc_chunk_buffers(const ImageReader& reader, std::size_t count);

// The reader loop of one pass: READs into the three circulating buffers,
// each sent as Data, then Done (or Failed and Done). A pass that ends early,
// for whatever reason, has its scan stopped before this returns.
void read_pass_blocks(Session& session, const ImageLayout& layout, Sender<ReaderMessage>& data,
                      Receiver<std::vector<uint8_t>>& returned, ReadCounters& counters);

// The reader thread's entry: read_pass_blocks, then its channel ends and its
// copy of the layout are dropped.
void reader_thread_main(Session& session, ImageLayout layout, Sender<ReaderMessage> data,
                        Receiver<std::vector<uint8_t>> returned, ReadCounters& counters);

// Shortens `block` in place to the window's bytes: each record's lead and
// trail margins and the lines outside the window are removed.
void strip_block(std::vector<uint8_t>& block, StripCursor& cursor, const ImageLayout& layout);

}  // namespace kestro
