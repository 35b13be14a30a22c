// What the targets that play a unit's side share: the input read front to
// back as a script of the unit's answers, and a log subscriber that takes
// every event and drops it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "log/log.h"

namespace kestro::fuzz {

// Reads the input front to back; past its end every read gives zeros.
class Script {
public:
    explicit Script(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool empty() const { return at_ >= bytes_.size(); }
    uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
    uint32_t u32() { return (uint32_t{u16()} << 16) | u16(); }
    // Up to `n` bytes, fewer when the input runs out.
    std::vector<uint8_t> take(std::size_t n) {
        n = std::min(n, bytes_.size() - std::min(at_, bytes_.size()));
        std::vector<uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                 bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return out;
    }

private:
    std::span<const uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Takes every event at every level and drops it, so that each log field is
// built from whatever the unit answered.
class DropAll final : public log::Subscriber {
public:
    log::Level max_level(std::string_view) const override { return log::Level::Trace; }
    void on_event(const log::Event& event) override {
        for (const auto& f : event.fields) sink_ += f.value.size();
    }

private:
    std::size_t sink_ = 0;
};

// Installs DropAll for the whole process, once.
inline void quiet_logging() {
    static const bool installed = log::set_global_subscriber(std::make_unique<DropAll>());
    (void)installed;
}

}  // namespace kestro::fuzz
