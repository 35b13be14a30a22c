// The emulated unit: the scanner's side of the SCSI command set, written from
// the units' command reference with its own byte tables. Link front-ends (the
// USB bulk-phase protocol, the still-image pass-through) carry commands to it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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
};

// What the unit does with one command: its status byte, the bytes it sends
// in a data-in phase (already cut to the allocation length), and its sense.
struct Reply {
    uint8_t status = 0x00;
    std::vector<uint8_t> data;
    Sense sense;
    // Whether the unit asks for a data-out phase (commands that carry data).
    bool wants_data_out = false;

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

class Unit {
public:
    explicit Unit(Model model);

    Model model() const { return model_; }

    // Settings of the identity the unit gives.
    void set_device_type(uint8_t type);
    void set_answers(bool answers);  // false: INQUIRY ends in CHECK CONDITION

    // Scripted replies: consumed one per command, before normal handling.
    void push_reply(Reply reply);

    // Runs one command block. `data_out` is what the host sent in its
    // data-out phase (empty when none). Thread-safe.
    Reply execute(std::span<const uint8_t> cdb, std::span<const uint8_t> data_out);

    // Whether the command block carries a data-out phase, and how long.
    std::size_t data_out_length(std::span<const uint8_t> cdb) const;

    // Every command block received, in order.
    std::vector<std::vector<uint8_t>> commands() const;

    // The standard INQUIRY data (36 bytes) of this unit.
    std::vector<uint8_t> standard_inquiry() const;

private:
    Reply handle(std::span<const uint8_t> cdb, std::span<const uint8_t> data_out);
    Reply inquiry(std::span<const uint8_t> cdb);

    mutable std::mutex mutex_;
    Model model_;
    uint8_t device_type_ = 6;
    bool answers_ = true;
    std::deque<Reply> scripted_;
    std::vector<std::vector<uint8_t>> commands_;
};

// Cuts a reply to the allocation length of a data-in command.
std::vector<uint8_t> cut(std::vector<uint8_t> data, std::size_t allocation);

}  // namespace kestro::emulator
