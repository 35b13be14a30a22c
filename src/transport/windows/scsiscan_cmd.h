// The still-image driver's SCSI pass-through command record, laid out as the
// platform publishes it (64-bit, little-endian), and the constants that go
// with it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kestro::still_image {

// DeviceIoControl code of one pass-through command.
inline constexpr uint32_t kIoctlScsiscanCmd = 0x190012;

// SrbFlags: the direction of the data phase.
inline constexpr uint32_t kSrbFlagsNoData = 0x00;
inline constexpr uint32_t kSrbFlagsDataIn = 0x40;
inline constexpr uint32_t kSrbFlagsDataOut = 0x80;

// The SRB status byte the driver writes: the low 6 bits are the status, bit
// 0x80 says the autosense buffer was filled.
inline constexpr uint8_t kSrbStatusMask = 0x3F;
inline constexpr uint8_t kSrbStatusSuccess = 0x01;
inline constexpr uint8_t kSrbStatusError = 0x04;
inline constexpr uint8_t kSrbStatusBusy = 0x05;
inline constexpr uint8_t kSrbAutosenseValid = 0x80;

// The largest command block the record carries, and the autosense length.
inline constexpr std::size_t kMaxCdbLength = 16;
inline constexpr std::size_t kSenseLength = 32;

// One pass-through command. `p_srb_status` points at one status byte and
// `p_sense_buffer` at a kSenseLength-byte buffer, both owned by the caller
// for the duration of the I/O control.
struct ScsiscanCmd {
    uint32_t reserved1 = 0;
    uint32_t size = 0;
    uint32_t srb_flags = 0;
    uint8_t cdb_length = 0;
    uint8_t sense_length = 0;
    uint8_t reserved2 = 0;
    uint8_t reserved3 = 0;
    uint32_t transfer_length = 0;
    uint8_t cdb[kMaxCdbLength] = {};
    uint8_t alignment[4] = {};
    uint8_t* p_srb_status = nullptr;
    uint8_t* p_sense_buffer = nullptr;
};

static_assert(std::endian::native == std::endian::little, "the record is little-endian");
static_assert(sizeof(void*) == 8, "the record's layout is the 64-bit one");
static_assert(sizeof(ScsiscanCmd) == 56);
static_assert(offsetof(ScsiscanCmd, size) == 4);
static_assert(offsetof(ScsiscanCmd, srb_flags) == 8);
static_assert(offsetof(ScsiscanCmd, cdb_length) == 12);
static_assert(offsetof(ScsiscanCmd, sense_length) == 13);
static_assert(offsetof(ScsiscanCmd, transfer_length) == 16);
static_assert(offsetof(ScsiscanCmd, cdb) == 20);
static_assert(offsetof(ScsiscanCmd, p_srb_status) == 40);
static_assert(offsetof(ScsiscanCmd, p_sense_buffer) == 48);

}  // namespace kestro::still_image
