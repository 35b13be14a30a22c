// How data-type pages are addressed on the wire: which READ(10) fetches a
// page the session reads (Session::read_data_type) and which SEND(10) carries
// a page it sends (Session::send_data). The session operations on the pages
// themselves (frame tables, Perforation, Setup, start-up exposures, CCD
// curves) are members of Session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/codes.h"

namespace kestro {

// How one data type is read: the wire code, command bytes 4 and 5, the
// length of the first READ (the header, or a little more), and how much of
// the body is kept (0: all of it).
struct ReadAddressing {
    uint8_t code = 0;
    std::array<uint8_t, 2> qualifier{};
    uint32_t first_length = 0;
    std::size_t body_limit = 0;
};

// How a data type the session reads is addressed. Nothing for AnalogGamma,
// DigitalGain and ShipmentWhiteBalance (offered by some units, but with no
// addressing known) and for every type that is never read as a page.
std::optional<ReadAddressing> read_addressing(DataType type);

// The SEND(10) command block of a page of `length` bytes: Boundary (0x88,
// qualifier 3), Setup (0x8D, 0) and Boundary2 (0x8F, 3). Nothing for every
// other type, and for a length that does not fit the command's 24 bits.
std::optional<std::array<uint8_t, 10>> send_command_block(DataType type, std::size_t length);

// The READ(10) command block of a data-type page.
std::array<uint8_t, 10> read_command_block(uint8_t code, std::array<uint8_t, 2> qualifier, uint32_t length);

}  // namespace kestro
