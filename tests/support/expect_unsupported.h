// Asserts that a result is the Unsupported error with this operation and reason.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "error/error.h"
#include "util/result.h"

namespace kestro::testing {

template <class T>
void expect_unsupported(const Result<T, ScannerError>& r, const std::string& op, const std::string& reason) {
    ASSERT_FALSE(r.ok()) << "expected " << op << ": " << reason;
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(r.error().op(), op);
    EXPECT_EQ(r.error().reason(), reason);
}

}  // namespace kestro::testing
