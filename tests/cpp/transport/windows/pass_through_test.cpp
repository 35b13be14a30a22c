// The pass-through transport against the emulated still-image driver, whose
// ports stand in front of the host's still-image layer (win32_test.cpp covers
// the Win32 layer itself).
#include "transport/windows/pass_through.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "emulator/still_image/ports.h"
#include "emulator/virtual_clock.h"
#include "support/log_capture.h"
#include "support/timed_interrupt.h"

namespace kestro {
namespace {

namespace es = emulator::still_image;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Tests the pass-through transport by opening it on an emulated still-image port whose unit runs
// on a virtual clock, sending SCSI commands through execute, and checking three things: the
// request record the port saw, the outcome returned and the log entries captured. Faults pushed on
// the port change what the driver reports for the calls that follow. Faults added on the unit
// change how it takes a command. Retry pauses and time-outs advance the virtual clock, so
// multi-second waits cost no real time. kLimit is the time limit passed to every execute here.
constexpr auto kLimit = std::chrono::seconds(5);

// Reads four bytes at `at` as a little-endian word, the byte order the request record is checked
// in; the caller must leave four bytes from `at`.
uint32_t le32(const Bytes& b, std::size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
// Two little-endian words, low word first, making a 64-bit value from eight bytes at `at`.
uint64_t le64(const Bytes& b, std::size_t at) { return uint64_t{le32(b, at)} | (uint64_t{le32(b, at + 4)} << 32); }

// A 32-byte autosense buffer: zeros with the given bytes set.
Bytes sense_bytes(std::initializer_list<std::pair<std::size_t, uint8_t>> set) {
    // Every offset not named in `set` stays zero, so a case only lists the bytes it cares about.
    Bytes b(32, 0);
    for (auto [at, value] : set) b[at] = value;
    return b;
}

// A plain fixed-format sense: unit attention, power on (29h-00h).
const Bytes kUnitAttention = sense_bytes({{0, 0x70}, {2, 0x06}, {7, 10}, {12, 0x29}, {15, 0x00}});

// Members are constructed in declaration order, so unit_clock exists before the unit that takes it
// and the unit before the port that serves it; reordering them would hand an unbuilt object along.
class PassThrough : public ::testing::Test {
protected:
    // On failure the error is recorded without aborting and a null pointer comes back, so each
    // test follows with ASSERT_TRUE to stop there.
    std::unique_ptr<PassThroughTransport> open() {
        auto t = open_pass_through(port.path());
        if (!t) {
            ADD_FAILURE() << display_string(t.error());
            return nullptr;
        }
        return std::move(t).value();
    }

    // INQUIRY of the standard data (allocation length `allocation`) into `buffer`.
    Result<CommandOutcome, LinkError> inquiry(Transport& t, Bytes& buffer, uint8_t allocation = 36) {
        // INQUIRY (opcode 0x12) with the allocation length in byte 4; every other byte stays zero,
        // so only standard data is asked for.
        const uint8_t cdb[] = {0x12, 0, 0, 0, allocation, 0};
        return t.execute(cdb, DataPhase::in(buffer), kLimit);
    }

    // The port runs on its unit's clock.
    emulator::VirtualClock unit_clock;
    std::shared_ptr<emulator::Unit> unit = std::make_shared<emulator::Unit>(emulator::Model::LS4000, unit_clock);
    es::ScopedPort port{unit};
};

TEST_F(PassThrough, OpensLogsAndClosesThePath) {
    log::Capture capture;
    auto t = open();
    ASSERT_TRUE(t);
    // The transport reports 128 KiB (131072 bytes) as its largest single transfer.
    EXPECT_EQ(t->max_transfer(), 131072u);
    // The port counts handles open on its path, so the check after reset shows the destructor
    // closed it.
    EXPECT_EQ(port.port().open_handles(), 1);
    ASSERT_EQ(capture.count("Opened scanner"), 1u);
    const auto opened = capture.with_message("Opened scanner")[0];
    EXPECT_EQ(opened.level, log::Level::Debug);
    EXPECT_EQ(opened.target, "kestro::transport::windows");
    EXPECT_EQ(opened.field("path"), port.path());
    t.reset();
    EXPECT_EQ(port.port().open_handles(), 0);
}

TEST(PassThroughOpen, AbsentPathGivesTheSystemError) {
    // A port that was there and went away.
    const es::AttachedPort gone = es::attach(std::make_shared<emulator::Unit>(emulator::Model::LS50));
    ASSERT_TRUE(es::detach(gone.number));
    auto missing = open_pass_through(gone.path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, 2);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
#ifdef _WIN32
    // The system's own text, in its own language (win32_test.cpp).
    EXPECT_TRUE(missing.error().message.ends_with(" (os error 2)")) << missing.error().message;
#else
    EXPECT_EQ(missing.error().message, "The system cannot find the file specified. (os error 2)");
#endif
}

TEST(PassThroughOpen, Utf16Paths) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } good[] = {
        {"\\\\.\\Scanner12", u"\\\\.\\Scanner12"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
        {"\xF4\x8F\xBF\xBF", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},
    };
    for (const auto& c : good) {
        auto r = utf16_path(c.utf8);
        ASSERT_TRUE(r) << c.utf8;
        EXPECT_EQ(*r, c.utf16) << c.utf8;
    }
    const char* bad[] = {
        "\x80",              // lone continuation byte
        "\xC0\x80",          // overlong NUL
        "\xE0\x9F\xBF",      // overlong three-byte form
        "\xED\xA0\x80",      // surrogate half
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xE2\x82",          // cut short
        "a\xC3(",            // bad continuation
        "\xFF",
    };
    for (const char* b : bad) EXPECT_FALSE(utf16_path(b)) << b;

    // Text the system could not be handed as it stands is refused before any open.
    for (const std::string& path : {std::string("\\\\.\\Scanner\xFF"), std::string("\\\\.\\Scanner0\0x", 14)}) {
        auto r = open_pass_through(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
        EXPECT_FALSE(r.error().os_code);
    }
}

TEST_F(PassThrough, InquiryFillsTheRecordAndLogs) {
    auto t = open();
    ASSERT_TRUE(t);
    log::Capture capture;
    // The 0xEE fill makes any byte the command did not write stand out against the unit's inquiry
    // data.
    Bytes buffer(36, 0xEE);
    auto r = inquiry(*t, buffer);
    ASSERT_TRUE(r) << display_string(r.error());
    EXPECT_EQ(r->status, ScsiStatus::good());
    EXPECT_EQ(r->transferred, 36u);
    EXPECT_FALSE(r->sense);
    EXPECT_EQ(buffer, unit->standard_inquiry());

    // The port keeps each device-control call with its control code, its input record and the
    // output buffer it was given.
    const auto calls = port.port().calls();
    ASSERT_EQ(calls.size(), 1u);
    const Bytes& rec = calls[0].input;
    EXPECT_EQ(calls[0].code, 0x190012u);
    // The record is 56 bytes, and its second word (offset 4) carries that same length.
    ASSERT_EQ(rec.size(), 56u);
    EXPECT_EQ(le32(rec, 0), 0u);
    EXPECT_EQ(le32(rec, 4), 56u);
    // Flags word: 0x40 for a data-in phase; the data-phase test checks 0 for none and 0x80 for
    // data out.
    EXPECT_EQ(le32(rec, 8), 0x40u);
    // Byte 12 is the length of the command block, 6 for INQUIRY.
    EXPECT_EQ(rec[12], 6);
    EXPECT_EQ(rec[13], 32);
    EXPECT_EQ(rec[14], 0);
    EXPECT_EQ(rec[15], 0);
    // The transfer length is the data buffer's size, 36 here.
    EXPECT_EQ(le32(rec, 16), 36u);
    // The command block sits at offset 20 in a 16-byte field padded with zeros, followed by four
    // more zero bytes up to offset 40.
    EXPECT_EQ(Bytes(rec.begin() + 20, rec.begin() + 40),
              (Bytes{0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Two 64-bit words at offsets 40 and 48 must both be set and must differ from each other.
    EXPECT_NE(le64(rec, 40), 0u);
    EXPECT_NE(le64(rec, 48), 0u);
    EXPECT_NE(le64(rec, 40), le64(rec, 48));
    EXPECT_EQ(calls[0].output_length, 36u);

    const auto done = capture.with_message("SCSISCAN_CMD completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, log::Level::Trace);
    EXPECT_EQ(done[0].target, "kestro::transport::windows");
    // 0x01 is the success status, so no sense data is attached and no raw sense buffer is logged.
    EXPECT_EQ(done[0].field("srb_status"), "0x01");
    EXPECT_EQ(done[0].field("returned"), "36");
    // Attempt counts retries already made, so a first call that succeeds logs 0.
    EXPECT_EQ(done[0].field("attempt"), "0");
    // The entry is logged inside the "execute" span, which carries the command block in decimal
    // and the data phase.
    ASSERT_EQ(done[0].spans, std::vector<std::string>{"execute"});
    EXPECT_EQ(done[0].span_field("execute", "cdb"), "[18, 0, 0, 0, 36, 0]");
    EXPECT_EQ(done[0].span_field("execute", "data"), "In(36 bytes)");
    EXPECT_EQ(capture.count("raw sense buffer"), 0u);
}

TEST_F(PassThrough, DataPhasesInTheRecord) {
    auto t = open();
    ASSERT_TRUE(t);
    // No data: flags 0, no buffer.
    const uint8_t tur[6] = {};
    auto none = t->execute(tur, DataPhase::none(), kLimit);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, ScsiStatus::good());
    EXPECT_EQ(none->transferred, 0u);
    // Data out: the bytes go as the output buffer.
    const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t send[10] = {0x2A, 0, 0x88, 0, 0, 0, 0, 0, 8, 0};
    auto out = t->execute(send, DataPhase::out(payload), kLimit);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->transferred, 8u);
    // A full 16-byte command block travels whole.
    Bytes cdb16(16);
    for (std::size_t i = 0; i < cdb16.size(); ++i) cdb16[i] = static_cast<uint8_t>(0xC0 + i);
    ASSERT_TRUE(t->execute(cdb16, DataPhase::none(), kLimit));

    const auto calls = port.port().calls();
    ASSERT_EQ(calls.size(), 3u);
    // With no data phase, the flags word and the transfer length are both 0 and no output space is
    // offered.
    EXPECT_EQ(le32(calls[0].input, 8), 0x00u);
    EXPECT_EQ(le32(calls[0].input, 16), 0u);
    EXPECT_EQ(calls[0].output_length, 0u);
    // Data out sets flag 0x80, and the transfer length is the payload size.
    EXPECT_EQ(le32(calls[1].input, 8), 0x80u);
    EXPECT_EQ(le32(calls[1].input, 16), 8u);
    // The 10-byte WRITE block gives a block length of 10.
    EXPECT_EQ(calls[1].input[12], 10);
    EXPECT_EQ(calls[1].output, payload);
    EXPECT_EQ(calls[2].input[12], 16);
    EXPECT_EQ(Bytes(calls[2].input.begin() + 20, calls[2].input.begin() + 36), cdb16);
    EXPECT_EQ(unit->commands().back(), cdb16);
}

TEST_F(PassThrough, CommandBlockOver16BytesIsRefusedUnsent) {
    auto t = open();
    ASSERT_TRUE(t);
    // 17 bytes is one past the 16-byte field in the record.
    const Bytes cdb(17, 0);
    auto r = t->execute(cdb, DataPhase::none(), kLimit);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is_io());
    EXPECT_EQ(r.error().io_error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(display_string(r.error()), "io error: SCSISCAN_CMD carries at most a 16-byte CDB");
    // The length check comes before any device call, so the port saw nothing.
    EXPECT_TRUE(port.port().calls().empty());
}

TEST_F(PassThrough, SrbStatusMapping) {
    // Each case pairs a driver status byte with the outcome expected from it; when status is
    // empty, the call must fail with the given kind and message.
    const struct {
        uint8_t srb;
        bool with_sense;
        std::optional<ScsiStatus> status;  // nothing: an I/O error
        IoErrorKind kind;
        const char* message;
    } cases[] = {
        {0x81, true, ScsiStatus::good(), {}, ""},
        {0x01, false, ScsiStatus::good(), {}, ""},
        {0x84, true, ScsiStatus::check_condition(), {}, ""},
        {0x85, true, ScsiStatus::busy(), {}, ""},
        {0x05, false, ScsiStatus::busy(), {}, ""},
        {0xC1, true, ScsiStatus::good(), {}, ""},  // queue-frozen bit ignored
        // An error without autosense is a status without sense: the unit's
        // RESERVATION CONFLICT.
        {0x04, false, ScsiStatus::reservation_conflict(), {}, ""},
        {0x44, false, ScsiStatus::reservation_conflict(), {}, ""},
        {0x06, false, {}, IoErrorKind::Other, "SCSI bus fault: srb_status 0x06"},
        {0x00, false, {}, IoErrorKind::Other, "SCSI bus fault: srb_status 0x00"},
        {0x89, true, {}, IoErrorKind::Other, "SCSI bus fault: srb_status 0x89"},
    };
    // One open transport serves every case, so a case's fault must not carry over into the next.
    auto t = open();
    ASSERT_TRUE(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "srb status " << int(c.srb));
        // The unit reports a unit attention; the fault decides what the driver says.
        port.port().push_fault(es::Fault::status(c.srb, kUnitAttention));
        Bytes buffer(36);
        auto r = inquiry(*t, buffer);
        if (!c.status) {
            ASSERT_FALSE(r);
            ASSERT_TRUE(r.error().is_io());
            EXPECT_EQ(r.error().io_error().kind, c.kind);
            EXPECT_EQ(r.error().io_error().message, c.message);
            continue;
        }
        ASSERT_TRUE(r) << display_string(r.error());
        EXPECT_EQ(r->status, *c.status);
        EXPECT_EQ(r->transferred, 36u);
        // Sense is attached exactly when the status carries 0x80, even for a good or busy status.
        ASSERT_EQ(r->sense.has_value(), c.with_sense);
        if (c.with_sense) {
            EXPECT_EQ(r->sense->key, 6);
            EXPECT_EQ(r->sense->asc, 0x29);
            EXPECT_EQ(r->sense->raw, kUnitAttention);
        }
    }
}

// A unit another host reserved answers a command with RESERVATION CONFLICT,
// which reaches the host as an error without autosense and leaves the sense
// buffer untouched; INQUIRY still answers.
TEST_F(PassThrough, AReservationConflictArrivesAsAnErrorWithoutSense) {
    // The unit counts as reserved by host 1, so commands from this host are refused, apart from
    // INQUIRY.
    unit->set_reserved_by(1);
    auto t = open();
    ASSERT_TRUE(t);
    const uint8_t tur[6] = {};
    auto r = t->execute(tur, DataPhase::none(), kLimit);
    ASSERT_TRUE(r) << display_string(r.error());
    EXPECT_EQ(r->status, ScsiStatus::reservation_conflict());
    // The conflict brings no sense with it, so the outcome carries none.
    EXPECT_FALSE(r->sense.has_value());
    Bytes buffer(36);
    auto answered = inquiry(*t, buffer);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, ScsiStatus::good());
}

TEST_F(PassThrough, UnitCheckConditionCarriesItsSense) {
    auto t = open();
    ASSERT_TRUE(t);
    log::Capture capture;
    const uint8_t cdb[6] = {0xC7, 0, 0, 0, 0, 0};  // not an operation the unit knows
    auto r = t->execute(cdb, DataPhase::none(), kLimit);
    ASSERT_TRUE(r) << display_string(r.error());
    EXPECT_EQ(r->status, ScsiStatus::check_condition());
    ASSERT_TRUE(r->sense);
    const SenseData& s = *r->sense;
    EXPECT_EQ(s.key, 5);
    EXPECT_EQ(s.asc, 0x20);
    EXPECT_EQ(s.ascq, 0);
    EXPECT_EQ(s.sense_key_specific, 0);
    EXPECT_FALSE(s.ili);
    EXPECT_FALSE(s.information);
    ASSERT_EQ(s.raw.size(), 32u);
    EXPECT_EQ(s.raw[0], 0x70);

    const auto raw = capture.with_message("raw sense buffer");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].level, log::Level::Debug);
    // Decimal bytes: 112 is response code 0x70, 5 the key, 10 the additional length and 32 the ASC
    // 0x20.
    EXPECT_EQ(raw[0].field("sense_raw"),
              "[112, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
    EXPECT_EQ(raw[0].spans, std::vector<std::string>{"execute"});
    // 0x84 is the error status with the sense bit set.
    EXPECT_EQ(capture.with_message("SCSISCAN_CMD completed")[0].field("srb_status"), "0x84");
    // A 0x70 response code is fixed format, so no warning is logged.
    EXPECT_EQ(capture.count("autosense buffer is not fixed-format"), 0u);
}

TEST_F(PassThrough, AutosenseIsReadAsFixedFormat) {
    // Each case gives a 32-byte autosense buffer and the fields expected when it is read in fixed
    // layout, along with whether a format warning is logged.
    const struct {
        const char* name;
        Bytes raw;
        bool warns;
        std::optional<uint32_t> information;
        uint8_t key;
        bool ili;
        uint8_t asc, ascq, sks;
    } cases[] = {
        // clang-format off
        {"descriptor format", sense_bytes({{0, 0x72}, {1, 0x05}, {2, 0x24}, {12, 0x3A}, {13, 0x01}}), true, {}, 4,
         true, 0x3A, 0x01, 0},
        {"valid information", sense_bytes({{0, 0xF0}, {2, 0x03}, {5, 0x01}, {12, 0x11}, {15, 0x80}}), false, 256, 3,
         false, 0x11, 0, 0x80},
        {"information not valid", sense_bytes({{0, 0x70}, {2, 0x03}, {5, 0x01}}), false, {}, 3, false, 0, 0, 0},
        {"deferred, valid", sense_bytes({{0, 0xF1}, {2, 0xE5}, {3, 0x12}, {4, 0x34}, {5, 0x56}, {6, 0x78}, {12, 0x24}}),
         false, 0x12345678, 5, true, 0x24, 0, 0},
        {"vendor key 9", sense_bytes({{0, 0x71}, {2, 0x09}, {12, 0x80}, {13, 0x03}, {15, 0xFF}}), false, {}, 9, false,
         0x80, 0x03, 0xFF},
        {"nothing written", Bytes(32, 0), true, {}, 0, false, 0, 0, 0},
        // clang-format on
    };
    auto t = open();
    ASSERT_TRUE(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so a warning from one case is not counted in the next.
        log::Capture capture;
        port.port().push_fault(es::Fault::status(0x84, c.raw));
        Bytes buffer(36);
        auto r = inquiry(*t, buffer);
        ASSERT_TRUE(r) << display_string(r.error());
        EXPECT_EQ(r->status, ScsiStatus::check_condition());
        ASSERT_TRUE(r->sense);
        EXPECT_EQ(r->sense->raw, c.raw);
        EXPECT_EQ(r->sense->information, c.information);
        EXPECT_EQ(r->sense->key, c.key);
        EXPECT_EQ(r->sense->ili, c.ili);
        EXPECT_EQ(r->sense->asc, c.asc);
        EXPECT_EQ(r->sense->ascq, c.ascq);
        EXPECT_EQ(r->sense->sense_key_specific, c.sks);
        const auto warnings = capture.with_message("autosense buffer is not fixed-format");
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(warnings[0].level, log::Level::Warn);
            EXPECT_EQ(warnings[0].field("response_code"), std::to_string(c.raw[0]));
        }
    }
}

// Error 1453 is retried with a 50 ms pause before each retry. The first fault fails 200 calls, so
// the 201st succeeds. The second fails 201 calls, which uses up all 200 retries.
TEST_F(PassThrough, WorkingSetQuotaIsRetried200Times) {
    auto t = open();
    ASSERT_TRUE(t);
    // The retry pauses are slept on the transport's clock, which is the
    // port's virtual one: 200 pauses of 50 ms move it by exactly 10 s and
    // take no real time.
    emulator::VirtualClock& clock = unit_clock;
    // The transport's clock must be the unit's virtual clock, or the pauses would be slept in real
    // time.
    ASSERT_EQ(&t->clock(), static_cast<Clock*>(&clock));
    const std::vector<Duration> pauses(200, milliseconds(50));
    TimePoint start = clock.now();
    {
        log::Capture capture;
        port.port().push_fault(es::Fault::fail(1453, 200));
        Bytes buffer(36);
        auto r = inquiry(*t, buffer);
        ASSERT_TRUE(r) << display_string(r.error());
        EXPECT_EQ(r->status, ScsiStatus::good());
        EXPECT_EQ(buffer, unit->standard_inquiry());
        // One call that fails plus 200 retries gives 201 calls.
        EXPECT_EQ(port.port().calls().size(), 201u);
        EXPECT_EQ(clock.sleeps(), pauses);
        EXPECT_EQ(clock.now() - start, std::chrono::seconds(10));
        const auto retries = capture.with_message("Working set quota exceeded, retrying");
        ASSERT_EQ(retries.size(), 200u);
        EXPECT_EQ(retries.front().level, log::Level::Debug);
        // Retry log entries count from 1, and the completed entry reports attempt 200, the number
        // of retries made before the call went through.
        EXPECT_EQ(retries.front().field("attempt"), "1");
        EXPECT_EQ(retries.back().field("attempt"), "200");
        EXPECT_EQ(capture.with_message("SCSISCAN_CMD completed")[0].field("attempt"), "200");
        // The unit saw the command once.
        EXPECT_EQ(unit->commands().size(), 1u);
    }
    // Clearing the recorded pauses and moving the start lets the second run be measured on its
    // own.
    clock.clear_sleeps();
    start = clock.now();
    port.port().push_fault(es::Fault::fail(1453, 201));
    Bytes buffer(36);
    auto r = inquiry(*t, buffer);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is_io());
    EXPECT_EQ(r.error().io_error().os_code, 1453);
    // 201 more calls, all refused: the first plus 200 retries, after which the error is returned
    // with code 1453.
    EXPECT_EQ(port.port().calls().size(), 201u + 201u);
    // No pause after the last refusal: the command fails at once.
    EXPECT_EQ(clock.sleeps(), pauses);
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(10));
}

TEST_F(PassThrough, AnInterruptEndsTheQuotaRetriesAndHoldsCommandsBack) {
    auto t = open();
    ASSERT_TRUE(t);
    port.port().push_fault(es::Fault::fail(1453, 200));
    // The interrupt fires when the unit clock reaches 2 s past now, while the transport is in its
    // quota pauses.
    auto interrupt = testing::TimedInterrupt::after(unit_clock, std::chrono::seconds(2));
    // The scope puts the interrupt in force for the transport's waits until it ends.
    InterruptScope scope(&interrupt);
    const TimePoint start = unit_clock.now();
    Bytes buffer(36);
    auto r = inquiry(*t, buffer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted()) << debug_string(r.error());
    // Two seconds of 50 ms pauses, not ten: the first call and one after
    // each pause but the fortieth, which ends at the interrupt.
    EXPECT_EQ(unit_clock.now() - start, std::chrono::seconds(2));
    // 40 pauses of 50 ms make the 2 s. There is the first call plus 39 retries; the fortieth pause
    // is cut by the interrupt, so no call follows it.
    EXPECT_EQ(port.port().calls().size(), 40u);
    // An interrupted call sends nothing more.
    r = inquiry(*t, buffer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
    EXPECT_EQ(port.port().calls().size(), 40u);
}

TEST_F(PassThrough, OtherIoControlFailuresAreNotRetried) {
    // Each case gives the faults to push, whether the port stays silent, and the error and call
    // count expected.
    const struct {
        const char* name;
        std::vector<es::Fault> faults;
        bool silent;
        int os_code;
        IoErrorKind kind;
        std::size_t calls;
    } cases[] = {
        // clang-format off
        {"device failure", {es::Fault::fail(31)}, false, 31, IoErrorKind::Other, 1},
        {"quota, then another failure", {es::Fault::fail(1453, 2), es::Fault::fail(87)}, false, 87,
         IoErrorKind::InvalidInput, 3},
        {"unit never answers", {}, true, 121, IoErrorKind::TimedOut, 1},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock, unit and port, so no fault or silence carries over.
        emulator::VirtualClock own_clock;
        es::ScopedPort own(std::make_shared<emulator::Unit>(emulator::Model::LS9000, own_clock));
        for (const auto& f : c.faults) own.port().push_fault(f);
        own.port().set_silent(c.silent);
        auto t = open_pass_through(own.path());
        ASSERT_TRUE(t);
        Bytes buffer(36);
        auto r = inquiry(**t, buffer);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is_io());
        EXPECT_EQ(r.error().io_error().os_code, c.os_code);
        EXPECT_EQ(r.error().io_error().kind, c.kind);
        EXPECT_EQ(own.port().calls().size(), c.calls);
    }
}

TEST_F(PassThrough, TheDriversTimeOutCountsFromWhenTheCallWasMade) {
    // The unit takes INQUIRY late, never answers it, or both: the driver
    // fails the call ten seconds after it was made, however long the unit
    // took to take it; a late take within that returns when it is taken.
    using std::chrono::seconds;
    // Each case gives the unit faults applied to INQUIRY, how far the clock should move before the
    // call returns, and whether it succeeds.
    const struct {
        const char* name;
        std::vector<emulator::FaultAction> faults;
        Duration returns_after;
        bool answered;
    } cases[] = {
        {"taken late", {emulator::LateTake{seconds(3)}}, seconds(3), true},
        {"never answered", {emulator::NoAnswer{}}, seconds(10), false},
        {"taken late, never answered", {emulator::LateTake{seconds(3)}, emulator::NoAnswer{}}, seconds(10), false},
        {"taken past the time-out", {emulator::LateTake{seconds(12)}}, seconds(10), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::VirtualClock own_clock;
        auto own_unit = std::make_shared<emulator::Unit>(emulator::Model::LS9000, own_clock);
        es::ScopedPort own(own_unit);
        // Each fault matches opcode 0x12 and applies to the first INQUIRY the unit receives.
        for (const auto& action : c.faults) own_unit->add_fault(emulator::Fault{{0x12}, 1, 1, action});
        auto t = open_pass_through(own.path());
        ASSERT_TRUE(t);
        Bytes buffer(36);
        const TimePoint made = own_clock.now();
        auto r = inquiry(**t, buffer);
        EXPECT_EQ(own_clock.now() - made, c.returns_after);
        ASSERT_EQ(r.ok(), c.answered);
        if (!c.answered) {
            // Every failing case fails with error 121, the same code a silent port gives.
            EXPECT_EQ(r.error().io_error().os_code, 121);
        }
    }
}

TEST_F(PassThrough, TransferredIsTheReturnedCount) {
    auto t = open();
    ASSERT_TRUE(t);
    // Fewer bytes than asked: still an outcome.
    Bytes big(100, 0);
    // An allocation of 100 only gets the 36 bytes of standard data, and the short count is still a
    // successful outcome.
    auto shortr = inquiry(*t, big, 100);
    ASSERT_TRUE(shortr);
    EXPECT_EQ(shortr->transferred, 36u);

    // Whatever count the driver returned, also with CHECK CONDITION.
    es::Fault f = es::Fault::status(0x84, kUnitAttention);
    // The count the driver returns is passed on as it stands, even for a check condition.
    f.returned = 5;
    port.port().push_fault(f);
    Bytes buffer(36);
    auto check = inquiry(*t, buffer);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, ScsiStatus::check_condition());
    EXPECT_EQ(check->transferred, 5u);

    // A count past the data phase cannot be true and is not passed on.
    port.port().push_fault(es::Fault::count(37));
    auto over = inquiry(*t, buffer);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().io_error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(over.error().io_error().message, "driver returned 37 bytes for a data phase of 36 bytes");
    // With no data phase the limit is zero, so a returned count of 1 also fails.
    port.port().push_fault(es::Fault::count(1));
    const uint8_t tur[6] = {};
    EXPECT_FALSE(t->execute(tur, DataPhase::none(), kLimit));
}

}  // namespace
}  // namespace kestro
