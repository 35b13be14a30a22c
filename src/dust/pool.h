// The data-parallel pool of cleaning: one process-wide oneTBB arena, made at
// the first cleaning and kept until the process ends, and the loop shapes the
// cleaning passes run on it. The calling thread joins each loop and returns
// only when the loop has finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

namespace kestro::dust {

// Samples per job of the chunked loops.
inline constexpr std::size_t CHUNK = 65536;

// The process-wide arena, made on the first call by any thread.
tbb::task_arena& data_pool();

// body(begin, end) for every chunk [begin, end) of CHUNK samples of 0..n.
template <class Body>
void for_chunks(std::size_t n, Body&& body) {
    const std::size_t chunks = (n + CHUNK - 1) / CHUNK;
    if (chunks == 0) return;
    data_pool().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t c = r.begin(); c != r.end(); ++c) {
                const std::size_t begin = c * CHUNK;
                body(begin, begin + CHUNK < n ? begin + CHUNK : n);
            }
        });
    });
}

// Two or more tasks side by side on the pool: for freeing a buffer, which
// the system does mostly on one lock, while the next pass runs, or for
// passes too short to fill the pool on their own.
template <class... Tasks>
void run_together(Tasks&&... tasks) {
    data_pool().execute([&] { tbb::parallel_invoke(tasks...); });
}

// body(begin, end) for pieces of 0..n of at most `grain` indices (grain
// above 0), for loops whose items cost far more than one sample.
template <class Body>
void for_ranges(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    data_pool().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
    });
}

// body(row) for every row 0..rows; each job writes only its own rows.
template <class Body>
void for_rows(std::size_t rows, Body&& body) {
    if (rows == 0) return;
    data_pool().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t row = r.begin(); row != r.end(); ++row) body(row);
        });
    });
}

// Every index of 0..n (n below 2^32) for which keep(index) holds, in ascending
// order: each chunk counts its hits, then fills its slice of the result.
// place(count) gives the result's storage, a span of count entries, once the
// hits are counted; the filled span is answered. skip8(index), when given,
// may answer that none of the eight indices from there on is kept, for
// filters that keep few.
template <class Keep, class Skip8, class Place>
std::span<uint32_t> filter_ascending_into(std::size_t n, Keep&& keep, Skip8&& skip8, Place&& place) {
    const std::size_t chunks = (n + CHUNK - 1) / CHUNK;
    std::vector<std::size_t> offsets(chunks + 1, 0);
    auto scan = [&](std::size_t begin, std::size_t end, auto&& hit) {
        for (std::size_t i = begin; i < end;) {
            if (skip8(i)) {
                i += 8;
                continue;
            }
            if (keep(i)) hit(i);
            ++i;
        }
    };
    for_chunks(n, [&](std::size_t begin, std::size_t end) {
        std::size_t hits = 0;
        scan(begin, end, [&](std::size_t) { ++hits; });
        offsets[begin / CHUNK + 1] = hits;
    });
    for (std::size_t c = 0; c < chunks; ++c) offsets[c + 1] += offsets[c];
    const std::span<uint32_t> out = place(offsets[chunks]);
    for_chunks(n, [&](std::size_t begin, std::size_t end) {
        std::size_t at = offsets[begin / CHUNK];
        scan(begin, end, [&](std::size_t i) { out[at++] = static_cast<uint32_t>(i); });
    });
    return out;
}

template <class Keep, class Skip8>
std::vector<uint32_t> filter_ascending(std::size_t n, Keep&& keep, Skip8&& skip8) {
    std::vector<uint32_t> out;
    filter_ascending_into(n, std::forward<Keep>(keep), std::forward<Skip8>(skip8), [&](std::size_t count) {
        out.resize(count);
        return std::span<uint32_t>(out);
    });
    return out;
}

template <class Keep>
std::vector<uint32_t> filter_ascending(std::size_t n, Keep&& keep) {
    return filter_ascending(n, std::forward<Keep>(keep), [](std::size_t) { return false; });
}

// A fold over 0..n whose result does not depend on the number of threads:
// the range is always cut the same way (into pieces of at most `grain`) and
// the partial results are joined in the same order.
// body(begin, end, acc) -> acc folds one piece; join(left, right) -> joined.
template <class T, class Body, class Join>
T fold(std::size_t n, std::size_t grain, T identity, Body&& body, Join&& join) {
    if (n == 0) return identity;
    T result = identity;
    data_pool().execute([&] {
        result = tbb::parallel_deterministic_reduce(
            tbb::blocked_range<std::size_t>(0, n, grain > 0 ? grain : 1), identity,
            [&](const tbb::blocked_range<std::size_t>& r, T acc) { return body(r.begin(), r.end(), acc); },
            [&](const T& left, const T& right) { return join(left, right); });
    });
    return result;
}

}  // namespace kestro::dust
