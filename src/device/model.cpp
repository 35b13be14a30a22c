/*
 * Looks up the MODELS table three ways: by a name found in INQUIRY product text, by USB vendor and
 * product id, and from a model back to its name.
 */
#include "device/model.h"

namespace kestro {

ScannerModel model_from_product(std::string_view product) {
    for (const auto& row : MODELS)
        if (product.find(row.name) != std::string_view::npos) return row.model;
    return ScannerModel::Unknown;
}

ScannerModel model_from_usb_ids(uint16_t vendor_id, uint16_t product_id) {
    if (vendor_id != kUsbVendorId) return ScannerModel::Unknown;
    for (const auto& row : MODELS)
        if (row.usb_product_id == product_id) return row.model;
    return ScannerModel::Unknown;
}

std::string_view model_name(ScannerModel model) {
    for (const auto& row : MODELS)
        if (row.model == model) return row.name;
    return {};
}

}  // namespace kestro
