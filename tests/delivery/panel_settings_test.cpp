#include "delivery/panel_settings.h"

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace tarnel {

using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// How long a panel may take no byte

struct StallSettingRow
{
    const char* name;
    std::optional<QString> stored; // nullopt: nothing stored
    std::chrono::milliseconds limit;
};

void PrintTo(const StallSettingRow& row, std::ostream* out)
{
    *out << row.name;
}

class PanelStallSettingTest : public ::testing::TestWithParam<StallSettingRow>
{
};

TEST_P(PanelStallSettingTest, ReadsWholeSecondsOrTheDefault)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("tarnel.ini"));
    {
        QSettings settings(file, QSettings::IniFormat);
        if (GetParam().stored.has_value())
            settings.setValue(QString::fromLatin1(delivery::kPanelStallKey), *GetParam().stored);
    }
    const QSettings settings(file, QSettings::IniFormat); // read back from the file, as at start-up
    EXPECT_EQ(delivery::ReadPanelStallLimit(settings), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Values, PanelStallSettingTest,
                         ::testing::Values(StallSettingRow{"NothingStored", std::nullopt, 120s},
                                           StallSettingRow{"Seconds", QStringLiteral("45"), 45s},
                                           StallSettingRow{"One", QStringLiteral("1"), 1s},
                                           StallSettingRow{"ADay", QStringLiteral("86400"), 86400s},
                                           StallSettingRow{"Zero", QStringLiteral("0"), 120s},
                                           StallSettingRow{"Negative", QStringLiteral("-5"), 120s},
                                           StallSettingRow{"OverADay", QStringLiteral("86401"), 120s},
                                           StallSettingRow{"Fraction", QStringLiteral("2.5"), 120s},
                                           StallSettingRow{"Text", QStringLiteral("slow"), 120s}),
                         [](const ::testing::TestParamInfo<StallSettingRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

} // namespace tarnel
