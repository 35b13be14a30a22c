// An emulated unit's answer to one command as a transport would report it:
// what the targets that put a unit behind a bent or scripted link pass on
// for the commands they leave alone.
#pragma once

#include <algorithm>
#include <span>

#include "emulator/unit.h"
#include "emulator/virtual_clock.h"
#include "transport/transport.h"

namespace kestro::fuzz {

// The status block of a reply: status, key, ASC, ASCQ, sense-key-specific.
inline std::vector<uint8_t> status_block(const emulator::Reply& reply) {
    return {reply.status,
            static_cast<uint8_t>(reply.sense.key & 0x0F),
            reply.sense.asc,
            reply.sense.ascq,
            reply.sense.sks,
            0,
            0,
            0};
}

// `block` as the outcome's status and sense, with the reply's data moved into
// the data phase.
inline CommandOutcome outcome_of(const std::vector<uint8_t>& block, const std::vector<uint8_t>& reply_data,
                                 DataPhase& data) {
    CommandOutcome outcome;
    outcome.status = ScsiStatus::from_byte(block[0]);
    SenseData sense;
    sense.raw = block;
    sense.key = block[1] & 0x0F;
    sense.asc = block[2];
    sense.ascq = block[3];
    sense.sense_key_specific = block[4];
    sense.ili = (block[5] & 0x20) != 0;
    if (block[6] & 0x80) sense.information = static_cast<uint32_t>(block[7]) << 8 | block[5];
    outcome.sense = std::move(sense);
    if (data.is_in()) {
        const std::size_t n = std::min(reply_data.size(), data.size());
        std::copy_n(reply_data.begin(), n, data.in_buffer().begin());
        outcome.transferred = n;
    } else if (data.is_out()) {
        outcome.transferred = data.size();
    }
    return outcome;
}

// The unit runs the command; a unit that stops answering runs out the limit.
inline Result<CommandOutcome, LinkError> unit_outcome(emulator::Unit& unit, emulator::VirtualClock& clock,
                                                      std::span<const uint8_t> cdb, DataPhase& data, Duration timeout) {
    const std::span<const uint8_t> out = data.is_out() ? data.out_bytes() : std::span<const uint8_t>();
    const emulator::Reply reply = unit.execute(cdb, out);
    if (reply.silent) {
        clock.advance(timeout);
        return err(LinkError::timeout(timeout));
    }
    return outcome_of(status_block(reply), reply.data, data);
}

}  // namespace kestro::fuzz
