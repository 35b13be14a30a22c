// Result<T, E>: a value or an error, the return type of every fallible
// operation in the library (errors are values up to the Python boundary).
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestro {

// Wraps an error so that Result's constructor can tell it from a value even
// when T and E are the same type.
template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class G, class = std::enable_if_t<std::is_convertible_v<G, E>>>
    Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // clang-format off
    T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
    const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
    T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
    E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
    const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
    E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }
    // clang-format on

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G, class = std::enable_if_t<std::is_convertible_v<G, E>>>
    Result(Err<G> e) : e_(std::move(e.error)) {}

    bool ok() const noexcept { return !e_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    // clang-format off
    void value() const { assert(ok()); }
    E& error() & { assert(!ok()); return *e_; }
    const E& error() const& { assert(!ok()); return *e_; }
    E&& error() && { assert(!ok()); return std::move(*e_); }
    // clang-format on

private:
    std::optional<E> e_;
};

}  // namespace kestro

// Propagates the error of a Result-valued expression out of the enclosing
// function, whose return type must accept Err<E>.
#define KESTRO_TRY(expr)                                                            \
    do {                                                                            \
        auto&& kestro_try_r_ = (expr);                                              \
        if (!kestro_try_r_) return ::kestro::err(std::move(kestro_try_r_).error()); \
    } while (0)

// Sets `out` from a Result-valued expression, or propagates its error out of
// the enclosing function like KESTRO_TRY.
#define KESTRO_READ(out, expr)                                                        \
    do {                                                                              \
        auto kestro_read_r_ = (expr);                                                 \
        if (!kestro_read_r_) return ::kestro::err(std::move(kestro_read_r_).error()); \
        out = *std::move(kestro_read_r_);                                             \
    } while (0)
