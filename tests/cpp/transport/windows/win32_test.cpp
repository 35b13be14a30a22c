// The pass-through transport on the real Win32 still-image layer, where no
// emulated ports exist: opening a path that is not there gives the system's
// own error.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "transport/windows/pass_through.h"

namespace kestro {
namespace {

TEST(PassThroughWin32, AbsentPathGivesTheSystemError) {
    auto r = open_pass_through("\\\\.\\Scanner999");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().os_code);
    EXPECT_EQ(*r.error().os_code, 2);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_TRUE(r.error().message.ends_with(" (os error 2)")) << r.error().message;
}

}  // namespace
}  // namespace kestro

#endif  // _WIN32
