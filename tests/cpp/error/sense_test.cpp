/*
 * Drives classify_sense over a table of sense key, ASC, ASCQ and sense-key-specific byte. It then
 * checks that the SCSI status outranks the sense, that USB status blocks classify like
 * pass-through sense, and that error_from_sense turns each class into a ScannerError of the right
 * kind and text. Two builders make the CommandOutcome values: with_sense for a fixed-format sense
 * as a pass-through reports it, and usb_block for the eight-byte block a USB unit returns. The
 * classification tests feed outcomes into classify_sense, and the error tests feed a class and a
 * sense into error_from_sense.
 */
#include "error/sense.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

namespace kestro {
namespace {

using Code = SenseKind::Code;
// Rows using this test a sense with no sense-key-specific byte, which is not the same as 0: under
// key 2, ASC 04, ASCQ 01, a 0 gives ActivatingOperation while an absent byte gives Unreported.
constexpr std::optional<uint8_t> kNoSks;

// A CHECK CONDITION outcome with a fixed-format sense as the pass-through
// reports it (or, with `status`, any other status carrying that sense).
CommandOutcome with_sense(uint8_t key, uint8_t asc, uint8_t ascq, std::optional<uint8_t> sks,
                          ScsiStatus status = ScsiStatus::check_condition()) {
    SenseData s;
    s.key = key;
    s.asc = asc;
    s.ascq = ascq;
    s.sense_key_specific = sks;
    // Fixed-format layout: response code 0x70, the key at byte 2, additional length 10 at byte 7,
    // ASC and ASCQ at bytes 12 and 13; the sense-key-specific value is set only in its parsed
    // field.
    s.raw = {0x70, 0x00, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq};
    return CommandOutcome{s, 0, status};
}

// The USB status block: always a sense, also with status Good.
CommandOutcome usb_block(uint8_t status, uint8_t key, uint8_t asc, uint8_t ascq, uint8_t sks) {
    SenseData s;
    // Status byte first, then key, ASC, ASCQ and the sense-key-specific byte, padded with zeros to
    // eight bytes.
    s.raw = {status, key, asc, ascq, sks, 0, 0, 0};
    // Only the low four bits of the key byte are the sense key, so a key byte of 0x15 would be
    // taken as key 5.
    s.key = key & 0x0F;
    s.asc = asc;
    s.ascq = ascq;
    s.sense_key_specific = sks;
    // The block's first byte also decides the status, so 0x00 is Good and 0x30 an unknown status.
    return CommandOutcome{s, 0, ScsiStatus::from_byte(status)};
}

// One row of the classification table: the sense bytes fed in and the class expected back, with
// sks optionally absent.
struct Row {
    uint8_t key, asc, ascq;
    std::optional<uint8_t> sks;
    SenseClass expect;
};

// Every row of the classification, its defaults and its fall-throughs.
TEST(ClassifySense, WalksEverySenseRow) {
    // Short names keep each row on one line; rp wraps a code into a reported SenseKind and co
    // wraps an adjustment into a cooperation request.
    const auto nr = SenseClass::not_ready;
    const auto iv = SenseClass::intervention;
    const auto ua = SenseClass::unit_attention;
    const auto rj = SenseClass::rejected;
    const auto rp = [](Code c) { return SenseClass::reported(SenseKind(c)); };
    const auto co = [](Adjustment a) { return SenseClass::cooperation(a); };
    // Rows include the neighbours of each recognised value so the fall-throughs are pinned too:
    // under key 2, ASC 3A, ASCQ 00, sks 4 is a rejected FrameOutOfRange while 1, 2, 5, 0x81 and an
    // absent byte are all NoMedium, and ASCQ 01 there is Unrecognized. Under key 9, ASC 80, an
    // ASCQ with no named adjustment keeps its number in Adjustment::unknown.
    const Row rows[] = {
        // key 0
        {0x0, 0x00, 0x00, 0, SenseClass::none()},
        {0x0, 0x04, 0x00, 0, rp(Code::Unrecognized)},
        {0x0, 0x00, 0x01, 0, rp(Code::Unrecognized)},
        // key 1
        {0x1, 0x37, 0x00, 0, SenseClass::recovered(Recovered::ResolutionRounded)},
        {0x1, 0x37, 0x05, 0, SenseClass::recovered(Recovered::Unreported)},
        {0x1, 0x61, 0x02, 0, rp(Code::OutOfFocus)},
        {0x1, 0x61, 0x01, 0, SenseClass::recovered(Recovered::Unreported)},
        {0x1, 0x00, 0x00, 0, SenseClass::recovered(Recovered::Unreported)},
        // key 2, ASC 04
        {0x2, 0x04, 0x00, 9, nr(NotReady::Initializing)},
        {0x2, 0x04, 0x01, 0, nr(NotReady::ActivatingOperation)},
        {0x2, 0x04, 0x01, 1, nr(NotReady::MovingMechanism)},
        {0x2, 0x04, 0x01, 2, nr(NotReady::MeasuringCorrection)},
        {0x2, 0x04, 0x01, 3, nr(NotReady::MovingMechanism)},
        {0x2, 0x04, 0x01, 4, nr(NotReady::AutoShadingOrWb)},
        {0x2, 0x04, 0x01, 5, nr(NotReady::Unreported)},
        {0x2, 0x04, 0x01, kNoSks, nr(NotReady::Unreported)},
        {0x2, 0x04, 0x01, 0x81, nr(NotReady::Unreported)},
        {0x2, 0x04, 0x02, 0, rp(Code::Mechanism)},
        {0x2, 0x04, 0x03, 0, iv(InterventionReason::AdapterEjected)},
        {0x2, 0x04, 0x03, 1, iv(InterventionReason::DoorNotOpen)},
        {0x2, 0x04, 0x03, 2, iv(InterventionReason::UnknownAdapter)},
        {0x2, 0x04, 0x03, 3, iv(InterventionReason::FilmGateClosed)},
        {0x2, 0x04, 0x03, 4, iv(InterventionReason::AdapterUnlocked)},
        {0x2, 0x04, 0x03, 5, iv(InterventionReason::Unreported)},
        {0x2, 0x04, 0x03, 6, iv(InterventionReason::MaskNotSet)},
        {0x2, 0x04, 0x03, 7, iv(InterventionReason::UnknownHolder)},
        {0x2, 0x04, 0x03, 8, iv(InterventionReason::Unreported)},
        {0x2, 0x04, 0x03, 0x81, iv(InterventionReason::Unreported)},
        {0x2, 0x04, 0x03, kNoSks, iv(InterventionReason::Unreported)},
        {0x2, 0x04, 0x04, 0, rp(Code::Unrecognized)},
        // key 2, ASC 05 and 3A
        {0x2, 0x05, 0x00, 0, nr(NotReady::Initializing)},
        {0x2, 0x05, 0x01, 0, rp(Code::Unrecognized)},
        {0x2, 0x3A, 0x00, 0, iv(InterventionReason::NothingToLoad)},
        {0x2, 0x3A, 0x00, 1, iv(InterventionReason::NoMedium)},
        {0x2, 0x3A, 0x00, 2, iv(InterventionReason::NoMedium)},
        {0x2, 0x3A, 0x00, 3, iv(InterventionReason::FilmOutOfStandard)},
        {0x2, 0x3A, 0x00, 4, rj(IllegalRequest::FrameOutOfRange)},
        {0x2, 0x3A, 0x00, 5, iv(InterventionReason::NoMedium)},
        {0x2, 0x3A, 0x00, 0x81, iv(InterventionReason::NoMedium)},
        {0x2, 0x3A, 0x00, kNoSks, iv(InterventionReason::NoMedium)},
        {0x2, 0x3A, 0x01, 1, rp(Code::Unrecognized)},
        {0x2, 0x06, 0x00, 0, rp(Code::Unrecognized)},
        // keys 3, 4
        {0x3, 0x11, 0x00, 0, rp(Code::Medium)},
        {0x4, 0x44, 0x00, 0, rp(Code::Hardware)},
        // key 5
        {0x5, 0x1A, 0x07, 0, rj(IllegalRequest::BadLength)},
        {0x5, 0x20, 0x00, 0, rj(IllegalRequest::UnknownOpcode)},
        {0x5, 0x24, 0x01, 0, rj(IllegalRequest::BadCdbField)},
        {0x5, 0x25, 0x00, 0, rj(IllegalRequest::BadLun)},
        {0x5, 0x26, 0x00, 0, rj(IllegalRequest::BadParamField)},
        {0x5, 0x2C, 0x00, 0, rj(IllegalRequest::OutOfSequence)},
        {0x5, 0x2C, 0x02, 0, rj(IllegalRequest::BadWindowCombo)},
        {0x5, 0x2C, 0x01, 0, rp(Code::Unrecognized)},
        {0x5, 0x27, 0x00, 0, rp(Code::Unrecognized)},
        // key 6
        {0x6, 0x28, 0x00, 0, ua(UnitAttention::MediumChanged)},
        {0x6, 0x28, 0x01, 0, ua(UnitAttention::Unreported)},
        {0x6, 0x29, 0x03, 0, ua(UnitAttention::Reset)},
        {0x6, 0x2A, 0x01, 0, ua(UnitAttention::ModeParameters)},
        {0x6, 0x2A, 0x02, 0, ua(UnitAttention::Unreported)},
        {0x6, 0x3F, 0x03, 0, ua(UnitAttention::Capabilities)},
        {0x6, 0x3F, 0x04, 0, ua(UnitAttention::Attached)},
        {0x6, 0x3F, 0x01, 0, ua(UnitAttention::Unreported)},
        {0x6, 0x00, 0x00, 0, ua(UnitAttention::Unreported)},
        // key 9, the vendor's cooperation requests
        {0x9, 0x80, 0x01, 0, co(Adjustment::Code::Thumbnail)},
        {0x9, 0x80, 0x02, 0, co(Adjustment::Code::Averaging)},
        {0x9, 0x80, 0x04, 0, co(Adjustment::Code::MultiLineRegistration)},
        {0x9, 0x80, 0x06, 0, co(Adjustment::Code::Truncate)},
        {0x9, 0x80, 0x07, 0, co(Adjustment::Code::CcdData)},
        {0x9, 0x80, 0x00, 0, co(Adjustment::unknown(0))},
        {0x9, 0x80, 0x03, 0, co(Adjustment::unknown(3))},
        {0x9, 0x80, 0x05, 0, co(Adjustment::unknown(5))},
        {0x9, 0x80, 0xFF, 0, co(Adjustment::unknown(0xFF))},
        {0x9, 0x81, 0x01, 0, rp(Code::Unrecognized)},
        // key 11
        {0xB, 0x08, 0x03, 0, nr(NotReady::TargetBusy)},
        {0xB, 0x3E, 0x01, 0, nr(NotReady::Initializing)},
        {0xB, 0x47, 0x00, 0, rp(Code::Aborted)},
        // keys with no meaning for these units
        {0x7, 0x00, 0x00, 0, rp(Code::Unrecognized)},
        {0x8, 0x00, 0x00, 0, rp(Code::Unrecognized)},
        {0xA, 0x00, 0x00, 0, rp(Code::Unrecognized)},
        {0xC, 0x00, 0x00, 0, rp(Code::Unrecognized)},
        {0xF, 0x00, 0x00, 0, rp(Code::Unrecognized)},
    };
    // Each row is classified twice, under CHECK CONDITION and then under Good; the failure message
    // prints an absent sks as -1 and both classes in debug form.
    for (const auto& r : rows) {
        const SenseClass got = classify_sense(with_sense(r.key, r.asc, r.ascq, r.sks));
        EXPECT_EQ(got, r.expect) << fmt::format("key {:X} asc {:02X} ascq {:02X} sks {}: got {}, want {}", r.key, r.asc,
                                                r.ascq, r.sks ? int{*r.sks} : -1, debug_string(got),
                                                debug_string(r.expect));
        // The status Good reaches the same rows as CHECK CONDITION.
        EXPECT_EQ(classify_sense(with_sense(r.key, r.asc, r.ascq, r.sks, ScsiStatus::good())), r.expect);
    }
}

// The status is looked at before the sense: BUSY and RESERVATION CONFLICT give their own classes
// and an unknown status is reported as unexpected, even when the attached sense alone would be a
// hardware fault.
TEST(ClassifySense, StatusDecidesBeforeTheSense) {
    // A sense that alone would be a hardware fault.
    const auto hw = with_sense(0x4, 0x44, 0x00, 0).sense;
    const struct {
        ScsiStatus status;
        std::optional<SenseData> sense;
        SenseClass expect;
    } cases[] = {
        {ScsiStatus::busy(), hw, SenseClass::not_ready(NotReady::TargetBusy)},
        {ScsiStatus::busy(), std::nullopt, SenseClass::not_ready(NotReady::TargetBusy)},
        {ScsiStatus::reservation_conflict(), hw, SenseClass::busy(BusyReason::Reserved)},
        {ScsiStatus::other(0x30), hw, SenseClass::reported(SenseKind::unexpected_status(0x30))},
        {ScsiStatus::good(), std::nullopt, SenseClass::none()},
        // A failed command with no sense to say why is still a failure.
        {ScsiStatus::check_condition(), std::nullopt, SenseClass::reported(SenseKind(Code::Unrecognized))},
    };
    // The outcome is built straight from the case, so its sense may be absent, which with_sense
    // cannot produce.
    for (const auto& c : cases) {
        EXPECT_EQ(classify_sense(CommandOutcome{c.sense, 0, c.status}), c.expect) << debug_string(c.status);
    }
}

// These reuse rows of the pass-through table, showing a USB status block classifies the same way
// as a fixed-format sense.
TEST(ClassifySense, UsbStatusBlocks) {
    // Good with a status block of zeros is plain success.
    EXPECT_EQ(classify_sense(usb_block(0x00, 0, 0, 0, 0)), SenseClass::none());
    // The same with ASC 04 under key 0 is not.
    EXPECT_EQ(classify_sense(usb_block(0x00, 0, 0x04, 0, 0)), SenseClass::reported(SenseKind(Code::Unrecognized)));
    // Status byte 0x02 is CHECK CONDITION, and key 5 with ASC 24 is a bad CDB field, as in the
    // table.
    EXPECT_EQ(classify_sense(usb_block(0x02, 0x05, 0x24, 0x00, 0x00)),
              SenseClass::rejected(IllegalRequest::BadCdbField));
    // An unknown status byte is reported as unexpected even when the rest of the block is zeros.
    EXPECT_EQ(classify_sense(usb_block(0x30, 0, 0, 0, 0)), SenseClass::reported(SenseKind::unexpected_status(0x30)));
}

// Debug forms are the class name with its payload in parentheses, nested for sense kinds and
// adjustments.
TEST(SenseClassText, DebugForms) {
    EXPECT_EQ(debug_string(SenseClass::none()), "None");
    EXPECT_EQ(debug_string(SenseClass::not_ready(NotReady::TargetBusy)), "NotReady(TargetBusy)");
    EXPECT_EQ(debug_string(SenseClass::cooperation(Adjustment::unknown(9))), "Cooperation(Unknown(9))");
    EXPECT_EQ(debug_string(SenseClass::reported(SenseKind::unexpected_status(48))), "Reported(UnexpectedStatus(48))");
    EXPECT_EQ(debug_string(SenseClass::intervention(InterventionReason::MaskNotSet)), "Intervention(MaskNotSet)");
    EXPECT_EQ(debug_string(SenseClass::unit_attention(UnitAttention::Reset)), "UnitAttention(Reset)");
    EXPECT_EQ(debug_string(SenseClass::busy(BusyReason::Reserved)), "Busy(Reserved)");
    EXPECT_EQ(debug_string(SenseClass::rejected(IllegalRequest::BadLun)), "Rejected(BadLun)");
    EXPECT_EQ(debug_string(SenseClass::recovered(Recovered::ResolutionRounded)), "Recovered(ResolutionRounded)");
}

// Media and busy classes keep their own error kinds, while rejected and reported classes become
// Device errors whose text ends with the sense passed in.
TEST(ErrorFromSense, KindsAndTexts) {
    const auto sense = with_sense(0x4, 0x44, 0x00, 0x00).sense;
    // The display text embeds the sense as its debug form wrapped in Some(...).
    const std::string shown = "Some(" + debug_string(*sense) + ")";
    const struct {
        SenseClass c;
        ScannerError::Kind kind;
        std::string text;
    } cases[] = {
        {SenseClass::intervention(InterventionReason::NoMedium), ScannerError::Kind::Media,
         "No film or holder is loaded"},
        {SenseClass::busy(BusyReason::Reserved), ScannerError::Kind::Busy, "another initiator holds the scanner"},
        {SenseClass::rejected(IllegalRequest::FrameOutOfRange), ScannerError::Kind::Device,
         "scanner rejected the command: frame beyond the number of frames in the film (" + shown + ")"},
        {SenseClass::reported(SenseKind(Code::Hardware)), ScannerError::Kind::Device,
         "scanner fault: hardware error (" + shown + ")"},
        // Classes the executor handles itself end as an unrecognised sense.
        {SenseClass::none(), ScannerError::Kind::Device, "scanner fault: unrecognized sense (" + shown + ")"},
        {SenseClass::not_ready(NotReady::TargetBusy), ScannerError::Kind::Device,
         "scanner fault: unrecognized sense (" + shown + ")"},
        {SenseClass::cooperation(Adjustment::Code::Truncate), ScannerError::Kind::Device,
         "scanner fault: unrecognized sense (" + shown + ")"},
        {SenseClass::unit_attention(UnitAttention::Reset), ScannerError::Kind::Device,
         "scanner fault: unrecognized sense (" + shown + ")"},
        {SenseClass::recovered(Recovered::Unreported), ScannerError::Kind::Device,
         "scanner fault: unrecognized sense (" + shown + ")"},
    };
    // Each case checks the kind and the full display text; for the classes that end as an
    // unrecognised sense, the class's own payload does not appear in the text.
    for (const auto& c : cases) {
        const ScannerError e = error_from_sense(c.c, sense);
        EXPECT_EQ(e.kind(), c.kind) << debug_string(c.c);
        EXPECT_EQ(display_string(e), c.text);
    }
    // The error holds its own copy of the sense, and none when there was none.
    const ScannerError e = error_from_sense(SenseClass::reported(SenseKind(Code::Hardware)), sense);
    // reported() gives a null pointer unless the fault is a reported one, so the test stops here
    // before dereferencing it.
    ASSERT_NE(e.fault().reported(), nullptr);
    EXPECT_EQ(e.fault().reported()->sense, sense);
    // With no sense the text ends in (None), the same as a device error built directly without
    // one.
    EXPECT_EQ(display_string(error_from_sense(SenseClass::reported(SenseKind(Code::Hardware)), std::nullopt)),
              "scanner fault: hardware error (None)");
}

// A frame beyond the film's end is the Device kind, not a media error.
TEST(ErrorFromSense, FrameOutOfRangeIsADeviceError) {
    // Key 2 is a not-ready key, yet ASC 3A with sks 4 classifies as rejected, so the error is
    // Device; the class comes from the real classification here rather than being built by hand.
    const auto outcome = with_sense(0x2, 0x3A, 0x00, 4);
    const ScannerError e = error_from_sense(classify_sense(outcome), outcome.sense);
    EXPECT_EQ(e.kind(), ScannerError::Kind::Device);
    // rejected() is null unless the fault is a rejection, whose reason then carries the
    // frame-out-of-range code.
    ASSERT_NE(e.fault().rejected(), nullptr);
    EXPECT_EQ(e.fault().rejected()->reason, IllegalRequest::FrameOutOfRange);
}

}  // namespace
}  // namespace kestro
