// BoundedLog: what an emulated device or link recorded, keeping only the most
// recent entries so that a long test run does not grow without bound.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace kestro::emulator {

// How many entries each recording keeps.
inline constexpr std::size_t kRecordedEntries = 4096;

template <typename T>
class BoundedLog {
public:
    void push_back(T entry) {
        entries_.push_back(std::move(entry));
        if (entries_.size() > kRecordedEntries) entries_.pop_front();
    }
    template <typename... Args>
    void emplace_back(Args&&... args) {
        push_back(T(std::forward<Args>(args)...));
    }
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The entries kept, oldest first.
    std::vector<T> items() const { return {entries_.begin(), entries_.end()}; }
    operator std::vector<T>() const { return items(); }

private:
    std::deque<T> entries_;
};

}  // namespace kestro::emulator
