#include "emulator/unit_model.h"

#include <array>

#include "emulator/pages.h"

namespace kestro::emulator {

namespace {

uint8_t byte_at(std::span<const uint8_t> page, std::size_t at) { return at < page.size() ? page[at] : 0; }

// A flag field of the vendor pages: little-endian bytes, bit 7 of each saying
// another follows, at most eight. Answers its value and length.
struct FlagField {
    uint64_t value = 0;
    std::size_t length = 0;
};

FlagField flag_field(std::span<const uint8_t> page, std::size_t at) {
    FlagField f;
    while (f.length < 8) {
        const uint8_t b = byte_at(page, at + f.length);
        f.value |= uint64_t{b} << (8 * f.length);
        ++f.length;
        if ((b & 0x80) == 0) break;
    }
    return f;
}

// An axis of page 0xC1: optical, largest and smallest resolution, last and
// first origin, a reserved word and the extent.
AxisFacts axis_at(std::span<const uint8_t> page, std::size_t at) {
    AxisFacts a;
    a.optical_dpi = wire::be16(page, at);
    a.max_dpi = wire::be16(page, at + 2);
    a.min_dpi = wire::be16(page, at + 4);
    a.last_origin = wire::be32(page, at + 6);
    a.first_origin = wire::be32(page, at + 10);
    a.extent = wire::be32(page, at + 18);
    return a;
}

// The read-offer and send-offer bits of page 0xE1's data-type field, by code
// (0xFF: never offered that way).
struct OfferBits {
    uint8_t code;
    uint8_t read;
    uint8_t send;
};

constexpr OfferBits kOfferBits[] = {
    // clang-format off
    {kCooperationPage, 20, 0xFF},          {kBoundaryPage, 21, 22},     {kAnalogGammaPage, 24, 0xFF},
    {kAnalogGainPage, 25, 0xFF},           {kDigitalGainPage, 26, 0xFF}, {kWhiteBalanceExposurePage, 27, 0xFF},
    {kSetupPage, 28, 29},                  {kPerforationPage, 30, 0xFF}, {kBoundary2Page, 32, 33},
    {kShipmentWhiteBalancePage, 34, 0xFF}, {kCcdDataPage, 35, 0xFF},
    // clang-format on
};

bool offered(uint64_t bits, uint8_t code, bool send) {
    for (const auto& o : kOfferBits) {
        if (o.code != code) continue;
        const uint8_t bit = send ? o.send : o.read;
        return bit < 64 && ((bits >> bit) & 1) != 0;
    }
    return false;
}

Unit::Facts read_facts(Model model) {
    Unit::Facts f;
    const std::vector<uint8_t> mechanics = vendor_page(model, 0xC1).value_or(std::vector<uint8_t>{});
    const std::size_t b = 4 + flag_field(mechanics, 4).length;
    const FlagField second = flag_field(mechanics, b + 11);
    const std::size_t w = b + 11 + second.length;
    f.transfer_at = b + 4;
    f.adapter_at = b + 10;
    f.holder_at = w;
    f.publishes_frames = (second.value & 0x40) != 0;
    f.pitch_rule = static_cast<uint8_t>(second.value & 3);
    f.first_flags = static_cast<uint8_t>(flag_field(mechanics, 4).value & 0x0F);
    f.x = axis_at(mechanics, w + 1);
    f.y = axis_at(mechanics, w + 23);
    f.thumbnail_max_dpi = wire::be16(mechanics, w + 53);
    f.thumbnail_min_dpi = wire::be16(mechanics, w + 55);
    f.max_frames = byte_at(mechanics, w + 57);
    f.focus_min = wire::be16(mechanics, w + 59);
    f.focus_max = wire::be16(mechanics, w + 61);
    f.sensor_limit = wire::be16(mechanics, w + 66);
    const std::size_t declared = mechanics.size() >= 4 ? std::size_t{mechanics[3]} + 4 : 0;
    if (w + 69 < mechanics.size() && w + 69 < declared && mechanics[w + 69] != 0) f.lines_at_once = mechanics[w + 69];
    if (w + 68 < mechanics.size() && w + 68 < declared) f.line_gap = mechanics[w + 68];

    f.power_on_media.adapter = byte_at(mechanics, f.adapter_at);
    f.power_on_media.holder = byte_at(mechanics, f.holder_at);
    f.power_on_media.film = Film::Loaded;
    if (f.publishes_frames) {
        const std::vector<uint8_t> frames = vendor_page(model, 0xC8).value_or(std::vector<uint8_t>{});
        const std::size_t n = byte_at(frames, 4);
        for (std::size_t i = 0; i < n && 5 + 16 * i + 16 <= frames.size(); ++i) {
            const std::size_t at = 5 + 16 * i;
            f.power_on_media.frames.push_back(FrameSlot{wire::be32(frames, at), wire::be32(frames, at + 4),
                                                        wire::be32(frames, at + 8), wire::be32(frames, at + 12)});
        }
    }

    // Page 0xD1: kinds, modes, interleavings and colour windows (flag
    // fields), two rule bytes, depths (a flag field), the set-up limit, a
    // byte, a count of bytes to skip and those bytes, analog controls (a flag
    // field), then the exposure block: its length, the width of a value, the
    // smallest and the largest exposure.
    const std::vector<uint8_t> reading = vendor_page(model, 0xD1).value_or(std::vector<uint8_t>{});
    f.scan_kinds_at = 4;
    std::size_t r = 4;
    for (int field = 0; field < 4; ++field) r += flag_field(reading, r).length;
    r += 2;
    r += flag_field(reading, r).length;
    r += 3 + byte_at(reading, r + 2);
    f.analog_controls_at = r;
    r += flag_field(reading, r).length;
    const std::size_t width = byte_at(reading, r + 1);
    if (byte_at(reading, r) >= 1 + 2 * width && width <= 4) {
        f.exposure_min = wire::be(reading, r + 2, width);
        f.exposure_max = wire::be(reading, r + 2 + width, width);
    }

    const std::vector<uint8_t> features = vendor_page(model, 0xE1).value_or(std::vector<uint8_t>{});
    const FlagField cooperation_field = flag_field(features, 4);
    f.cooperation = cooperation_field.value;
    const std::size_t cooperation = cooperation_field.length;
    const FlagField types = flag_field(features, 4 + cooperation);
    f.data_types = types.value;
    const std::size_t p = 4 + cooperation + types.length;
    for (std::size_t k = 0; k < 8; ++k) {
        f.operations[k] =
            static_cast<uint16_t>(byte_at(features, p + 9 + 2 * k) | (byte_at(features, p + 10 + 2 * k) << 8));
    }

    if (const auto ccd = vendor_page(model, 0xE3)) {
        f.has_ccd_page = true;
        f.ccd_channels = byte_at(*ccd, 9);
        const std::size_t count = byte_at(*ccd, 10);
        for (std::size_t i = 0; i < count && 11 + 2 * i + 2 <= ccd->size(); ++i)
            f.ccd_points.push_back(wire::be16(*ccd, 11 + 2 * i));
    }
    return f;
}

}  // namespace

bool Unit::Facts::offers_operation(uint8_t code) const {
    if (code < 0x80) return false;
    return ((operations[(code >> 4) - 8] >> (code & 15)) & 1) != 0;
}

bool Unit::Facts::offers_read(uint8_t data_type) const { return offered(data_types, data_type, false); }
bool Unit::Facts::offers_send(uint8_t data_type) const { return offered(data_types, data_type, true); }

// Never destroyed: a unit reads its model's facts on every command, and at
// exit a thread the process does not wait for may still be inside one.
const Unit::Facts& facts_of(Model model) {
    static const std::array<Unit::Facts, 6>& kFacts = *new std::array<Unit::Facts, 6>{
        read_facts(Model::LS40),   read_facts(Model::LS50),   read_facts(Model::LS4000),
        read_facts(Model::LS5000), read_facts(Model::LS8000), read_facts(Model::LS9000),
    };
    return kFacts[static_cast<std::size_t>(model)];
}

}  // namespace kestro::emulator
