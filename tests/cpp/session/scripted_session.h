// A session opened over a ScriptedTransport, for the tests of one session
// operation: the open sequence has run, its commands and sleeps are cleared.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "cpp/session/scripted_transport.h"
#include "session/session.h"

namespace kestro::testing {

class ScriptedSession {
public:
    explicit ScriptedSession(emulator::Model model = emulator::Model::LS50,
                             const std::function<void(ScriptedUnit&)>& before_open = {})
        : unit_(std::make_shared<ScriptedUnit>(model)) {
        if (before_open) before_open(*unit_);
        auto opened = Session::open(std::make_unique<ScriptedTransport>(unit_));
        if (!opened) {
            ADD_FAILURE() << "open failed: " << display_string(opened.error());
            return;
        }
        session_.emplace(std::move(opened).value());
        unit_->sent.clear();
        unit_->clock.clear_sleeps();
    }

    bool ok() const { return session_.has_value(); }
    ScriptedUnit& unit() { return *unit_; }
    Session& session() { return *session_; }
    Session* operator->() { return &*session_; }
    // Drops the session (RELEASE UNIT when reserved).
    void close() { session_.reset(); }

private:
    std::shared_ptr<ScriptedUnit> unit_;
    std::optional<Session> session_;
};

// An image window an LS-50 takes: 1000 dpi, 8 bits, a frame of 3900 by
// 5900 addresses from (0, 1000).
inline Window image_window(uint8_t id) {
    Window w;
    w.id = id;
    w.resolution = {1000, 1000};
    w.origin = {0, 1000};
    w.size = {3900, 5900};
    w.composition = ImageComposition::MultilevelRGB;
    w.bits_per_pixel = 8;
    w.scan_kind = ScanKind::IMAGE;
    w.scan_mode = ScanMode::NORMAL_QUALITY;
    w.interleaving = ColorInterleaving::LINE_WITHOUT_DISTANCE;
    return w;
}

// A GET WINDOW reply: window data length, four bytes, the descriptor length
// (`stride`), then each window's 50-byte descriptor padded to `stride`.
inline std::vector<uint8_t> get_window_reply(const std::vector<Window>& windows, std::size_t stride = 50) {
    const std::size_t d = 6 + stride * windows.size();
    std::vector<uint8_t> reply = {static_cast<uint8_t>(d >> 8),      static_cast<uint8_t>(d),     0, 0, 0, 0,
                                  static_cast<uint8_t>(stride >> 8), static_cast<uint8_t>(stride)};
    for (const Window& w : windows) {
        const auto descriptor = encode_window_descriptor(w);
        reply.insert(reply.end(), descriptor.begin(), descriptor.end());
        reply.resize(reply.size() + stride - descriptor.size(), 0xEE);
    }
    return reply;
}

}  // namespace kestro::testing
