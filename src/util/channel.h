// Channel: a bounded queue between two threads, one sending end and one
// receiving end. Either end can close (closing is also what dropping an end
// does); closing wakes a thread waiting on the other end. The receiver still
// gets what was queued before the sender closed; values queued when the
// receiver closes are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestro {

namespace channel_detail {

template <class T>
struct State {
    explicit State(std::size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}

    std::mutex mutex;
    std::condition_variable changed;
    // A ring of slots, allocated once: `head` is the oldest value.
    std::vector<std::optional<T>> slots;
    std::size_t head = 0;
    std::size_t count = 0;
    bool sender_closed = false;
    bool receiver_closed = false;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Queues `value`, waiting while the channel is full. False when the
    // receiver has closed (or this end is closed): the value is dropped.
    bool send(T value) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->receiver_closed || state_->count < state_->slots.size(); });
        if (state_->receiver_closed) return false;
        state_->slots[(state_->head + state_->count) % state_->slots.size()].emplace(std::move(value));
        ++state_->count;
        state_->changed.notify_all();
        return true;
    }

    // Whether the receiver has closed, so that every send would fail.
    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_closed;
    }

    void close() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_closed = true;
        }
        state_->changed.notify_all();
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The oldest queued value, waiting for one; nothing once the queue is
    // empty and the sender has closed (or this end is closed).
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->count > 0 || state_->sender_closed; });
        return take();
    }

    // The oldest queued value, waiting for one at most `wait`: false when
    // none came in that time (`out` untouched); true otherwise, `out` then
    // holding the value, or nothing once the queue is empty and the sender
    // has closed (or this end is closed).
    bool recv_for(std::optional<T>& out, std::chrono::nanoseconds wait) {
        out.reset();
        if (!state_) return true;
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, wait, [&] { return state_->count > 0 || state_->sender_closed; })) {
            return false;
        }
        out = take();
        return true;
    }

    // Closes this end: a waiting or later send fails. What is still queued
    // is dropped here, on the receiving thread.
    void close() noexcept {
        if (!state_) return;
        std::vector<std::optional<T>> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            // Taking the slots out frees their values outside the lock; the
            // sender never touches them again once the receiver has closed.
            dropped.swap(state_->slots);
            state_->count = 0;
        }
        state_->changed.notify_all();
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    // The oldest queued value, nothing when none is queued; with the
    // channel's lock held.
    std::optional<T> take() {
        if (state_->count == 0) return std::nullopt;
        std::optional<T> value = std::move(state_->slots[state_->head]);
        state_->slots[state_->head].reset();
        state_->head = (state_->head + 1) % state_->slots.size();
        --state_->count;
        state_->changed.notify_all();
        return value;
    }

    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel that holds at most `capacity` values (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<channel_detail::State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace kestro
