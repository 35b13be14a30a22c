// DecodeError: why a page or record from the unit did not parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace kestro {

class DecodeError {
public:
    struct Truncated {
        uint8_t page;       // page or record code; 0 for standard INQUIRY data
        std::size_t need;   // bytes required
        std::size_t got;    // bytes present
        bool operator==(const Truncated&) const = default;
    };
    struct BadField {
        uint8_t page;
        std::size_t byte;   // offset of the field
        const char* what;   // fixed text naming the field
        uint32_t value;     // the offending value
        bool operator==(const BadField& o) const {
            return page == o.page && byte == o.byte && std::string(what) == o.what && value == o.value;
        }
    };

    DecodeError(Truncated t) : v_(t) {}
    DecodeError(BadField b) : v_(b) {}
    static DecodeError truncated(uint8_t page, std::size_t need, std::size_t got) { return Truncated{page, need, got}; }
    static DecodeError bad_field(uint8_t page, std::size_t byte, const char* what, uint32_t value) {
        return BadField{page, byte, what, value};
    }

    bool is_truncated() const noexcept { return v_.index() == 0; }
    const Truncated& as_truncated() const { return std::get<0>(v_); }
    const BadField& as_bad_field() const { return std::get<1>(v_); }
    uint8_t page() const noexcept { return is_truncated() ? as_truncated().page : as_bad_field().page; }

    bool operator==(const DecodeError&) const = default;

private:
    std::variant<Truncated, BadField> v_;
};

// "page 00h truncated: need 36 bytes, got 5" / "page D1h byte 20: parameter width = 0x07"
std::string display_string(const DecodeError& e);
// "Truncated { page: 0, need: 36, got: 5 }" / "BadField { page: 209, byte: 20, what: \"...\", value: 7 }"
std::string debug_string(const DecodeError& e);

}  // namespace kestro
