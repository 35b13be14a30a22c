/*
 * Pins the text a user sees for each kind of ScannerError, built through its factory functions,
 * and the debug names that several error types print. Each case compares the whole string, so any
 * change in wording, hex case or punctuation breaks a case.
 */
#include "error/error.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(ErrorText, DisplayForms) {
    // A hardware sense whose raw bytes are just {0x04}, so its display inside Some(...) reads
    // 04h-44h-00h-00h raw=[04].
    SenseData hw{{0x04}, std::nullopt, 0x00, false, 4, 0x44, 0x00};
    const struct {
        ScannerError error;
        std::string text;
    } cases[] = {
        // clang-format off
        {ScannerError::unsupported("clean"), "clean is not supported"},
        {ScannerError::unsupported("clean", "needs the infrared pass"), "clean is not supported: needs the infrared pass"},
        {ScannerError::device(DeviceFault::Reported{SenseKind::Code::Hardware, std::nullopt}),
         "scanner fault: hardware error (None)"},
        {ScannerError::device(DeviceFault::Reported{SenseKind::Code::Hardware, hw}),
         "scanner fault: hardware error (Some(04h-44h-00h-00h raw=[04]))"},
        {ScannerError::device(DeviceFault::Rejected{IllegalRequest::FrameOutOfRange, std::nullopt}),
         "scanner rejected the command: frame beyond the number of frames in the film (None)"},
        {ScannerError::device(DeviceFault::Reported{SenseKind::unexpected_status(0x30), std::nullopt}),
         "scanner fault: unexpected status 0x30 (None)"},
        {ScannerError::device(DeviceFault::Reported{SenseKind::unexpected_status(0x0A), std::nullopt}),
         "scanner fault: unexpected status 0x0a (None)"},
        {error_from_decode(DecodeError::truncated(0, 36, 5)), "page 00h truncated: need 36 bytes, got 5"},
        {error_from_decode(DecodeError::bad_field(0xD1, 20, "parameter width", 7)),
         "page D1h byte 20: parameter width = 0x07"},
        {ScannerError::busy(BusyReason::Reserved), "another initiator holds the scanner"},
        {ScannerError::media(InterventionReason::NoMedium), "No film or holder is loaded"},
        {ScannerError::not_found(), "no such scanner"},
        {ScannerError::cancelled(), "scan cancelled"},
        {ScannerError::transport(LinkError::timeout(std::chrono::seconds(30))), "timed out after 30s"},
        // clang-format on
    };
    // Device errors end with the sense in parentheses, None when there is none, and an unexpected
    // status prints in lowercase hex, so 0x0A shows as 0x0a.
    for (const auto& c : cases) EXPECT_EQ(display_string(c.error), c.text);
}

// Debug forms name the variant and its fields, and unlike the display form a truncated page prints
// its number in decimal, so page 0 is page: 0 rather than 00h.
TEST(ErrorText, DebugForms) {
    EXPECT_EQ(debug_string(Adjustment::unknown(9)), "Unknown(9)");
    EXPECT_EQ(debug_string(SenseKind::unexpected_status(48)), "UnexpectedStatus(48)");
    EXPECT_EQ(debug_string(DecodeError::truncated(0, 36, 5)), "Truncated { page: 0, need: 36, got: 5 }");
    EXPECT_EQ(debug_string(ScannerError::not_found()), "NotFound");
    EXPECT_EQ(debug_string(ScannerError::media(InterventionReason::MaskNotSet)), "Media(MaskNotSet)");
}

}  // namespace
}  // namespace kestro
