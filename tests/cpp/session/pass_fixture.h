// A pass over a scripted unit: a hand-made layout of three 8-bit colour
// windows whose image READs the test answers from a known byte stream, and a
// run of the pass pipeline that keeps everything it reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cpp/session/scripted_session.h"
#include "protocol/decode.h"
#include "session/pipeline.h"
#include "session/reader.h"

namespace kestro::testing {

inline constexpr uint8_t kRead = 0x28;
inline constexpr uint8_t kAbortOp = 0xC0;

// Byte `index` of channel `c`'s samples of line `y`: what the scripted unit
// streams, and what the planes must hold.
inline uint8_t sample_of(std::size_t c, std::size_t y, std::size_t p) {
    return static_cast<uint8_t>(c * 71 + y * 13 + p * 7 + (p >> 8));
}

// Three colour windows, `pixels` 8-bit samples per line, one record per line
// (channel after channel, no margins).
inline ImageLayout colour_layout(uint32_t pixels, uint32_t lines) {
    ImageLayout l;
    l.channels = {1, 2, 3};
    l.pixels = pixels;
    l.lines = lines;
    l.sample_bytes = 1;
    l.bits = 8;
    l.readings = 1;
    l.interleaving = 0x02;  // LINE_WITHOUT_DISTANCE
    l.lines_at_once = 1;
    l.lines_per_block = 1;
    l.first_record = l.later_record = l.record_cycle = uint64_t{pixels} * 3;
    return l;
}

// Bytes [from, from + n) of the stream of a pass without margins: every
// line holds each window's samples in turn (the stream goes on past the
// pass's end with further lines).
inline std::vector<uint8_t> stream_bytes(const ImageLayout& l, uint64_t from, uint64_t n) {
    std::vector<uint8_t> out(n);
    const uint64_t line = uint64_t{l.pixels} * l.channels.size();
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t at = from + i;
        const uint64_t y = at / line, within = at % line;
        out[i] = sample_of(within / l.pixels, y, within % l.pixels);
    }
    return out;
}

inline Answer image_data(const ImageLayout& l, uint64_t from, uint64_t n) {
    return Answer::good(stream_bytes(l, from, n));
}

// The unit's side of the image READs: it hands out the stream from where it
// stands, at most `holds` bytes in all, each READ taking 5 ms; READ number i
// (from 0) may be answered otherwise. A READ past what it holds is refused
// out of sequence. Other READs (data pages) are answered GOOD without data.
struct StreamingUnit {
    ImageLayout layout;
    uint64_t holds = 0;
    std::map<std::size_t, Answer> instead;
    uint64_t offset = 0;
    std::size_t reads = 0;

    Answer operator()(const SentCommand& c) {
        if (c.cdb[2] != 0x00) return Answer::good();
        Answer a;
        if (auto it = instead.find(reads); it != instead.end()) {
            a = it->second;
            offset += a.data.size();
        } else if (offset >= holds) {
            a = answers::out_of_sequence();
        } else {
            const uint64_t n = std::min<uint64_t>(c.in, holds - offset);
            a = image_data(layout, offset, n);
            offset += n;
        }
        ++reads;
        a.takes = std::chrono::milliseconds(5);
        return a;
    }
};

// Serves `unit`'s image READs; the state stays the test's to read after the pass.
inline void serve(ScriptedUnit& scripted, std::shared_ptr<StreamingUnit> unit) {
    scripted.on(kRead, [unit](const SentCommand& c) { return (*unit)(c); });
}

// Sets the unit's own largest transfer (the mechanics page's transfer word).
inline void set_unit_max_transfer(ScriptedUnit& unit, uint16_t bytes) {
    auto& page = *unit.pages.at(0xC1);
    std::size_t at = 4;
    while (page.at(at) & 0x80) ++at;
    ++at;
    page.at(at + 4) = static_cast<uint8_t>(bytes >> 8);
    page.at(at + 5) = static_cast<uint8_t>(bytes);
}

// The time limits of the image READs sent so far.
inline std::vector<Duration> read_limits_of(const ScriptedUnit& unit) {
    std::vector<Duration> out;
    for (const auto& c : unit.with_opcode(kRead)) out.push_back(c.limit);
    return out;
}

struct Report {
    std::string stage;
    uint64_t pass = 0;
    uint64_t received = 0;
    uint64_t total = 0;
    bool operator==(const Report&) const = default;
};

// Everything one run lends the pipeline, kept for the checks afterwards.
struct PassRun {
    explicit PassRun(const ImageLayout& l) : layout(l), decoder(new_decoder(l).value()) {
        reset_planes(planes, decoder);
    }

    ImageLayout layout;
    ReadCounters counters;
    Duration idle{0};
    StripCursor cursor;
    Decoder decoder;
    Planes planes;
    Duration decode_time{0};
    std::vector<Report> reports;
    // The report that answers stop (1-based); 0 never stops.
    std::size_t stop_at = 0;

    Result<void, ScannerError> run(Session& session, std::string_view stage = "scan", uint64_t pass_number = 0) {
        ProgressCallback progress = [this](std::string_view s, uint64_t pass, uint64_t received, uint64_t total) {
            reports.push_back({std::string(s), pass, received, total});
            return reports.size() == stop_at;
        };
        return run_pass_pipeline(PassPipeline{session, layout, counters, idle, cursor, decoder, planes, decode_time,
                                              progress, pass_bytes(layout), stage, pass_number});
    }

    // Lines [0, lines) of every colour plane hold the stream's samples, the
    // first pixel of a line in the last row; later columns are 0.
    void expect_lines(uint32_t lines) const {
        const uint32_t P = layout.pixels, N = layout.lines;
        ASSERT_EQ(planes.color.size(), layout.channels.size());
        for (std::size_t c = 0; c < planes.color.size(); ++c) {
            ASSERT_EQ(planes.color[c].size(), std::size_t{P} * N);
            std::size_t wrong = 0;
            for (uint32_t y = 0; y < N; ++y) {
                for (uint32_t p = 0; p < P; ++p) {
                    const uint16_t want = y < lines ? sample_of(c, y, p) : 0;
                    wrong += planes.color[c][std::size_t{P - 1 - p} * N + y] != want;
                }
            }
            EXPECT_EQ(wrong, 0u) << "plane " << c;
        }
    }
};

}  // namespace kestro::testing
