// The SCSI operation codes the emulated unit knows, by name: the first byte
// of every command block it takes (the unit's command table, unit_commands.cpp)
// and of every command it records.
#pragma once

#include <cstdint>

namespace kestro::emulator::opcodes {

inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kModeSelect = 0x15;
inline constexpr uint8_t kReserveUnit = 0x16;
inline constexpr uint8_t kReleaseUnit = 0x17;
inline constexpr uint8_t kScan = 0x1B;
inline constexpr uint8_t kSendDiagnostic = 0x1D;
inline constexpr uint8_t kSetWindow = 0x24;
inline constexpr uint8_t kGetWindow = 0x25;
inline constexpr uint8_t kRead = 0x28;            // READ(10)
inline constexpr uint8_t kSend = 0x2A;            // SEND(10)
inline constexpr uint8_t kAbort = 0xC0;           // vendor: ends the scan in progress
inline constexpr uint8_t kExecute = 0xC1;         // vendor: runs the operation set
inline constexpr uint8_t kSetOperation = 0xE0;    // vendor: sets an operation and its parameters
inline constexpr uint8_t kGetParameter = 0xE1;    // vendor: reads the unit's parameters

}  // namespace kestro::emulator::opcodes
