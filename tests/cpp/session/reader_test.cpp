// The image reader on its own: READ sizes in whole records, how a READ ends
// the stream, the reading off past a multi-line registration pass, and the
// stripping of each record to the window's samples.
#include <gtest/gtest.h>

#include <chrono>

#include "cpp/session/pass_fixture.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

TEST(SessionImage, ReadCommandNamesTheSampleWidthAndTheLength) {
    EXPECT_EQ(image_read_cdb(1, 120000), (std::array<uint8_t, 10>{0x28, 0, 0, 0, 0, 0x00, 0x01, 0xD4, 0xC0, 0x80}));
    EXPECT_EQ(image_read_cdb(2, 700), (std::array<uint8_t, 10>{0x28, 0, 0, 0, 0, 0x01, 0x00, 0x02, 0xBC, 0x80}));
    EXPECT_EQ(image_read_cdb(4, 0xABCDEF), (std::array<uint8_t, 10>{0x28, 0, 0, 0, 0, 0x03, 0xAB, 0xCD, 0xEF, 0x80}));
}

TEST(SessionImage, ReadsAskForWholeRecordsWithinOneChunk) {
    const struct {
        const char* name;
        uint16_t unit_limit;  // 0: none
        uint64_t first, later, cycle;
        uint64_t asked;
        uint64_t chunk, size;
    } cases[] = {
        {"most records in a chunk", 0, 30000, 30000, 30000, 300000, 131072, 120000},
        {"last read rounded up", 0, 30000, 30000, 30000, 50000, 131072, 60000},
        {"unit limit lowers the chunk", 65000, 30000, 30000, 30000, 300000, 65000, 60000},
        {"two sizes: the next first record does not fit", 1000, 400, 300, 700, 2100, 1000, 700},
        {"two sizes: stop once the bytes owed are reached", 1000, 400, 300, 700, 500, 1000, 700},
        {"two sizes: one record owed", 1000, 400, 300, 700, 100, 1000, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s(emulator::Model::LS50, [&](ScriptedUnit& u) {
            if (c.unit_limit) set_unit_max_transfer(u, c.unit_limit);
        });
        ASSERT_TRUE(s.ok());
        ImageLayout l = colour_layout(100, 10);
        l.first_record = c.first;
        l.later_record = c.later;
        l.record_cycle = c.cycle;
        auto reader = ImageReader::make(s.session(), l);
        ASSERT_TRUE(reader.ok()) << display_string(reader.error());
        EXPECT_EQ(reader->chunk(), c.chunk);
        EXPECT_EQ(reader->read_size(c.asked), c.size);
    }
}

TEST(SessionImage, ReadsOfTwoRecordSizesFollowTheCycle) {
    // Records of 400 (at cycle position 0) and 300, a cycle of 700, a chunk
    // of 1000. After a READ that gave 400 bytes the next record is a 300.
    ScriptedSession s(emulator::Model::LS50, [](ScriptedUnit& u) { set_unit_max_transfer(u, 1000); });
    ASSERT_TRUE(s.ok());
    ImageLayout l = colour_layout(100, 10);
    l.channels = {1, 2, 3, 9};
    l.readings = 2;
    l.first_record = 400;
    l.later_record = 300;
    l.record_cycle = 700;
    s.unit().script(kRead, {Answer::good(std::vector<uint8_t>(400, 1))});
    auto made = ImageReader::make(s.session(), l);
    ASSERT_TRUE(made.ok()) << display_string(made.error());
    EXPECT_EQ(made->remaining(), 7000u);  // 700 a line, ten lines
    std::vector<uint8_t> buffer(made->chunk());
    auto filled = made->fill(buffer);
    ASSERT_TRUE(filled.ok());
    EXPECT_EQ(s.unit().with_opcode(kRead).at(0).in, 700u);
    EXPECT_EQ(*filled, std::optional<uint64_t>(400));
    EXPECT_EQ(made->cycle_position(), 400u);
    EXPECT_EQ(made->remaining(), 6600u);
    EXPECT_EQ(made->read_size(300), 300u);
    EXPECT_EQ(made->read_size(600), 700u);
    // With more owed than a chunk, records are added while the next still
    // fits: 300, then 400 (the cycle wraps), then 300 again, the whole 1000.
    EXPECT_EQ(made->read_size(6600), 1000u);
}

TEST(SessionImage, APassReadToItsLastByteNeedsNoStop) {
    // The reader is dropped right after the READ that brought the last bytes
    // owed, before it asks for more: the pass ended exactly.
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    const ImageLayout l = colour_layout(10000, 4);  // one READ of 120000 bytes
    s.unit().script(kRead, {image_data(l, 0, 120000)});
    {
        auto made = ImageReader::make(s.session(), l);
        ASSERT_TRUE(made.ok());
        std::vector<uint8_t> buffer(made->chunk());
        auto filled = made->fill(buffer);
        ASSERT_TRUE(filled.ok());
        EXPECT_EQ(*filled, std::optional<uint64_t>(120000));
        EXPECT_EQ(made->remaining(), 0u);
    }
    EXPECT_EQ(s.unit().count(kRead), 1u);
    EXPECT_EQ(s.unit().count(kAbortOp), 0u);
}

TEST(SessionImage, AReadEndsTheStreamWithoutAnError) {
    // Each READ asks 120000 bytes of a 1,200,000-byte pass.
    auto ili = [](uint32_t missing) {
        Answer a = Answer::check(0x3, 0x11, 0x00);  // a medium error
        a.sense->ili = true;
        a.sense->information = missing;
        return a;
    };
    const struct {
        const char* name;
        Answer answer;
        std::optional<uint64_t> got;  // nothing: nothing more to read
    } cases[] = {
        {"ILI with 1000 missing", ili(1000), 119000},
        {"ILI missing more than asked", ili(200000), std::nullopt},
        {"out of sequence", answers::out_of_sequence(), std::nullopt},
        {"fewer bytes", Answer::good(std::vector<uint8_t>(5000, 7)), 5000},
        {"no bytes", Answer::good(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(kRead, {c.answer});
        {
            auto made = ImageReader::make(s.session(), colour_layout(10000, 40));
            ASSERT_TRUE(made.ok());
            ImageReader reader = std::move(made).value();
            std::vector<uint8_t> buffer(reader.chunk());
            auto filled = reader.fill(buffer);
            ASSERT_TRUE(filled.ok()) << display_string(filled.error());
            EXPECT_EQ(*filled, c.got);
            if (c.got) {
                EXPECT_EQ(buffer.size(), *c.got);
            }
            EXPECT_TRUE(reader.finished());
            EXPECT_FALSE(reader.closed());
            EXPECT_EQ(s.unit().count(kAbortOp), 0u);
        }
        // Dropping the reader stops the pass it cut short.
        EXPECT_EQ(s.unit().count(kAbortOp), 1u);
    }
}

TEST(SessionImage, OtherDeviceErrorsFailTheRead) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    Answer no_information = Answer::check(0x3, 0x11, 0x00);
    no_information.sense->ili = true;  // ILI without an information value
    s.unit().script(kRead, {no_information});
    auto made = ImageReader::make(s.session(), colour_layout(10000, 40));
    ASSERT_TRUE(made.ok());
    std::vector<uint8_t> buffer(made->chunk());
    auto filled = made->fill(buffer);
    ASSERT_FALSE(filled.ok());
    EXPECT_EQ(filled.error().kind(), ScannerError::Kind::Device);
    EXPECT_TRUE(made->finished());
}

TEST(SessionImage, MultiLineRegistrationReadsPastThePassUntilTheUnitGivesLess) {
    // A pass of 240,000 bytes (two whole READs), then the unit still holds
    // 125,000 bytes: one whole chunk and 5000 more.
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    ImageLayout l = colour_layout(10000, 8);
    l.multi_line_registration = true;
    serve(s.unit(), std::make_shared<StreamingUnit>(StreamingUnit{l, 240000 + 125000, {}}));
    log::Capture capture(log::Level::Debug);
    PassRun run(l);
    auto r = run.run(s.session());
    ASSERT_TRUE(r.ok()) << display_string(r.error());

    EXPECT_EQ(read_limits_of(s.unit()), (std::vector<Duration>{180s, 180s, 20s, 20s}));
    EXPECT_EQ(s.unit().count(kAbortOp), 0u);
    run.expect_lines(8);
    const auto warned =
        capture.with_message("the unit held more than the layout promised, so the pass is not what it was read as");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("bytes"), "125000");
}

TEST(SessionImage, MultiLineRegistrationGivesUpOnAUnitThatNeverStops) {
    // Surplus is read until it reaches the larger of the pass (240,000) and
    // one chunk: two more whole READs.
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    ImageLayout l = colour_layout(10000, 8);
    l.multi_line_registration = true;
    serve(s.unit(), std::make_shared<StreamingUnit>(StreamingUnit{l, 100'000'000, {}}));
    log::Capture capture(log::Level::Debug);
    PassRun run(l);
    ASSERT_TRUE(run.run(s.session()).ok());
    EXPECT_EQ(s.unit().count(kRead), 4u);
    const auto gave_up = capture.with_message("the unit is still handing data back, giving up on closing the scan");
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_EQ(gave_up[0].field("bytes"), "240000");
    EXPECT_EQ(gave_up[0].field("limit"), "240000");
}

TEST(SessionImage, AReadOffAsksAgainAndStopsWithAbortOnlyWhenItCannotEndTheScan) {
    // Past a multi-line registration pass of 240,000 bytes the unit holds
    // 125,000 more. A read-off READ that fails is asked again, up to four
    // times in a row; a unit that fails all four, or never stops handing data
    // back, still has its scan open, so it gets one ABORT.
    struct Case {
        const char* what;
        uint64_t holds;
        std::size_t failures;  // read-off READs failing in a row from the first
        std::size_t reads;     // image READs in all
        std::size_t aborts;
    };
    for (const Case& c : {Case{"three failing read-off READs", 240000 + 125000, 3, 2 + 3 + 2, 0},
                          Case{"four failing read-off READs", 240000 + 125000, 4, 2 + 4, 1},
                          Case{"a unit that never stops", 100'000'000, 0, 4, 1}}) {
        SCOPED_TRACE(c.what);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        ImageLayout l = colour_layout(10000, 8);
        l.multi_line_registration = true;
        auto unit = std::make_shared<StreamingUnit>(StreamingUnit{l, c.holds, {}});
        for (std::size_t i = 0; i < c.failures; ++i) unit->instead[2 + i] = Answer::check(0x4, 0x15, 0x01);
        serve(s.unit(), unit);
        PassRun run(l);
        ASSERT_TRUE(run.run(s.session()).ok());
        EXPECT_EQ(s.unit().count(kRead), c.reads);
        EXPECT_EQ(s.unit().count(kAbortOp), c.aborts);
        run.expect_lines(8);
    }
}

TEST(SessionImage, APassOfUnknownWindowsIsReadOffInWholeChunksOfTheWidthTheUnitTakes) {
    // An LS-40 reads at most 32768 bytes at once. Each case lists the READs'
    // answers; the qualifier byte of each READ sent (01 16-bit, 00 8-bit, 03
    // 32-bit) and the outcome follow.
    const std::vector<uint8_t> whole(32768, 5);
    const struct {
        const char* name;
        std::vector<Answer> answers;
        std::vector<uint8_t> widths;
        bool ended;
    } cases[] = {
        {"the 8-bit READ taken, ended by a short one",
         {answers::bad_cdb_field(), Answer::good(whole), Answer::good(std::vector<uint8_t>(100, 5))},
         {0x01, 0x00, 0x00},
         true},
        {"ended out of sequence", {Answer::good(whole), answers::out_of_sequence()}, {0x01, 0x01}, true},
        {"three failures in a row, then the rest",
         {answers::hardware(), answers::hardware(), answers::hardware(), Answer::good()},
         {0x01, 0x01, 0x01, 0x01},
         true},
        {"four failures in a row",
         {Answer::good(whole), answers::hardware(), answers::hardware(), answers::hardware(), answers::hardware()},
         {0x01, 0x01, 0x01, 0x01, 0x01},
         false},
        {"every width refused",
         {answers::bad_cdb_field(), answers::bad_cdb_field(), answers::bad_cdb_field()},
         {0x01, 0x00, 0x03},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s(emulator::Model::LS40);
        ASSERT_TRUE(s.ok());
        s.unit().script(kRead, c.answers);
        auto r = read_off_unknown_pass(s.session());
        EXPECT_EQ(r.ok(), c.ended);
        const auto reads = s.unit().with_opcode(kRead);
        std::vector<uint8_t> widths;
        for (const auto& read : reads) {
            widths.push_back(read.cdb[5]);
            EXPECT_EQ(read.in, 32768u);
            EXPECT_EQ(read.limit, 20s);
        }
        EXPECT_EQ(widths, c.widths);
        if (!r && c.widths.size() == 3) {
            EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
            EXPECT_EQ(r.error().op(), "stale scan");
        } else if (!r) {
            EXPECT_EQ(r.error().kind(), ScannerError::Kind::Device);
        }
    }
}

TEST(SessionImage, APassAnEarlierSessionLeftIsReadOffInWholeRecordsFromWhereItStood) {
    // Transfers of 1000 bytes at most; a 16-bit pass of records of 400 (at
    // cycle position 0) and 300, a cycle of 700. Each case: the bytes read
    // before, the READs' answers, the lengths they asked for, the outcome.
    const auto bytes = [](std::size_t n) { return Answer::good(std::vector<uint8_t>(n, 7)); };
    const struct {
        const char* name;
        uint64_t first, later, read;
        std::vector<Answer> answers;
        std::vector<uint32_t> asked;
        std::optional<bool> ended;  // nothing: the read-off fails
    } cases[] = {
        // At 400 a 300 is next: 300 + 400 + 300; then from the cycle's start
        // 400 + 300, the next 400 too many.
        {"400 bytes read", 400, 300, 400, {bytes(1000), bytes(700), bytes(100)}, {1000, 700, 700}, true},
        {"from the start, ended out of sequence",
         400,
         300,
         0,
         {bytes(700), answers::out_of_sequence()},
         {700, 700},
         true},
        {"records of one size", 300, 300, 1234, {bytes(900), bytes(0)}, {900, 900}, true},
        {"the first READ refused: not that pass", 400, 300, 400, {answers::bad_cdb_field()}, {1000}, false},
        {"a READ failing four times",
         400,
         300,
         0,
         {answers::hardware(), answers::hardware(), answers::hardware(), answers::hardware()},
         {700, 700, 700, 700},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s(emulator::Model::LS50, [](ScriptedUnit& u) { set_unit_max_transfer(u, 1000); });
        ASSERT_TRUE(s.ok());
        s.unit().script(kRead, c.answers);
        OpenPass pass;
        pass.sample_bytes = 2;
        pass.first_record = c.first;
        pass.later_record = c.later;
        pass.record_cycle = c.first + c.later;
        pass.total = 100 * pass.record_cycle;
        pass.read = c.read;
        auto r = read_off_left_pass(s.session(), pass);
        ASSERT_EQ(r.ok(), c.ended.has_value()) << (r.ok() ? "" : display_string(r.error()));
        if (c.ended) {
            EXPECT_EQ(*r, *c.ended);
        }
        std::vector<uint32_t> asked;
        for (const auto& read : s.unit().with_opcode(kRead)) {
            asked.push_back(static_cast<uint32_t>(read.in));
            EXPECT_EQ(read.cdb[5], 0x01);  // 16-bit samples
        }
        EXPECT_EQ(asked, c.asked);
    }
}

// A stream of records: each is `lead` bytes 0xA1, the kept bytes counting
// up from `next`, then `trail` bytes 0xB2.
struct Records {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> kept;
    uint8_t next = 0;
    void add(std::size_t lead, std::size_t body, std::size_t trail, bool keep) {
        stream.insert(stream.end(), lead, 0xA1);
        for (std::size_t i = 0; i < body; ++i) {
            stream.push_back(next);
            if (keep) kept.push_back(next);
            ++next;
        }
        stream.insert(stream.end(), trail, 0xB2);
    }
};

TEST(SessionImage, StripKeepsOnlyTheWindowsSamplesAcrossBlockBoundaries) {
    // Pixels 5 of 1 byte. Cases: the layout, and the records the unit sends.
    struct Case {
        const char* name;
        ImageLayout layout;
        Records records;
    };
    std::vector<Case> cases;
    {
        Case c{"no truncation, one reading", colour_layout(5, 3), {}};
        for (int y = 0; y < 3; ++y) c.records.add(0, 15, 0, true);
        cases.push_back(c);
    }
    {
        Case c{"colour margins 10 and 20", colour_layout(5, 3), {}};
        c.layout.color_lead = 10;
        c.layout.color_trail = 20;
        for (int y = 0; y < 3; ++y) c.records.add(10, 15, 20, true);
        cases.push_back(c);
    }
    {
        // One line before and two after the image are dropped whole.
        Case c{"extra lines", colour_layout(5, 2), {}};
        c.layout.color_lead = 1;
        c.layout.color_trail = 2;
        c.layout.lines_before = 1;
        c.layout.lines_after = 2;
        for (int y = 0; y < 5; ++y) c.records.add(1, 15, 2, y >= 1 && y < 3);
        cases.push_back(c);
    }
    {
        // Two readings with an infrared window: reading 0 carries all four
        // windows with the infrared margins, reading 1 the three colours.
        Case c{"two readings with infrared", colour_layout(5, 2), {}};
        c.layout.channels = {1, 2, 3, 9};
        c.layout.readings = 2;
        c.layout.color_lead = 2;
        c.layout.color_trail = 3;
        c.layout.infrared_lead = 4;
        c.layout.infrared_trail = 1;
        for (int y = 0; y < 2; ++y) {
            c.records.add(4, 20, 1, true);
            c.records.add(2, 15, 3, true);
        }
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{16}, c.records.stream.size()}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", blocks of " << cut);
            StripCursor cursor;
            std::vector<uint8_t> out;
            for (std::size_t at = 0; at < c.records.stream.size(); at += cut) {
                const std::size_t end = std::min(at + cut, c.records.stream.size());
                std::vector<uint8_t> block(c.records.stream.begin() + static_cast<std::ptrdiff_t>(at),
                                           c.records.stream.begin() + static_cast<std::ptrdiff_t>(end));
                strip_block(block, cursor, c.layout);
                out.insert(out.end(), block.begin(), block.end());
            }
            EXPECT_EQ(out, c.records.kept);
        }
    }
}

}  // namespace
}  // namespace kestro::testing
