// A Transport whose unit answers from a script: per operation code, a queue
// of answers given by the test, then a fallback. INQUIRY answers from an
// emulated model's pages (which a test may change), GET WINDOW with an empty
// window list, everything else GOOD without data. Time runs on a virtual
// clock, so the executor's 100 ms sleeps are counted, not waited.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "emulator/big_endian.h"
#include "emulator/pages.h"
#include "emulator/unit.h"
#include "emulator/virtual_clock.h"
#include "transport/transport.h"

namespace kestro::testing {

// One answer of the unit to one command.
struct Answer {
    ScsiStatus status = ScsiStatus::good();
    std::optional<SenseData> sense;
    std::vector<uint8_t> data;       // data-in bytes; cut to the host's buffer
    std::optional<LinkError> link;   // the link fails instead
    Duration takes{0};               // the command takes this long

    static Answer good(std::vector<uint8_t> data = {}) {
        Answer a;
        a.data = std::move(data);
        return a;
    }
    static Answer check(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t sks = 0) {
        Answer a;
        a.status = ScsiStatus::check_condition();
        SenseData s;
        s.raw = {0x70, 0x00, key, 0x00, sks, asc, ascq, 0x00};
        s.key = key;
        s.asc = asc;
        s.ascq = ascq;
        s.sense_key_specific = sks;
        a.sense = s;
        return a;
    }
    static Answer busy() {
        Answer a;
        a.status = ScsiStatus::busy();
        return a;
    }
    static Answer link_failure(LinkError e) {
        Answer a;
        a.link = std::move(e);
        return a;
    }
};

// The senses the tests use, by what they mean to the units.
namespace answers {
inline Answer not_ready_moving() { return Answer::check(0x2, 0x04, 0x01, 1); }       // MovingMechanism
inline Answer not_ready_activating() { return Answer::check(0x2, 0x04, 0x01, 0); }   // ActivatingOperation
inline Answer initializing() { return Answer::check(0x2, 0x04, 0x00); }
inline Answer reset() { return Answer::check(0x6, 0x29, 0x00); }                      // UnitAttention Reset
inline Answer medium_changed() { return Answer::check(0x6, 0x28, 0x00); }
inline Answer no_medium() { return Answer::check(0x2, 0x3A, 0x00, 1); }
inline Answer nothing_to_load() { return Answer::check(0x2, 0x3A, 0x00, 0); }
inline Answer out_of_sequence() { return Answer::check(0x5, 0x2C, 0x00); }
inline Answer unknown_opcode() { return Answer::check(0x5, 0x20, 0x00); }
inline Answer bad_cdb_field() { return Answer::check(0x5, 0x24, 0x00); }
inline Answer mechanism() { return Answer::check(0x2, 0x04, 0x02); }
inline Answer hardware() { return Answer::check(0x4, 0x00, 0x00); }
inline Answer resolution_rounded() { return Answer::check(0x1, 0x37, 0x00); }
inline Answer out_of_focus() { return Answer::check(0x1, 0x61, 0x02); }
// A cooperation request (vendor key 9, ASC 80h) with its qualifier:
// 01 Thumbnail, 02 Averaging, 04 MultiLineRegistration, 06 Truncate, 07 CcdData.
inline Answer cooperation(uint8_t ascq) { return Answer::check(0x9, 0x80, ascq); }
}  // namespace answers

// A data-type reply: the six-byte header (code, bits, length of the body)
// and the body.
inline std::vector<uint8_t> data_page(std::vector<uint8_t> body, uint8_t code = 0, uint8_t bits = 0) {
    const auto n = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> page(6 + body.size());
    page[0] = code;
    page[1] = bits;
    emulator::wire::store32(page, 2, n);
    std::copy(body.begin(), body.end(), page.begin() + 6);
    return page;
}

struct SentCommand {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> out;  // the data-out bytes
    std::size_t in = 0;        // the data-in buffer's length
    Duration limit{0};
};

class ScriptedUnit {
public:
    explicit ScriptedUnit(emulator::Model model) {
        emulator::Unit unit(model);
        standard = unit.standard_inquiry();
        for (uint8_t code : {0xC1, 0xC8, 0xD1, 0xE1, 0xE3}) pages[code] = emulator::vendor_page(model, code);
    }

    emulator::VirtualClock clock;
    std::vector<uint8_t> standard;
    // Vendor pages by code; nothing: the unit rejects the page (05h-24h-00h).
    std::map<uint8_t, std::optional<std::vector<uint8_t>>> pages;
    // Answers that replace a vendor page's, every time it is asked for.
    std::map<uint8_t, Answer> page_answers;
    std::vector<SentCommand> sent;
    // Set when the transport is dropped (the link closed).
    bool closed = false;

    // Queues answers for the next commands with this operation code.
    void script(uint8_t opcode, std::vector<Answer> answers) {
        auto& q = queues_[opcode];
        for (auto& a : answers) q.push_back(std::move(a));
    }
    // Answers every command with this operation code once its queue is empty.
    void on(uint8_t opcode, std::function<Answer(const SentCommand&)> handler) {
        handlers_[opcode] = std::move(handler);
    }

    std::vector<uint8_t> opcodes() const {
        std::vector<uint8_t> out;
        for (const auto& c : sent) out.push_back(c.cdb.empty() ? 0xFF : c.cdb[0]);
        return out;
    }
    std::size_t count(uint8_t opcode) const {
        std::size_t n = 0;
        for (const auto& c : sent) n += !c.cdb.empty() && c.cdb[0] == opcode;
        return n;
    }
    std::vector<SentCommand> with_opcode(uint8_t opcode) const {
        std::vector<SentCommand> out;
        for (const auto& c : sent) {
            if (!c.cdb.empty() && c.cdb[0] == opcode) out.push_back(c);
        }
        return out;
    }
    // INQUIRY commands sent so far (one probe sends five or six).
    std::size_t inquiries() const { return count(0x12); }

    Answer answer(const SentCommand& c) {
        const uint8_t opcode = c.cdb.empty() ? 0xFF : c.cdb[0];
        if (auto q = queues_.find(opcode); q != queues_.end() && !q->second.empty()) {
            Answer a = std::move(q->second.front());
            q->second.pop_front();
            return a;
        }
        if (auto h = handlers_.find(opcode); h != handlers_.end()) return h->second(c);
        switch (opcode) {
            case 0x12: return inquiry(c);
            case 0x25: return Answer::good({0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32});
            default: return Answer::good();
        }
    }

private:
    Answer inquiry(const SentCommand& c) {
        if ((c.cdb[1] & 1) == 0) return Answer::good(standard);
        if (auto a = page_answers.find(c.cdb[2]); a != page_answers.end()) return a->second;
        auto p = pages.find(c.cdb[2]);
        if (p == pages.end() || !p->second) return answers::bad_cdb_field();
        return Answer::good(*p->second);
    }

    std::map<uint8_t, std::deque<Answer>> queues_;
    std::map<uint8_t, std::function<Answer(const SentCommand&)>> handlers_;
};

class ScriptedTransport final : public Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<ScriptedUnit> unit) : unit_(std::move(unit)) {}
    ~ScriptedTransport() override { unit_->closed = true; }
    ScriptedTransport(const ScriptedTransport&) = delete;
    ScriptedTransport& operator=(const ScriptedTransport&) = delete;

    std::size_t max_transfer() const override { return 131072; }
    Clock& clock() const override { return unit_->clock; }

    Result<CommandOutcome, LinkError> execute(std::span<const uint8_t> cdb, DataPhase data, Duration timeout) override {
        SentCommand c;
        c.cdb.assign(cdb.begin(), cdb.end());
        if (data.is_out()) c.out.assign(data.out_bytes().begin(), data.out_bytes().end());
        c.in = data.is_in() ? data.size() : 0;
        c.limit = timeout;
        unit_->sent.push_back(c);
        Answer a = unit_->answer(c);
        if (a.takes > Duration::zero()) unit_->clock.advance(a.takes);
        if (a.link) return err(*a.link);
        CommandOutcome outcome;
        outcome.status = a.status;
        outcome.sense = a.sense;
        if (data.is_in()) {
            const std::size_t n = std::min(a.data.size(), data.size());
            std::copy_n(a.data.begin(), n, data.in_buffer().begin());
            outcome.transferred = n;
        } else if (data.is_out()) {
            outcome.transferred = data.size();
        }
        return outcome;
    }

private:
    std::shared_ptr<ScriptedUnit> unit_;
};

// The offset of the operation bitmap in a features page (0xE1): after the
// header, the cooperation and data-type flag fields and nine bytes.
inline std::size_t operations_offset(const std::vector<uint8_t>& page) {
    std::size_t at = 4;
    for (int field = 0; field < 2; ++field) {
        while (page.at(at) & 0x80) ++at;
        ++at;
    }
    return at + 9;
}

// Sets or clears whether the features page offers operation `code`.
inline void offer_operation(ScriptedUnit& unit, uint8_t code, bool offered) {
    auto& page = *unit.pages.at(0xE1);
    const std::size_t word = operations_offset(page) + 2 * ((code >> 4) - 8);
    const unsigned bit = code & 15;
    uint8_t& byte = page.at(word + (bit >= 8 ? 1 : 0));  // low byte first
    const auto mask = static_cast<uint8_t>(1u << (bit & 7));
    byte = offered ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// Sets or clears data-type offer bit `bit` of the features page; the byte
// holding it must be there already.
inline void offer_data_type(ScriptedUnit& unit, unsigned bit, bool offered) {
    auto& page = *unit.pages.at(0xE1);
    std::size_t at = 4;
    while (page.at(at) & 0x80) ++at;
    ++at;  // the data-type field begins here
    uint8_t& byte = page.at(at + bit / 8);
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    byte = offered ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// Sets the host-cooperation field's first byte (AUTOFOCUS is 0x20).
inline void set_cooperation_byte(ScriptedUnit& unit, uint8_t value) {
    auto& page = *unit.pages.at(0xE1);
    page.at(4) = static_cast<uint8_t>((page.at(4) & 0x80) | (value & 0x7F));
}

}  // namespace kestro::testing
