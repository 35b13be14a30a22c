#include "emulator/unit.h"

#include <algorithm>
#include <cstring>

#include "emulator/pages.h"

namespace kestro::emulator {

namespace {

struct ModelRow {
    Model model;
    const char* name;
    const char* product;  // the 16-byte INQUIRY product field, unpadded
    const char* revision;
    uint16_t usb_product;
};

// The identities the units give in their standard INQUIRY data.
constexpr ModelRow kModels[] = {
    {Model::LS40, "LS-40", "LS-40 ED", "1.20", 0x4000},
    {Model::LS50, "LS-50", "LS-50 ED", "1.02", 0x4001},
    {Model::LS4000, "LS-4000", "LS-4000 ED", "1.10", 0},
    {Model::LS5000, "LS-5000", "LS-5000 ED", "1.02", 0x4002},
    {Model::LS8000, "LS-8000", "LS-8000 ED", "1.20", 0},
    {Model::LS9000, "LS-9000", "LS-9000 ED", "1.01", 0},
};

const ModelRow& row(Model m) { return kModels[static_cast<int>(m)]; }

void put_text(std::vector<uint8_t>& buf, std::size_t at, std::size_t width, const char* text) {
    const std::size_t n = std::min(width, std::strlen(text));
    std::memset(buf.data() + at, ' ', width);
    std::memcpy(buf.data() + at, text, n);
}

}  // namespace

std::optional<Model> model_from_name(std::string_view name) {
    for (const auto& r : kModels)
        if (name == r.name) return r.model;
    return std::nullopt;
}

const char* model_name(Model model) { return row(model).name; }
uint16_t usb_product_id(Model model) { return row(model).usb_product; }

std::vector<uint8_t> cut(std::vector<uint8_t> data, std::size_t allocation) {
    if (data.size() > allocation) data.resize(allocation);
    return data;
}

Unit::Unit(Model model) : model_(model) {}

void Unit::set_device_type(uint8_t type) {
    std::lock_guard lock(mutex_);
    device_type_ = type;
}

void Unit::set_answers(bool answers) {
    std::lock_guard lock(mutex_);
    answers_ = answers;
}

void Unit::push_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(reply));
}

std::vector<std::vector<uint8_t>> Unit::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::size_t Unit::data_out_length(std::span<const uint8_t> cdb) const {
    if (cdb.empty()) return 0;
    switch (cdb[0]) {
        case 0x15:  // MODE SELECT(6): parameter list length in byte 4
            return cdb.size() >= 5 ? cdb[4] : 0;
        case 0x24:  // SET WINDOW: transfer length in bytes 6..8
        case 0x2A:  // SEND(10)
            return cdb.size() >= 9 ? (std::size_t{cdb[6]} << 16) | (std::size_t{cdb[7]} << 8) | cdb[8] : 0;
        case 0x1D:  // SEND DIAGNOSTIC: parameter list length in bytes 3..4
            return cdb.size() >= 5 ? (std::size_t{cdb[3]} << 8) | cdb[4] : 0;
        case 0x1B:  // SCAN: transfer length in byte 4
            return cdb.size() >= 5 ? cdb[4] : 0;
        case 0xE0:  // set operation: parameter length in bytes 6..8
            return cdb.size() >= 9 ? (std::size_t{cdb[6]} << 16) | (std::size_t{cdb[7]} << 8) | cdb[8] : 0;
        default: return 0;
    }
}

Reply Unit::execute(std::span<const uint8_t> cdb, std::span<const uint8_t> data_out) {
    std::lock_guard lock(mutex_);
    commands_.emplace_back(cdb.begin(), cdb.end());
    if (!scripted_.empty()) {
        Reply r = std::move(scripted_.front());
        scripted_.pop_front();
        return r;
    }
    return handle(cdb, data_out);
}

std::vector<uint8_t> Unit::standard_inquiry() const {
    std::vector<uint8_t> d(36, 0);
    d[0] = static_cast<uint8_t>(device_type_ & 0x1F);  // qualifier 0
    d[1] = 0x00;                                      // not removable
    d[2] = 0x02;                                      // SCSI-2
    d[3] = 0x02;                                      // response data format
    d[4] = 36 - 5;                                    // additional length
    put_text(d, 8, 8, "Nikon");
    put_text(d, 16, 16, row(model_).product);
    put_text(d, 32, 4, row(model_).revision);
    return d;
}

Reply Unit::inquiry(std::span<const uint8_t> cdb) {
    if (cdb.size() < 6) return Reply::check({0x05, 0x24, 0x00, 0x00});
    if (!answers_) return Reply::check({0x04, 0x44, 0x00, 0x00});
    const std::size_t allocation = cdb[4];
    if ((cdb[1] & 0x01) == 0) {
        if (cdb[2] != 0) return Reply::check({0x05, 0x24, 0x00, 0x00});
        Reply r;
        r.data = cut(standard_inquiry(), allocation);
        return r;
    }
    // Vital product pages are served by the vendor page tables; a page the
    // model does not have is an invalid field in the command block.
    auto page = vendor_page(model_, cdb[2]);
    if (!page) return Reply::check({0x05, 0x24, 0x00, 0x00});
    Reply r;
    r.data = cut(std::move(*page), allocation);
    return r;
}

Reply Unit::handle(std::span<const uint8_t> cdb, std::span<const uint8_t> /*data_out*/) {
    if (cdb.empty()) return Reply::check({0x05, 0x20, 0x00, 0x00});
    switch (cdb[0]) {
        case 0x00:  // TEST UNIT READY
            return Reply::good();
        case 0x12:  // INQUIRY
            return inquiry(cdb);
        default:
            return Reply::check({0x05, 0x20, 0x00, 0x00});  // invalid operation code
    }
}

}  // namespace kestro::emulator
