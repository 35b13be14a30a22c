/*
 * Checks how a ScannerModel is derived from a product text and from a USB vendor and product id
 * pair, and the name each model gets.
 */
#include "device/model.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

// "LS-5000 ED" contains "LS-50", and it is expected to give LS5000, so the longer name wins. The
// name may sit anywhere in the text, and matching is case-sensitive, so "ls-50" stays Unknown.
TEST(Models, FromProductText) {
    const struct {
        std::string product;
        ScannerModel model;
    } cases[] = {
        // clang-format off
        {"LS-5000 ED", ScannerModel::LS5000},  // not LS-50
        {"LS-50 ED", ScannerModel::LS50},
        {"LS-4000 ED", ScannerModel::LS4000},  // not LS-40
        {"LS-40 ED", ScannerModel::LS40},
        {"LS-8000 ED", ScannerModel::LS8000},
        {"LS-9000 ED", ScannerModel::LS9000},
        {"Nikon LS-9000", ScannerModel::LS9000},  // anywhere in the text
        {"ls-50", ScannerModel::Unknown},          // case-sensitive
        {"LS-5", ScannerModel::Unknown},
        {"", ScannerModel::Unknown},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(model_from_product(c.product), c.model) << c.product;
}

// Only vendor 0x04B0 with products 0x4000 to 0x4002 maps to a model here. Vendor 0x04B1 with the
// known product 0x4001 stays Unknown.
TEST(Models, FromUsbIds) {
    const struct {
        uint16_t vendor, product;
        ScannerModel model;
    } cases[] = {
        {0x04B0, 0x4000, ScannerModel::LS40},    {0x04B0, 0x4001, ScannerModel::LS50},
        {0x04B0, 0x4002, ScannerModel::LS5000},  {0x04B0, 0x4003, ScannerModel::Unknown},
        {0x04B1, 0x4001, ScannerModel::Unknown}, {0x04B0, 0x0000, ScannerModel::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(model_from_usb_ids(c.vendor, c.product), c.model) << c.product;
}

// Unknown has an empty name rather than a placeholder.
TEST(Models, NamesByCode) {
    EXPECT_EQ(model_name(ScannerModel::LS40), "LS-40");
    EXPECT_EQ(model_name(ScannerModel::LS50), "LS-50");
    EXPECT_EQ(model_name(ScannerModel::LS4000), "LS-4000");
    EXPECT_EQ(model_name(ScannerModel::LS5000), "LS-5000");
    EXPECT_EQ(model_name(ScannerModel::LS8000), "LS-8000");
    EXPECT_EQ(model_name(ScannerModel::LS9000), "LS-9000");
    EXPECT_EQ(model_name(ScannerModel::Unknown), "");
}

}  // namespace
}  // namespace kestro
