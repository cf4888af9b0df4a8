#include "session/fleet_report.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Readable failure messages (found by argument lookup, so beside QString).
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tarnel {

namespace {

// The fixture logs in fleet_logs/:
//   site-a.log  host site-a: an update run (one unit updated, one whose panel reset, one not reached), a later
//               one that updated the reset unit with another image and whose unit line is missing (only the
//               run's end lists it), and an identify run, whose unit lines are no update;
//   site-b.log  host laptop-7 (the window: older transfers, one to a unit of site-a, no unit outcome) and host
//               site-b (an update run that stopped at a silent PCS), in other time zones; its last line cut by a
//               power loss;
//   glued.log   a line cut short with the next run's first line appended to it;
//   junk.log    lines that are not whole log lines, and one that is.
QByteArray Fixture(const char* name)
{
    QFile file(QStringLiteral(TARNEL_FLEET_LOGS "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// "SITE|PCS|OUTCOME|FIRMWARE|BYTES|HOST|IDENTITY", "-" for bytes the log does not give; one row per line.
std::string Lines(const QStringList& rows)
{
    return rows.join(QLatin1Char('\n')).toStdString();
}

QStringList Summaries(const std::vector<session::FleetRow>& rows)
{
    QStringList lines;
    for (const session::FleetRow& row : rows)
        lines << QStringList{row.site,
                             row.pcs,
                             row.outcome,
                             row.firmware,
                             row.bytes ? QString::number(*row.bytes) : QStringLiteral("-"),
                             row.host,
                             row.identityResult}
                     .join(QLatin1Char('|'));
    return lines;
}

const QStringList kSiteA{
    "site-a|10.1.0.11|updated|pcs-v1.bin|1048576|site-a|confirmed",
    "site-a|10.1.0.12|updated|pcs-v2.bin|2097152|site-a|confirmed",
    "site-a|10.1.0.13|||-||no answer", // not reached by the update: only the identify run's answer
};
// The window on a laptop is a host of its own: its transfer to a unit of site-a does not hide site-a's row.
const QStringList kLaptop{
    "laptop-7|10.1.0.11|lost|pcs-v1.bin|4096|laptop-7|",
    "laptop-7|10.2.0.13|handed|pcs-v1.bin|1048576|laptop-7|", // the window's; the cut line is not taken
};
const QStringList kSiteB{
    "site-b|10.2.0.11|updated|pcs-v2.bin|2097152|site-b|confirmed",
    "site-b|10.2.0.12|pcs failed|pcs-v2.bin|-|site-b|no answer",
};

struct ReportCase
{
    const char* name;
    std::vector<const char*> logs;
    const char* since; // nullptr: everything
    QStringList rows;
    int lines;
    int malformed;
};

void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

class FleetReport : public ::testing::TestWithParam<ReportCase>
{
};

TEST_P(FleetReport, OneRowPerPcsFromItsLastAttempt)
{
    const ReportCase& c = GetParam();
    std::optional<QDateTime> since;
    if (c.since != nullptr) {
        since = session::ParseSince(QLatin1String(c.since));
        ASSERT_TRUE(since) << c.since;
    }
    session::FleetReader reader(since);
    for (const char* log : c.logs)
        reader.AddLog(Fixture(log));
    EXPECT_EQ(Lines(Summaries(reader.Rows())), Lines(c.rows));
    EXPECT_EQ(reader.Lines(), c.lines);
    EXPECT_EQ(reader.Malformed(), c.malformed);
}

const ReportCase kCases[] = {
    {"OneSite", {"site-a.log"}, nullptr, kSiteA, 24, 0},
    {"TwoSitesAndACutLastLine", {"site-a.log", "site-b.log"}, nullptr, kLaptop + kSiteA + kSiteB, 24 + 14, 1},
    // Rows come from the times in the lines, not from the order of the logs.
    {"LogsInAnotherOrder", {"site-b.log", "site-a.log"}, nullptr, kLaptop + kSiteA + kSiteB, 24 + 14, 1},
    // 09:05 at +01:00 is 08:05 UTC: site-b's run (08:10 UTC) counts, site-a's first run and the window's do not.
    {"Since",
     {"site-a.log", "site-b.log"},
     "2026-12-17T09:05:00+01:00",
     {"site-a|10.1.0.12|updated|pcs-v2.bin|2097152|site-a|confirmed", "site-a|10.1.0.13|||-||no answer",
      "site-b|10.2.0.11|updated|pcs-v2.bin|2097152|site-b|confirmed",
      "site-b|10.2.0.12|pcs failed|pcs-v2.bin|-|site-b|no answer"},
     24 + 14,
     1},
    {"AfterEverything", {"site-a.log", "site-b.log"}, "2027-01-01T00:00Z", {}, 24 + 14, 1},
    // The cut fragment is counted; the whole line appended to it is read.
    {"LineGluedToACutOne", {"glued.log"}, nullptr, {"site-c|10.4.0.1|panel lost|pcs-v1.bin|1000|site-c|"}, 4, 1},
    {"Junk", {"junk.log"}, nullptr, {"site-d|10.3.0.2|||-||other device"}, 6, 5},
    {"Nothing", {}, nullptr, {}, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Logs, FleetReport, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FleetReportRow, NamesTheFileItsBytesAndWhatCameOfThem)
{
    session::FleetReader reader;
    reader.AddLog(Fixture("site-b.log"));
    reader.AddLog(Fixture("glued.log"));
    reader.AddLog(Fixture("junk.log"));
    const std::vector<session::FleetRow> rows = reader.Rows();
    ASSERT_EQ(rows.size(), 6u);
    // The window's older transfer is the last that laptop-7 handed 10.1.0.11.
    EXPECT_EQ(rows[0].site, QStringLiteral("laptop-7"));
    EXPECT_EQ(rows[0].pcs, QStringLiteral("10.1.0.11"));
    EXPECT_EQ(rows[0].outcome, QStringLiteral("lost"));
    EXPECT_EQ(rows[0].bytes, 4096u);

    const session::FleetRow& updated = rows[2];
    EXPECT_EQ(updated.pcs, QStringLiteral("10.2.0.11"));
    EXPECT_EQ(updated.time, QStringLiteral("2026-12-17T08:10:05.000+00:00")); // when it was handed
    EXPECT_EQ(updated.run, QStringLiteral("7e1d4a2f-1b72-4d3f-8a1c-2b3c4d5e6f01"));
    EXPECT_EQ(updated.firmwareSha256,
              QStringLiteral("a056773109bb37b2d09f8a60db88af50f844e95c5082812fb431f4771cfbcf93"));
    EXPECT_EQ(updated.sha256, updated.firmwareSha256);
    EXPECT_EQ(updated.size, 2097152);
    EXPECT_EQ(updated.panel, QStringLiteral("10.2.0.21:41000"));
    EXPECT_EQ(updated.identityMs, 9);
    EXPECT_EQ(updated.identityTime, QStringLiteral("2026-12-17T08:10:01.000+00:00"));

    const session::FleetRow& failed = rows[3];
    EXPECT_EQ(failed.pcs, QStringLiteral("10.2.0.12"));
    EXPECT_EQ(failed.detail, QStringLiteral("no answer to the identity read; login not sent"));
    EXPECT_EQ(failed.firmwareSha256, updated.firmwareSha256); // the image the run was rolling out
    EXPECT_FALSE(failed.bytes);
    EXPECT_TRUE(failed.sha256.isEmpty());

    // The window claims no digest of what a panel took.
    EXPECT_EQ(rows[1].pcs, QStringLiteral("10.2.0.13"));
    EXPECT_TRUE(rows[1].sha256.isEmpty());
    EXPECT_EQ(rows[1].time, QStringLiteral("2026-12-15T16:40:20.000+08:00"));

    const session::FleetRow& lost = rows[4];
    EXPECT_EQ(lost.pcs, QStringLiteral("10.4.0.1"));
    EXPECT_EQ(lost.bytes, 1000u);
    EXPECT_EQ(lost.sha256, QStringLiteral("c6c04283467aa7b51c308f157d8227655c28b22846b369425cf6c706a7416a9e"));
    EXPECT_EQ(lost.detail, QStringLiteral("panel 10.4.0.21:40500 reset after 1000 bytes"));

    // Sites in order, then addresses: the identity-only row of junk.log's site-d last.
    EXPECT_EQ(rows[5].site, QStringLiteral("site-d"));
    EXPECT_EQ(rows[5].pcs, QStringLiteral("10.3.0.2"));
    EXPECT_EQ(rows[5].identityText, QStringLiteral("XYZ123"));
}

TEST(FleetReportSince, TakesTheIsoFormsAnOperatorTypes)
{
    const QDateTime noon = QDateTime(QDate(2026, 12, 16), QTime(12, 0), QTimeZone(3600));
    const struct
    {
        const char* text;
        std::optional<QDateTime> expected;
    } rows[] = {
        {"2026-12-16", QDate(2026, 12, 16).startOfDay()},
        {"2026-12-16T12:00", QDateTime(QDate(2026, 12, 16), QTime(12, 0))},
        {"2026-12-16 12:00:00", QDateTime(QDate(2026, 12, 16), QTime(12, 0))},
        {"2026-12-16T12:00+01:00", noon},
        {"2026-12-16T11:00:00.000Z", noon},
        {"2026-12-16T12:00:00.000+01:00", noon},
        {"16.12.2026", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-12-16T25:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        const std::optional<QDateTime> parsed = session::ParseSince(QLatin1String(row.text));
        EXPECT_EQ(parsed.has_value(), row.expected.has_value()) << row.text;
        if (parsed && row.expected) {
            EXPECT_EQ(*parsed, *row.expected) << row.text;
        }
    }
}

} // namespace

} // namespace tarnel

namespace tarnel {

namespace {

// Lines of one log, "TIME EVENT {fields}" each, as the session log writes them (host site-e, run r1).
QByteArray LogOf(const std::vector<const char*>& lines)
{
    QByteArray log;
    for (const char* line : lines) {
        const QByteArray text(line);
        const qsizetype space = text.indexOf(' ');
        const qsizetype brace = text.indexOf('{');
        log += R"({"time":"2026-12-20T10:00:)" + text.left(space) + R"(.000+00:00","event":")" +
               text.mid(space + 1, brace - space - 2) + R"(","run":"r1","host":"site-e",)" + text.mid(brace + 1) + "\n";
    }
    return log;
}

const QByteArray kSha = "1111111111111111111111111111111111111111111111111111111111111111";

// One run of two units. Its context (the command, the firmware) comes before every unit's end.
const std::vector<const char*> kRunStart{
    R"(00 run-started {"command":"update"})",
    R"(00 firmware-chosen {"firmware":"pcs-v3.bin","sha256":"1111111111111111111111111111111111111111111111111111111111111111","size":3000})",
    R"(05 transfer-ended {"firmware":"pcs-v3.bin","sha256":"1111111111111111111111111111111111111111111111111111111111111111","panels":[{"pcs":"10.5.0.1","panel":"10.5.0.21:1","bytes":3000,"outcome":"acknowledged","sha256":"1111111111111111111111111111111111111111111111111111111111111111"}]})",
};
const std::vector<const char*> kRunEnd{
    R"(07 unit-ended {"pcs":"10.5.0.1","outcome":"updated"})",
    R"(09 transfer-ended {"firmware":"pcs-v3.bin","sha256":"1111111111111111111111111111111111111111111111111111111111111111","panels":[{"pcs":"10.5.0.2","panel":"10.5.0.22:1","bytes":1000,"outcome":"reset"},{"pcs":"10.5.0.2","panel":"10.5.0.22:2","bytes":2500,"outcome":"stalled"},{"pcs":"10.5.0.2","panel":"10.5.0.22:3","bytes":2000,"outcome":"closed"}]})",
    R"(10 unit-ended {"pcs":"10.5.0.2","outcome":"panel lost","bytes":2500})",
};
// The run's end lists every unit's outcome again.
const std::vector<const char*> kRunEnded{
    R"(10 run-ended {"command":"update","exit":5,"units":[{"pcs":"10.5.0.1","outcome":"updated"},{"pcs":"10.5.0.2","outcome":"panel lost"}]})",
};

std::vector<const char*> operator+(std::vector<const char*> a, const std::vector<const char*>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FleetReportSince, ATimeInsideARunExactlyAtALineKeepsThatLineAndTheRunsContext)
{
    // 10:00:07 is the time of the first unit's end: its line counts, and what the run rolled out comes from
    // lines before that time. (Without the run's end, which would list the unit again.)
    session::FleetReader reader(session::ParseSince(QStringLiteral("2026-12-20T10:00:07Z")));
    reader.AddLog(LogOf(kRunStart + kRunEnd));
    EXPECT_EQ(Lines(Summaries(reader.Rows())), Lines({"site-e|10.5.0.1|updated|pcs-v3.bin|-|site-e|",
                                                      "site-e|10.5.0.2|panel lost|pcs-v3.bin|2500|site-e|"}));
}

TEST(FleetReportRow, OfSeveralPanelsOfOneUnitThePanelThatTookMostStandsForIt)
{
    session::FleetReader reader;
    reader.AddLog(LogOf(kRunStart + kRunEnd + kRunEnded));
    const std::vector<session::FleetRow> rows = reader.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].panel, QStringLiteral("10.5.0.22:2"));
    EXPECT_EQ(rows[1].bytes, 2500u);
    // The image each unit last took: only the updated one took one.
    EXPECT_EQ(rows[0].tookSha256, QLatin1String(kSha));
    EXPECT_EQ(rows[0].tookFirmware, QStringLiteral("pcs-v3.bin"));
    EXPECT_EQ(rows[0].tookRun, QStringLiteral("r1"));
    EXPECT_TRUE(session::RunsWhatItTook(rows[0]));
    EXPECT_TRUE(rows[1].tookSha256.isEmpty());
    EXPECT_FALSE(session::RunsWhatItTook(rows[1]));
}

TEST(FleetReportRotation, AUnitsOutcomeCountsWhenItsRunsStartRotatedAway)
{
    // The run's start, its firmware and the first transfer are in the older file; the newer one alone is read.
    session::FleetReader reader;
    reader.AddLog(LogOf(kRunEnd + kRunEnded));
    EXPECT_EQ(Lines(Summaries(reader.Rows())),
              Lines({"site-e|10.5.0.1|updated||-|site-e|", "site-e|10.5.0.2|panel lost|pcs-v3.bin|2500|site-e|"}));

    // A run cut by a kill has no end: its units' own records name the image.
    session::FleetReader cut;
    cut.AddLog(LogOf(
        {R"(07 unit-ended {"pcs":"10.5.0.1","outcome":"updated","firmware":"pcs-v3.bin","firmware_sha256":"1111111111111111111111111111111111111111111111111111111111111111"})"}));
    const std::vector<session::FleetRow> rows = cut.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, QStringLiteral("updated"));
    EXPECT_EQ(rows[0].tookSha256, QLatin1String(kSha));
}

TEST(FleetReportRow, AUnitLeftAloneKeepsTheImageItTookAndALaterFailureUndoesIt)
{
    session::FleetReader reader;
    reader.AddLog(LogOf(kRunStart + kRunEnd));
    // A later run, r1 too here: a unit left alone, naming when it took the image.
    reader.AddLog(LogOf(
        {R"(20 unit-ended {"pcs":"10.5.0.1","outcome":"already updated","firmware":"pcs-v3.bin","firmware_sha256":"1111111111111111111111111111111111111111111111111111111111111111","updated_at":"2026-12-20T10:00:05.000+00:00","updated_run":"r1"})"}));
    std::vector<session::FleetRow> rows = reader.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].outcome, QStringLiteral("already updated"));
    EXPECT_EQ(rows[0].tookTime, QStringLiteral("2026-12-20T10:00:05.000+00:00"));
    EXPECT_TRUE(session::RunsWhatItTook(rows[0]));

    reader.AddLog(LogOf(
        {R"(30 unit-ended {"pcs":"10.5.0.1","outcome":"not back","firmware":"pcs-v3.bin","firmware_sha256":"1111111111111111111111111111111111111111111111111111111111111111"})"}));
    rows = reader.Rows();
    EXPECT_EQ(rows[0].outcome, QStringLiteral("not back"));
    EXPECT_FALSE(session::RunsWhatItTook(rows[0]));
}

} // namespace

} // namespace tarnel
