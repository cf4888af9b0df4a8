#include "delivery/firmware_transfer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>

namespace tarnel {

// The transfer's progress in a bar whose range is an int.
namespace {

struct ScaleRow
{
    std::uint32_t total;
    int maximum;
};

void PrintTo(const ScaleRow& row, std::ostream* out)
{
    *out << row.total;
}

class ProgressScaleTest : public ::testing::TestWithParam<ScaleRow>
{
};

TEST_P(ProgressScaleTest, FitsAnIntAndEndsAtTheMaximum)
{
    const ScaleRow& row = GetParam();
    const delivery::ProgressScale scale(row.total);
    EXPECT_EQ(scale.Maximum(), row.maximum);
    EXPECT_EQ(scale.Position(row.total), scale.Maximum());
    EXPECT_EQ(scale.Position(0), 0);
    // Half the bytes, half the bar.
    EXPECT_NEAR(scale.Position(row.total / 2), row.maximum / 2, 1); // NOLINT(bugprone-integer-division): whole steps
}

INSTANTIATE_TEST_SUITE_P(Totals, ProgressScaleTest,
                         ::testing::Values(ScaleRow{0, 0}, ScaleRow{1, 1}, ScaleRow{4097, 4097},
                                           ScaleRow{INT_MAX, INT_MAX}, ScaleRow{std::uint32_t{INT_MAX} + 1, 1 << 30},
                                           ScaleRow{UINT32_MAX, INT_MAX}));

} // namespace

} // namespace tarnel
