// The values the emulated unit works with (unit.h): the models, the sense
// and the reply it answers with, the medium it holds, its windows, the frame
// tables and perforation readings of its data pages, and its record of the
// commands it received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestro::emulator {

enum class Model : uint8_t { LS40, LS50, LS4000, LS5000, LS8000, LS9000 };

// "LS-40" ... "LS-9000"; nothing for an unknown name.
std::optional<Model> model_from_name(std::string_view name);
const char* model_name(Model model);
// The USB product id of the three USB models (0 for the others).
uint16_t usb_product_id(Model model);

// The fixed-format sense the unit reports with CHECK CONDITION.
struct Sense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    uint8_t sks = 0;  // sense-key-specific byte

    friend bool operator==(const Sense&, const Sense&) = default;
};

// Senses the unit answers with.
namespace senses {
inline constexpr Sense kNotReadyWorking{0x02, 0x04, 0x01, 0x00};   // SKS: the reason
inline constexpr Sense kMechanismFault{0x02, 0x04, 0x02, 0x00};
inline constexpr Sense kNothingToLoad{0x02, 0x3A, 0x00, 0x00};
inline constexpr Sense kNoMedium{0x02, 0x3A, 0x00, 0x01};
inline constexpr Sense kParameterListLength{0x05, 0x1A, 0x00, 0x00};
inline constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00, 0x00};
inline constexpr Sense kInvalidCdbField{0x05, 0x24, 0x00, 0x00};
inline constexpr Sense kInvalidParameterField{0x05, 0x26, 0x00, 0x00};
inline constexpr Sense kOutOfSequence{0x05, 0x2C, 0x00, 0x00};
inline constexpr Sense kBadWindowCombination{0x05, 0x2C, 0x02, 0x00};
inline constexpr Sense kMediumChanged{0x06, 0x28, 0x00, 0x00};
inline constexpr Sense kOutOfFocus{0x01, 0x61, 0x02, 0x00};
inline constexpr Sense kHardwareFault{0x04, 0x15, 0x01, 0x00};
}  // namespace senses

// What the unit does with one command: its status byte, the bytes it sends
// in a data-in phase (already cut to the allocation length), and its sense.
struct Reply {
    uint8_t status = 0x00;
    std::vector<uint8_t> data;
    Sense sense;
    // The unit stopped answering in the middle of this command. The USB link
    // answers the phase query and then sends nothing more, so the host's data
    // or status read runs out its time limit; the still-image port fails the
    // I/O control with the driver's time-out. The status byte is then 0xFF,
    // which a link that does not look at this flag reports as a failed I/O.
    bool silent = false;
    // Incorrect length: the unit gave fewer bytes than asked, `information`
    // says how many fewer. The still-image port reports both in its sense;
    // the USB status block has no room for them.
    bool ili = false;
    std::optional<uint32_t> information;

    static Reply good() { return Reply{}; }
    static Reply check(Sense s) {
        Reply r;
        r.status = 0x02;
        r.sense = s;
        return r;
    }
};

// SCSI status bytes.
inline constexpr uint8_t kStatusGood = 0x00;
inline constexpr uint8_t kStatusCheckCondition = 0x02;
inline constexpr uint8_t kStatusBusy = 0x08;
inline constexpr uint8_t kStatusReservationConflict = 0x18;
inline constexpr uint8_t kStatusNoAnswer = 0xFF;

// The host behind the links; other hosts exist only to hold a reservation.
inline constexpr uint8_t kLinkHost = 0;

// ---- media ------------------------------------------------------------------

// Where the film is: not in the adapter, inserted in it, taken in by Load.
// Holder-fed models take a holder in whole: Loaded as soon as it is in.
enum class Film : uint8_t { None, Inserted, Loaded };

// One entry of the frame table the holder-fed models publish (page 0xC8), in
// film addresses. A slot with length 0 is empty.
struct FrameSlot {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t width = 0;
    uint32_t length = 0;

    friend bool operator==(const FrameSlot&, const FrameSlot&) = default;
};

// What is loaded. The adapter and holder codes are the ones page 0xC1 reports
// (49 strip adapter, 50 strip holder, 25 to 29 the medium-format holders, 18
// 16 mm, 53 IX240, 20 to 24 holders of several formats; 0 none).
struct Media {
    uint8_t adapter = 0;
    uint8_t holder = 0;
    Film film = Film::None;
    std::vector<FrameSlot> frames;  // published on the models that publish

    static Media nothing() { return Media{}; }
    friend bool operator==(const Media&, const Media&) = default;
};

// ---- windows ----------------------------------------------------------------

// One window as the unit holds it: the 50 bytes of its descriptor, by field.
struct UnitWindow {
    uint8_t id = 0;
    uint8_t byte1 = 0;  // bit 0: automatic
    uint16_t x_dpi = 0;
    uint16_t y_dpi = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t length = 0;
    uint8_t brightness = 0;
    uint8_t threshold = 0;
    uint8_t contrast = 0;
    uint8_t composition = 0;  // 2 multi-level gray, 5 multi-level RGB
    uint8_t bits = 0;
    uint16_t halftone = 0;
    uint8_t padding = 0;
    uint16_t bit_ordering = 0;
    uint8_t compression_type = 0;
    uint8_t compression_argument = 0;
    std::array<uint8_t, 6> reserved{};
    uint8_t byte40 = 0;  // readings minus one << 4 | read position
    uint8_t byte41 = 0;
    uint8_t kind = 0;    // 0x01 image, 0x02 thumbnail, ...
    uint8_t mode = 0;
    uint8_t interleaving = 0;
    uint8_t byte45 = 0;
    uint32_t exposure = 0;  // ten-nanosecond units

    std::array<uint8_t, 50> bytes() const;
    // The first 50 bytes (fewer: zeros after them).
    static UnitWindow from_bytes(std::span<const uint8_t> bytes);
    friend bool operator==(const UnitWindow&, const UnitWindow&) = default;
};

// ---- other data pages ---------------------------------------------------------

// One frame of a Boundary table as the unit received it: inclusive ends.
struct SentFrame {
    uint32_t top = 0;
    uint32_t left = 0;
    uint32_t bottom = 0;
    uint32_t right = 0;

    friend bool operator==(const SentFrame&, const SentFrame&) = default;
};

// One entry of the measured frame table (Boundary2).
struct MeasuredFrame {
    uint32_t top = 0;
    uint16_t perf_number = 0;
    uint8_t perf_decimal = 0;
    uint8_t pulse_number = 0;

    friend bool operator==(const MeasuredFrame&, const MeasuredFrame&) = default;
};

// One perforation reading (Perforation page).
struct PerforationReading {
    uint16_t perf_number = 0;
    bool count_switching = false;
    uint8_t perf_decimal = 0;  // 0 to 127
    uint8_t pulse_number = 0;

    friend bool operator==(const PerforationReading&, const PerforationReading&) = default;
};

// ---- recording ------------------------------------------------------------------

// One command as the unit received it, with what it answered.
struct ReceivedCommand {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data_out;
    uint8_t host = kLinkHost;
    uint8_t status = 0;
    Sense sense;
};

inline constexpr std::size_t kRecordedCommands = 4096;

// Cuts a reply to the allocation length of a data-in command.
std::vector<uint8_t> cut(std::vector<uint8_t> data, std::size_t allocation);

}  // namespace kestro::emulator
