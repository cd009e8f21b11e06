// The diagnostic lines: their bytes, their order across the three channels, and recovery after a
// failed write.
#include "diagnostic_output.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace {

std::string capture(void (*write)()) {
  testing::internal::CaptureStdout();
  write();
  return testing::internal::GetCapturedStdout();
}

TEST(DiagnosticOutput, KeepsTheOrderOfNarrowFormattedAndWideLines) {
  const std::string output = capture([] {
    writeLine("s6");
    writeResultCodeLine(-3);  // unflushed: the next flush must push it out first
    const WideChar uuid[] = {'1', '1', '1', '1', '1', 0};
    writeWideLine(uuid);
    writeLine("");
    writeResultCodeLine(2147483647);
    writeLine("after");
  });
  EXPECT_EQ(output, "s6\n-3\n11111\n\n2147483647\nafter\n");
}

TEST(DiagnosticOutput, WritesAnEmptyWideLineAsALineEndOnly) {
  EXPECT_EQ(capture([] {
              const WideChar empty[] = {0};
              writeWideLine(empty);
            }),
            "\n");
}

#ifndef _WIN32
TEST(DiagnosticOutput, WritesWideTextBeyondAsciiAsUtf8) {
  EXPECT_EQ(capture([] { writeWideLine(u"z\u00e4\u20ac\U0001F600"); }),
            "z\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\n");
}
#endif

TEST(DiagnosticOutput, AFailedWriteLosesOnlyItsOwnLine) {
  const std::string output = capture([] {
    std::cout.setstate(std::ios::badbit);  // as after a write to a full pipe
    writeLine("lost");
    writeLine("kept");
    writeResultCodeLine(1);
    std::cout.setstate(std::ios::badbit);
    writeLine("lost too");
    writeLine("also kept");
  });
  EXPECT_EQ(output, "kept\n1\nalso kept\n");
  EXPECT_TRUE(std::cout.good());
}

}  // namespace
