// KESTRO_READ(out, expr): sets `out` from a Result-valued read or returns
// the read's error from the enclosing parser. Private to the page parsers.
#pragma once

#include "util/result.h"

#define KESTRO_READ(out, expr)                                               \
    do {                                                                     \
        auto kestro_read_r_ = (expr);                                        \
        if (!kestro_read_r_) return ::kestro::err(std::move(kestro_read_r_).error()); \
        out = *kestro_read_r_;                                               \
    } while (0)
