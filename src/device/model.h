// ScannerModel: which LS-series unit this is, and the table that ties each
// model to its name and, for the units that attach over USB, its product id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro {

enum class ScannerModel : uint8_t {
    LS40 = 0,
    LS50 = 1,
    LS4000 = 2,
    LS5000 = 3,
    LS8000 = 4,
    LS9000 = 5,
    Unknown = 255,  // no known model applies
};

struct ModelRow {
    std::string_view name;
    ScannerModel model;
    std::optional<uint16_t> usb_product_id;
};

// The USB vendor id of every unit that attaches over USB.
inline constexpr uint16_t kUsbVendorId = 0x04B0;

// Longer names stand before the shorter ones they begin with, so that a
// search in table order finds LS-5000 before LS-50 and LS-4000 before LS-40.
inline constexpr std::array<ModelRow, 6> MODELS = {{
    {"LS-9000", ScannerModel::LS9000, std::nullopt},
    {"LS-8000", ScannerModel::LS8000, std::nullopt},
    {"LS-5000", ScannerModel::LS5000, uint16_t{0x4002}},
    {"LS-4000", ScannerModel::LS4000, std::nullopt},
    {"LS-50", ScannerModel::LS50, uint16_t{0x4001}},
    {"LS-40", ScannerModel::LS40, uint16_t{0x4000}},
}};

// The model of the first table row whose name occurs in the INQUIRY product
// text (exact, case-sensitive substring); Unknown when none does.
ScannerModel model_from_product(std::string_view product);

// The model of a USB unit from its vendor and product id; Unknown for any
// pair that is not one of the three USB units.
ScannerModel model_from_usb_ids(uint16_t vendor_id, uint16_t product_id);

// The model's name ("LS-50"); empty for Unknown.
std::string_view model_name(ScannerModel model);

}  // namespace kestro
