#include "device/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "error/error.h"

namespace kestro {
namespace {

// Standard INQUIRY data as a unit lays it out: texts padded with spaces.
std::vector<uint8_t> inquiry_bytes(uint8_t byte0, const std::string& vendor, const std::string& product,
                                   const std::string& revision) {
    std::vector<uint8_t> d(36, 0);
    d[0] = byte0;
    d[2] = 0x02;
    d[4] = 31;
    std::fill(d.begin() + 8, d.end(), ' ');
    std::memcpy(d.data() + 8, vendor.data(), std::min<std::size_t>(vendor.size(), 8));
    std::memcpy(d.data() + 16, product.data(), std::min<std::size_t>(product.size(), 16));
    std::memcpy(d.data() + 32, revision.data(), std::min<std::size_t>(revision.size(), 4));
    return d;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(InquiryText, DecodesAndStrips) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        // clang-format off
        {"Nikon   ", "Nikon"},
        {"        ", ""},
        {"", ""},
        {"\t LS-50 ED \n", "LS-50 ED"},
        {"LS\xFF" "50", "LS\xEF\xBF\xBD" "50"},              // a byte that starts nothing
        {"caf\xC3\xA9 ", "caf\xC3\xA9"},                      // valid UTF-8 is kept
        {"\xC2\xA0x\xE3\x80\x80", "x"},                       // Unicode white space, not only ASCII
        {"ab\xE2\x82", "ab\xEF\xBF\xBD"},                     // a sequence cut short at the end: one U+FFFD
        {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},                 // cut short by a byte that then starts afresh
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong: each byte on its own
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not text
        {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},             // four-byte sequences survive
        {" \xFF ", "\xEF\xBF\xBD"},                           // the replacement is not white space
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(inquiry_text(bytes_of(c.in)), c.out) << c.in;
}

TEST(ParseInquiry, ReadsEveryField) {
    auto d = inquiry_bytes(0x26, "Nikon", "LS-5000 ED", "1.02");  // qualifier 1, type 6
    d[1] = 0x80;                                                   // removable
    d[2] = 0xFA;                                                   // version in bits 2..0: 2
    d.resize(40, 0x41);                                            // bytes past 36 are ignored
    auto id = parse_inquiry(d, d.size());
    ASSERT_TRUE(id.ok()) << display_string(id.error());
    EXPECT_EQ(*id, (Identity{"Nikon", "LS-5000 ED", "1.02", true, 1, 6, 2}));

    d[0] = 0x06;
    d[1] = 0x7F;
    auto plain = parse_inquiry(d, 36);
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->removable);
    EXPECT_EQ(plain->qualifier, 0);
    EXPECT_EQ(plain->device_type, 6);
}

TEST(ParseInquiry, ShortDataIsTruncated) {
    const auto d = inquiry_bytes(0x06, "Nikon", "LS-50 ED", "1.02");
    // The length given counts, not the buffer behind it.
    for (std::size_t length : {35u, 5u, 0u}) {
        auto id = parse_inquiry(d, length);
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error(), DecodeError::truncated(0, 36, length));
    }
    EXPECT_EQ(display_string(parse_inquiry(std::span(d).first(35), 35).error()),
              "page 00h truncated: need 36 bytes, got 35");
}

// A transport that answers every command with one scripted result and
// records what it was asked.
class ScriptedTransport : public Transport {
public:
    struct Answer {
        std::optional<LinkError> link_error;
        ScsiStatus status = ScsiStatus::good();
        std::vector<uint8_t> data;
        std::optional<SenseData> sense;
    };
    explicit ScriptedTransport(Answer a) : answer_(std::move(a)) {}

    std::size_t max_transfer() const override { return 131072; }
    // Identification never waits.
    Clock& clock() const override { return steady_clock(); }
    Result<CommandOutcome, LinkError> execute(std::span<const uint8_t> cdb, DataPhase data, Duration timeout) override {
        cdbs.emplace_back(cdb.begin(), cdb.end());
        phases.push_back(to_string(data));
        timeouts.push_back(timeout);
        if (answer_.link_error) return err(*answer_.link_error);
        const std::size_t n = data.is_in() ? std::min(answer_.data.size(), data.size()) : 0;
        if (n) std::memcpy(data.in_buffer().data(), answer_.data.data(), n);
        return CommandOutcome{answer_.sense, n, answer_.status};
    }

    std::vector<std::vector<uint8_t>> cdbs;
    std::vector<std::string> phases;
    std::vector<Duration> timeouts;

private:
    Answer answer_;
};

TEST(IdentifyUnit, AsksOnceStraightThroughTheTransport) {
    ScriptedTransport t({{}, ScsiStatus::good(), inquiry_bytes(0x06, "Nikon", "LS-50 ED", "1.02"), {}});
    const auto id = identify_unit(t);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->vendor, "Nikon");
    EXPECT_EQ(id->product, "LS-50 ED");
    EXPECT_EQ(id->revision, "1.02");
    ASSERT_EQ(t.cdbs.size(), 1u);
    EXPECT_EQ(t.cdbs[0], (std::vector<uint8_t>{0x12, 0x00, 0x00, 0x00, 0x24, 0x00}));
    EXPECT_EQ(t.phases[0], "In(36 bytes)");
    EXPECT_EQ(t.timeouts[0], std::chrono::seconds(5));
}

TEST(IdentifyUnit, AnswersNothingForUnitsThatAreNotScanners) {
    const auto good = inquiry_bytes(0x06, "Nikon", "LS-50 ED", "1.02");
    SenseData sense;
    sense.key = 0x02;
    sense.asc = 0x3A;
    sense.sense_key_specific = 0;
    const struct {
        const char* what;
        ScriptedTransport::Answer answer;
    } cases[] = {
        {"35 bytes", {{}, ScsiStatus::good(), std::vector<uint8_t>(good.begin(), good.begin() + 35), {}}},
        {"processor", {{}, ScsiStatus::good(), inquiry_bytes(0x03, "Nikon", "LS-50 ED", "1.02"), {}}},
        {"qualifier 1", {{}, ScsiStatus::good(), inquiry_bytes(0x26, "Nikon", "LS-50 ED", "1.02"), {}}},
        // The data arrived whole, but the status says the command failed.
        {"check condition", {{}, ScsiStatus::check_condition(), good, sense}},
        {"check condition without sense", {{}, ScsiStatus::check_condition(), good, {}}},
        {"busy", {{}, ScsiStatus::busy(), good, {}}},
        {"reservation conflict", {{}, ScsiStatus::reservation_conflict(), good, {}}},
        {"timeout", {LinkError::timeout(std::chrono::seconds(5)), ScsiStatus::good(), good, {}}},
        {"io", {LinkError::io(IoErrorKind::NotConnected, "gone"), ScsiStatus::good(), good, {}}},
    };
    for (const auto& c : cases) {
        ScriptedTransport t(c.answer);
        EXPECT_FALSE(identify_unit(t).has_value()) << c.what;
        EXPECT_EQ(t.cdbs.size(), 1u) << c.what;  // never retried
    }
}

}  // namespace
}  // namespace kestro
