/*
 * Checks that MemoryStream hands out its bytes in reads no larger than its chunk size, and then
 * reports End.
 */
#include "converter/stream.h"

#include <gtest/gtest.h>

namespace {

TEST(MemoryStream, HandsOutChunksThenEnd) {
    converter::MemoryStream s("abcde", 2);
    char buf[8];
    std::string got;
    for (;;) {
        auto r = s.Read(buf, sizeof buf);
        if (r.status != converter::ReadResult::Data) {
            EXPECT_EQ(r.status, converter::ReadResult::End);
            break;
        }
        EXPECT_LE(r.count, 2u);
        got.append(buf, r.count);
    }
    EXPECT_EQ(got, "abcde");
}

}  // namespace
