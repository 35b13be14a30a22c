/*
 * Formats a Calibration as debug text and maps an optional scanner model to two answers: whether
 * its family is known, and which DUST_PROFILES row it uses.
 */
#include "dust/profile.h"

#include <fmt/format.h>

namespace kestro {

namespace {

// Shortest round-tripping text of a float, with ".0" after a whole number.
std::string float_debug(float v) {
    std::string s = fmt::format("{}", v);
    // A whole float such as 54000 prints with no point. ".0" is added only when every character is
    // a sign or a digit, so "0.05", "1e+20" and "nan" stay as they are.
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string fmt_calibration_debug(const Calibration& calibration) {
    return fmt::format("Calibration {{ c: {}, ir_ref: {} }}", float_debug(calibration.c),
                       float_debug(calibration.ir_ref));
}

bool known_model(std::optional<ScannerModel> model) {
    if (!model) return false;
    switch (*model) {
        case ScannerModel::LS40:
        case ScannerModel::LS50:
        case ScannerModel::LS4000:
        case ScannerModel::LS5000:
        case ScannerModel::LS8000:
        case ScannerModel::LS9000: return true;
        // Unknown leaves the switch and gets the same false as an absent model.
        case ScannerModel::Unknown: break;
    }
    return false;
}

uint8_t profile_for_model(std::optional<ScannerModel> model) {
    if (!model) return 0;
    switch (*model) {
        case ScannerModel::LS4000:
        case ScannerModel::LS5000: return 1;
        case ScannerModel::LS40:
        case ScannerModel::LS50: return 2;
        case ScannerModel::LS8000:
        case ScannerModel::LS9000:
        // These models leave the switch and get row 0, the same as an absent model.
        case ScannerModel::Unknown: break;
    }
    return 0;
}

}  // namespace kestro
