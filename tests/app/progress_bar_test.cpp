/*
 * Checks that CProgressBar produces the same text() as a stock QProgressBar, which serves as the
 * reference. Each row gives a range; Positions turns it into a list of values, and the test moves
 * both bars through them in step, comparing the text after each move. Afterwards the range, locale
 * and format change one at a time, so a text kept from an earlier state would show up as a
 * difference.
 */
#include "progress_bar.h"

#include <QLocale>
#include <QProgressBar>

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <vector>

namespace tarnel {

namespace {

struct RangeRow
{
    const char* name;
    int minimum;
    int maximum;
};

void PrintTo(const RangeRow& row, std::ostream* out)
{
    *out << row.name;
}

// Positions spread over the range, and on both sides of every percentage step.
std::vector<int> Positions(const RangeRow& row)
{
    // Widened before the subtraction: with a maximum of INT_MAX, steps * 5000 below is about
    // 1.07e13, far beyond int.
    const qint64 steps = qint64{row.maximum} - row.minimum;
    std::vector<qint64> wide{qint64{row.minimum} - 1, row.minimum, row.maximum};
    for (qint64 i = 0; i <= 5000; ++i)
        wide.push_back(row.minimum + steps * i / 5000);
    // The rounded-up quotient is the first offset that reaches the percentage. For 0 to 20480 and
    // 1 percent it is (20480 + 99) / 100 = 205, since 204 is still 0.996 percent; the nudges then
    // cover 203 to 207.
    for (qint64 percent = 0; percent <= 100; ++percent)
        for (qint64 nudge = -2; nudge <= 2; ++nudge)
            wide.push_back(row.minimum + (steps * percent + 99) / 100 + nudge);
    std::vector<int> positions;
    // Values just below the minimum stay in on purpose, as long as they fit an int; values above
    // the maximum are dropped.
    for (const qint64 value : wide)
        if (value >= INT_MIN && value <= row.maximum)
            positions.push_back(static_cast<int>(value));
    return positions;
}

class ProgressBarTextTest : public ::testing::TestWithParam<RangeRow>
{
};

TEST_P(ProgressBarTextTest, TextIsQProgressBarsAtEveryPosition)
{
    const RangeRow& row = GetParam();
    CProgressBar bar;
    QProgressBar plain;
    const auto both = [&](const auto& change) {
        change(static_cast<QProgressBar&>(bar));
        change(plain);
    };
    both([&](QProgressBar& b) { b.setRange(row.minimum, row.maximum); });
    for (const int value : Positions(row)) {
        both([&](QProgressBar& b) { b.setValue(value); });
        ASSERT_EQ(bar.text(), plain.text()) << "at " << value;
    }

    // A new range, a new locale and another format are seen at once.
    both([&](QProgressBar& b) { b.setValue(row.maximum); });
    // The value stays at the old maximum, so OneByte goes from 1 of 1 to 1 of 2. INT_MAX is kept
    // as it is, because adding 1 would overflow.
    both([&](QProgressBar& b) { b.setRange(row.minimum, row.maximum == INT_MAX ? INT_MAX : row.maximum + 1); });
    EXPECT_EQ(bar.text(), plain.text());
    // Its own digits with the same format.
    both([&](QProgressBar& b) { b.setLocale(QLocale(QLocale::Bengali, QLocale::Bangladesh)); });
    EXPECT_EQ(bar.text(), plain.text());
    both([&](QProgressBar& b) { b.setFormat(QStringLiteral("%v of %m")); });
    EXPECT_EQ(bar.text(), plain.text());
    both([&](QProgressBar& b) { b.resetFormat(); });
    EXPECT_EQ(bar.text(), plain.text());
}

INSTANTIATE_TEST_SUITE_P(Ranges, ProgressBarTextTest,
                         ::testing::Values(RangeRow{"FiveChunks", 0, 5 * 4096}, RangeRow{"OneByte", 0, 1},
                                           RangeRow{"Empty", 0, 0}, RangeRow{"OneStep", 7, 7},
                                           RangeRow{"ScaledLargeFile", 0, INT_MAX},
                                           RangeRow{"NegativeMinimum", -1000, 333}, RangeRow{"Odd", 3, 1000003}),
                         [](const ::testing::TestParamInfo<RangeRow>& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
