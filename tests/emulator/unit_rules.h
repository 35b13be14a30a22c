// The rules of the emulated unit (unit.h): what it answers to a command, by
// the state it holds, and what the command table and its settings vary.
//
// Rules of the emulated unit (what a command meets, in this order):
//  1. A scripted fault aimed at the command acts on it (see Fault, unit_faults.h).
//  2. An operation code the model does not have: ILLEGAL REQUEST, invalid
//     operation code (05h-20h-00h). RESERVE UNIT, RELEASE UNIT and ABORT are
//     model settings (the LS-40 has none of them by default). Operations and
//     data types follow the model's page 0xE1: one it does not offer is an
//     invalid field in the command block (05h-24h-00h), as is a vendor page
//     it does not have (0xE3 on the single-line models, 0xC8 on the strip-fed).
//  3. A unit reserved by another host answers RESERVATION CONFLICT to all but
//     INQUIRY and RELEASE UNIT.
//  4. A pending unit attention is answered once, to any command but INQUIRY.
//  5. Mechanical work that ended in a fault is answered once, to any command
//     but INQUIRY and SEND DIAGNOSTIC, with NOT READY, mechanism fault
//     (02h-04h-02h); the refined sense then waits for SEND DIAGNOSTIC.
//  6. While mechanical work runs, every command but INQUIRY, SEND DIAGNOSTIC,
//     RESERVE/RELEASE UNIT and ABORT answers NOT READY, 02h-04h-01h, with the
//     work's reason in the sense-key-specific byte: 0 activating an operation
//     (AutoFocus, ColorAutoFocus, Initialize), 1 moving the mechanism (Load,
//     Unload, FocusMove, ReturnToOrigin), 2 measuring a correction
//     (AutoCalibration), 4 shading or white balance (SetupShading, the warm-up
//     after SCAN). ABORT that ends a scan sets the mechanism back, which takes
//     the unit's stopping time (reason 1).
//  7. While a scan is in progress (ours, or one an earlier process left valid),
//     SET WINDOW, GET WINDOW, SCAN, MODE SELECT, SEND(10) and the set-operation
//     and execute commands answer ILLEGAL REQUEST, out of sequence
//     (05h-2Ch-00h). A scan left by an earlier process also makes TEST UNIT
//     READY answer out of sequence; ABORT ends either. Such a scan holds the
//     pass of the windows the unit held, which READs hand out as any pass's.
//
// Media: the strip-fed models (those offering Load) hold an adapter; film is
// inserted in it, then Load takes it in. NOT READY, no medium (02h-3Ah-00h,
// SKS 1) answers TEST UNIT READY while no film is taken in (settable per unit).
// The execute command answers at once: Load with an empty adapter "nothing to
// load" (02h-3Ah-00h, SKS 0); Load with no adapter, Unload with nothing loaded
// and autofocus with no film in, no medium. Unload puts the film out and leaves the adapter empty; on the
// holder-fed models (no Load) it puts the holder out, leaving nothing loaded.
//
// Focus: the lens moves within the focus range of page 0xC1. AutoFocus and
// ColorAutoFocus move it to the focus peak (settable). A point outside an axis
// is refused by the set-operation command as an invalid field in the parameter
// list (05h-26h-00h), as is a lens position outside the focus range. A point
// inside the axes but outside every frame of the Boundary table last sent is
// reached by homing the stage first: the work takes the homing time longer and
// then focuses there all the same. With the out-of-focus fault set, autofocus
// ends in a mechanism fault whose diagnostic is 01h-61h-02h.
//
// Image data (image_stream.h): once the warm-up after SCAN has run, READ(10)
// of data type 0 hands out the pass the unit lays out for the windows SCAN
// named, generated from its film (film.h) where the unit puts it (see
// position_film: a feeder goes by its measured frame table; a thumbnail pass
// on a unit that counts perforations leaves the count of each of its lines
// for the Perforation page). A READ must ask whole READ units
// from where the pass stands (else an invalid field in the command block) and
// carry the qualifier of the sample width (00 00, 00 01 or 00 03); during the
// warm-up it answers NOT READY, with no scan out of sequence. A READ that asks
// for more than the pass still holds gets what is left, with GOOD status (the
// ILI fault instead answers CHECK CONDITION, an invalid field in the command
// block, with ILI and the information field saying how many bytes it
// lacked, which only the still-image port carries). The scan ends when its last byte has been read
// (then a READ is out of sequence: the end of the stream) or with ABORT. A
// unit without ABORT (the LS-40) has no command that ends a scan: a host
// that will not use a pass reads it off to its last byte. A mechanism fault,
// in the warm-up or answered to any command while the scan runs, ends the
// scan at once, since the unit cannot finish that pass; a READ after it is
// out of sequence, the end of the stream. A
// unit that truncates its stream (ScanSettings::truncation) answers SCAN
// first with a cooperation request (Truncate) and starts the scan when SCAN
// is sent again; the surplus fault announces itself the same way (multi-line
// registration). Each image READ takes its time on the unit's clock
// (LinkRate).
//
// Metering: SCAN of windows whose scanning kind has AE (0x20) or AE_WB (0x40)
// runs the unit's own AE pass during the warm-up instead of an image pass. The
// unit looks at the film each window covers, at the window's pitch, and picks
// the exposure that brings the brightest point to 15/16 of full scale under
// its exposure response, kept inside page 0xD1's exposure range; with AE_WB
// every colour window takes the smallest of the colour windows' exposures
// (the infrared window keeps its own). The pass hands out no image data (a
// READ is an invalid field in the command block). ABORT after the warm-up ends
// the pass and sets the exposures into the windows, so GET WINDOW reads them
//
// What varies the rules: the command table (one CommandRule per operation
// code, unit_commands.cpp), the unit's settings (Unit::set_*), the time its
// mechanical work takes (Timing) and the pass it streams (scan_settings.h).
#pragma once

#include <cstdint>

#include "util/clock.h"

namespace kestro::emulator {

// What the command table says of one operation code (opcodes.h).
struct CommandRule {
    uint8_t opcode = 0;
    uint8_t length = 0;        // bytes of the command block
    bool during_work = false;  // runs while mechanical work runs (else NOT READY)
    bool during_scan = false;  // runs while a scan is in progress (else out of sequence)
    bool first = false;        // answered ahead of a reservation, a unit attention and a deferred fault
};

// ---- time ---------------------------------------------------------------------

// How long the unit's mechanical work takes. All zero by default: the emulated
// mechanism is instant unless a test slows it down.
struct Timing {
    Duration load{};
    Duration unload{};
    Duration focus_move{};
    Duration autofocus{};        // AutoFocus and ColorAutoFocus
    Duration other_operation{};  // Initialize, ReturnToOrigin, AutoCalibration, SetupShading
    Duration scan_warm_up{};     // from SCAN until the unit is ready to hand out data
    Duration homing{};           // added when autofocus must home the stage first
    Duration scan_stop{};        // after ABORT ends a scan, until the unit is ready again

    // Times of the order a real unit takes, for tests on a virtual clock.
    static Timing typical() {
        using namespace std::chrono_literals;
        return Timing{4s, 3s, 500ms, 2s, 3s, 1500ms, 2s, 500ms};
    }
};

}  // namespace kestro::emulator
