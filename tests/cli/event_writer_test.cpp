/*
 * Hands event values to an EventWriter and compares what comes out on standard output, on standard
 * error and in the session log with fixed expectations. Each test passes a callback to Tell, which
 * builds a log, a report and a writer over temporary files, runs the callback, and only then reads
 * the files back into a Told. The table from Cases goes through Tell once as text and once as
 * JSON, and both runs must leave the same log records. The remaining tests cover quiet output, a
 * refused image and the log head in the summary. Values that change from run to run are taken out
 * before comparing, so the expected JSON can be literal text.
 */
#include "cli/event_writer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace tarnel::cli {

namespace {

// What one telling wrote: standard output and error as lines, the JSON objects of standard output (without
// the `run` object that opens the stream, and without the run id on each), and the session log's records
// (without time, run, host and chain).
struct Told
{
    QStringList out;
    QStringList err;
    // Stays empty when the run was told without `json`, since text lines are not parsed.
    std::vector<QJsonObject> objects;
    std::vector<QJsonObject> records;
    QString head; // of the log, once everything was written
};

// Reads a stream from its start to its end and closes it, so the caller must not use `file`
// afterwards.
QByteArray ReadAll(std::FILE* file)
{
    // Writing left the position at the end. The rewind also is the repositioning C requires
    // between writing to an update stream and reading from it.
    std::rewind(file);
    QByteArray bytes;
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.append(buffer, static_cast<qsizetype>(n));
    // A stream from tmpfile() is deleted when it is closed, so this is also the cleanup.
    std::fclose(file);
    return bytes;
}

// Splits at newlines without counting the final newline as a further line: "a\nb\n" splits into
// "a", "b" and "", and the last is dropped. Empty input splits into one empty string and so gives
// an empty list. Blank lines before the end are kept, so a stray one shows up in a comparison.
QStringList Lines(const QByteArray& bytes)
{
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

using Telling = std::function<void(EventWriter&)>;

// Runs `tell` against a new writer and collects what it wrote. Every call has its own folder,
// streams and log, so no state passes from one telling to the next, and the same callback can be
// run under different options and compared.
Told Tell(ReportOptions options, const Telling& tell)
{
    QTemporaryDir dir;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Told told;
    EXPECT_TRUE(dir.isValid() && out != nullptr && err != nullptr);
    // EXPECT_TRUE records the failure but goes on, and the ASSERT macros cannot be used in a
    // function that returns a value. The explicit return keeps null streams from being used below.
    if (!dir.isValid() || out == nullptr || err == nullptr)
        return told;
    const QString path = dir.filePath(QStringLiteral("session.log"));
    {
        // The inner scope ends the writer, the report and the log, in that order, before any file
        // is read back. The report refers to `out` and `err`, which ReadAll closes later, so it
        // must be gone by then.
        session::SessionLog log(path);
        Report report(QStringLiteral("update"), options, {out, err});
        EventWriter writer(report, log);
        tell(writer);
        // Has to be read here: after the callback, so that it covers the callback's records, and
        // before the log goes out of scope.
        told.head = QString::fromLatin1(log.Head());
    }
    told.out = Lines(ReadAll(out));
    told.err = Lines(ReadAll(err));
    if (options.json) {
        for (const QString& line : told.out) {
            QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
            // take() returns the run id and removes it in one step, so the id is checked on each
            // line, the opening `run` object included, and the expected objects need not name it.
            EXPECT_EQ(object.take(QStringLiteral("run")).toString(), Report::Run()) << line.toStdString();
            if (object.value(QStringLiteral("type")).toString() != QLatin1String("run"))
                told.objects.push_back(object);
        }
    }
    // A log that cannot be opened leaves `records` empty without a failure here. It shows up in
    // the callers' comparisons wherever they expect records.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        for (const QString& line : Lines(file.readAll())) {
            // The four removed values depend on the moment, the process, the machine or the
            // records before, so no literal could match them. The remaining keys are compared in
            // full, which means an unexpected new key fails a test.
            QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
            for (const char* key : {"time", "run", "host", "prev"})
                record.remove(QLatin1String(key));
            told.records.push_back(record);
        }
    return told;
}

// Text that does not parse gives an empty object and no error, so a typing mistake in an
// expectation appears as a mismatch against `{}`.
QJsonObject Json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The order of the list matters, as vectors are compared element by element. The order of keys
// inside an object does not, as QJsonObject compares by key.
std::vector<QJsonObject> JsonList(std::initializer_list<const char*> texts)
{
    std::vector<QJsonObject> list;
    for (const char* text : texts)
        list.push_back(Json(text));
    return list;
}

// Shared by the image cases. Its digest `ab12` differs from the `cd34` used for a panel's partial
// bytes, so a mix-up of the two would be noticed.
const session::Firmware kFirmware{QStringLiteral("pcs.bin"), QStringLiteral("/tmp/pcs.bin"), 1024,
                                  QStringLiteral("ab12")};

// One row of the table: a callback and what it must produce. An empty list is an expectation too:
// that output must stay silent.
struct Case
{
    const char* name;
    Telling tell;
    QStringList text;                 // standard output without --json
    std::vector<QJsonObject> objects; // with --json
    std::vector<QJsonObject> records; // the session log, the same with and without --json
};

// Builds the rows anew on each call. Adjacent raw string pieces join into one JSON text, so a
// piece may end in the middle of an object or even of a string.
std::vector<Case> Cases()
{
    return {
        {"an identity read in a listing",
         [](EventWriter& w) {
             // The second argument makes this a listing, which prints a text line; the next row
             // leaves it out and expects none. In the line, the address is padded to 17 columns
             // and the outcome to 14, while the milliseconds are not aligned.
             w.Identity({.pcs = "127.0.0.1", .outcome = "confirmed", .identity = "PCS-7", .ms = 12, .confirmed = true},
                        true);
         },
         {"127.0.0.1        confirmed     12 ms  \"PCS-7\""},
         JsonList({R"({"type":"identity","pcs":"127.0.0.1","outcome":"confirmed","identity":"PCS-7","ms":12})"}),
         JsonList({R"({"event":"identity","pcs":"127.0.0.1","result":"confirmed","identity":"PCS-7","ms":12})"})},
        {"an identity read before a login says nothing on its own line",
         [](EventWriter& w) { w.Identity({.pcs = "127.0.0.1", .outcome = "no answer", .ms = 5000}); },
         {},
         JsonList({R"({"type":"identity","pcs":"127.0.0.1","outcome":"no answer","identity":"","ms":5000})"}),
         JsonList({R"({"event":"identity","pcs":"127.0.0.1","result":"no answer","ms":5000})"})},
        {"a login",
         [](EventWriter& w) { w.Login({.pcs = "127.0.0.1", .local = "127.0.0.2:6000", .masked = "*****"}); },
         {"127.0.0.1: identity confirmed, login sent (*****); waiting for its panel at 127.0.0.2:6000"},
         JsonList({R"({"type":"login","pcs":"127.0.0.1","local":"127.0.0.2:6000","masked":"*****"})"}),
         JsonList({R"({"event":"login-sent","pcs":"127.0.0.1","text":"*****"})"})},
        {"a panel refused",
         [](EventWriter& w) { w.PanelRefused({.panel = "127.0.0.9:4000", .why = "no login open"}); },
         {"a connection from 127.0.0.9:4000 was closed and fed nothing: no login open"},
         JsonList({R"({"type":"panel","panel":"127.0.0.9:4000","outcome":"refused","detail":"no login open"})"}),
         JsonList({R"({"event":"status","text":"a connection from 127.0.0.9:4000 was closed and fed nothing: )"
                   R"(no login open"})"})},
        {"the image, then a panel that stalled part way",
         [](EventWriter& w) {
             // The image must be told before the panel's end: the `transfer-ended` record carries
             // the image's name, path, size and digest, which PanelEnded is not given here.
             w.Firmware({kFirmware, "pcs.bin, 1 KiB, sha256 ab12"});
             // `handed` and `acknowledged` differ on purpose: the outputs must report the 512
             // acknowledged bytes and not the 600 handed over. `lost` adds the `panel-lost` record
             // after `transfer-ended`. The 2 seconds read as "2.00 s" in text but stay the number
             // 2 in JSON.
             w.PanelEnded({.pcs = "127.0.0.1",
                           .panel = "127.0.0.1:40000",
                           .outcome = "stalled",
                           .handed = 600,
                           .acknowledged = 512,
                           .size = 1024,
                           .seconds = 2,
                           .mbps = 0.5,
                           .sha256 = "cd34",
                           .lost = true,
                           .record = {.panel = "127.0.0.1:40000",
                                      .bytes = 512,
                                      .outcome = "stalled",
                                      .pcs = "127.0.0.1",
                                      .sha256 = "cd34"}});
         },
         {"firmware pcs.bin, 1 KiB, sha256 ab12",
          "127.0.0.1: panel 127.0.0.1:40000 stalled: 512 of 1024 bytes in 2.00 s, 0.5 MB/s, sha256 of those bytes "
          "cd34"},
         JsonList({R"({"type":"firmware","name":"pcs.bin","path":"/tmp/pcs.bin","size":1024,"sha256":"ab12"})",
                   R"({"type":"panel","pcs":"127.0.0.1","panel":"127.0.0.1:40000","outcome":"stalled","bytes":512,)"
                   R"("size":1024,"seconds":2,"mbps":0.5,"sha256":"cd34"})"}),
         JsonList({R"({"event":"firmware-chosen","firmware":"pcs.bin","path":"/tmp/pcs.bin","size":1024,)"
                   R"("sha256":"ab12","text":"pcs.bin, 1 KiB, sha256 ab12"})",
                   R"({"event":"transfer-ended","firmware":"pcs.bin","path":"/tmp/pcs.bin","size":1024,)"
                   R"("sha256":"ab12","pcs":"127.0.0.1","outcome":"stalled","panels":[{"panel":"127.0.0.1:40000",)"
                   R"("bytes":512,"outcome":"stalled","pcs":"127.0.0.1","sha256":"cd34"}]})",
                   R"({"event":"panel-lost","pcs":"127.0.0.1","panel":"127.0.0.1:40000","bytes":512})"})},
        {"a unit that failed while the run goes on",
         [](EventWriter& w) {
             // The two `detail` texts differ to show where each goes: the unit's own to the text
             // line, the JSON object and the `status` record, the one inside `record` to
             // `unit-ended`. `fields` are merged into the top level of the JSON object. The next
             // row sets neither a detail nor a record, and leaves no text and no log entry.
             UnitEvent unit{.pcs = "127.0.0.1",
                            .outcome = "panel lost",
                            .detail = "panel lost after 512 bytes",
                            .failed = true,
                            .keptQuiet = true,
                            .fields = {{"bytes", 512}},
                            .record = session::UnitEnd{.pcs = "127.0.0.1", .outcome = "panel lost", .detail = "why"}};
             w.Unit(unit);
         },
         {"127.0.0.1: panel lost after 512 bytes"},
         JsonList({R"({"type":"unit","pcs":"127.0.0.1","outcome":"panel lost","detail":"panel lost after 512 bytes",)"
                   R"("bytes":512})"}),
         JsonList({R"({"event":"status","pcs":"127.0.0.1","text":"127.0.0.1: panel lost after 512 bytes"})",
                   R"({"event":"unit-ended","pcs":"127.0.0.1","outcome":"panel lost","detail":"why"})"})},
        {"a unit told only by its object",
         [](EventWriter& w) { w.Unit({.pcs = "127.0.0.3", .outcome = "not reached"}); },
         {},
         JsonList({R"({"type":"unit","pcs":"127.0.0.3","outcome":"not reached"})"}),
         {}},
        {"a pair listed by a dry run",
         [](EventWriter& w) {
             w.BatchWrite({.step = BatchStep::DryRun,
                           .line = 3,
                           .reg = 4097,
                           .value = 0,
                           .outcome = "not sent",
                           .fileReg = 4097,
                           .fileValue = 0,
                           .notes = {"line 4 `x` reads as 0"}});
         },
         {"register 4097  value 0  (lines 3-4)  line 4 `x` reads as 0"},
         JsonList({R"({"type":"batch-write","step":"dry run","line":3,"register":4097,"value":0,)"
                   R"("outcome":"not sent","file_register":4097,"file_value":0,"notes":["line 4 `x` reads as 0"]})"}),
         {}},
        {"a write read back without an answer",
         [](EventWriter& w) {
             // No value was read back, and the object says so with an explicit `read` of null
             // instead of leaving the key out.
             w.BatchWrite({.pcs = "127.0.0.1",
                           .step = BatchStep::Verify,
                           .line = 1,
                           .reg = 10,
                           .value = 20,
                           .outcome = "no answer"});
         },
         {},
         JsonList({R"({"type":"batch-write","pcs":"127.0.0.1","step":"verify","line":1,"register":10,"value":20,)"
                   R"("outcome":"no answer","read":null})"}),
         {}},
        {"a batch's end shows the file's text escaped and logs it as it is",
         [](EventWriter& w) {
             w.BatchEnded({.pcs = "127.0.0.1", .result = "wrong register", .confirmed = 2, .text = "bad \x1b[2J"});
         },
         {"127.0.0.1  bad \\x1B[2J"},
         {},
         JsonList({R"({"event":"batch-ended","pcs":"127.0.0.1","result":"wrong register","confirmed":2,)"
                   R"("text":"bad \u001b[2J"})"})},
        {"a status line",
         [](EventWriter& w) { w.Status("verify: 2 registers read back, 0 differ", "127.0.0.1"); },
         {"verify: 2 registers read back, 0 differ"},
         {},
         JsonList({R"({"event":"status","pcs":"127.0.0.1","text":"verify: 2 registers read back, 0 differ"})"})},
        {"the summary of a run",
         [](EventWriter& w) {
             // `textLogged` adds the `status` record ahead of `run-ended`. That record's literal
             // uses the delimiter `j` because `unit(s)"` contains the character pair that would
             // end a plain raw string.
             w.Summary({.text = "updated 1 of 1 unit(s)",
                        .textLogged = true,
                        .units = {{.pcs = "127.0.0.1", .outcome = "updated"}},
                        .fields = {{"units", 1}},
                        .exitCode = kExitOk});
         },
         {"updated 1 of 1 unit(s)"},
         JsonList({R"({"type":"summary","command":"update","units":1,"exit":0})"}),
         JsonList({R"j({"event":"status","text":"updated 1 of 1 unit(s)"})j",
                   R"({"event":"run-ended","command":"update","units":[{"pcs":"127.0.0.1","outcome":"updated"}],)"
                   R"("exit":0})"})},
    };
}

// Each event is written once, from one value, to the text output, the JSON stream and the session log; the
// log is the same whichever output the run has.
TEST(EventWriter, TellsEachEventAlikeInTextJsonAndTheLog)
{
    for (const Case& row : Cases()) {
        // Names the row in each failure message, since all rows fail at the same source lines.
        SCOPED_TRACE(row.name);
        const Told text = Tell({.json = false}, row.tell);
        const Told json = Tell({.json = true}, row.tell);
        EXPECT_EQ(text.out, row.text);
        EXPECT_TRUE(text.err.isEmpty()) << text.err.join('\n').toStdString();
        EXPECT_EQ(json.objects, row.objects);
        // Both runs are held against the same expected records, which is what proves the log
        // independent of the output format.
        EXPECT_EQ(text.records, row.records);
        EXPECT_EQ(json.records, row.records);
    }
}

// Quiet output drops the confirmed identity, the login, the updated unit and the acknowledged
// write. The unconfirmed identity, the unit marked `keptQuiet` and the summary remain, in both
// text and JSON.
TEST(EventWriter, QuietKeepsOnlyWhatFailedAndTheEnd)
{
    const auto tell = [](EventWriter& w) {
        w.Identity({.pcs = "127.0.0.1", .outcome = "confirmed", .ms = 3, .confirmed = true}, true);
        w.Identity({.pcs = "127.0.0.2", .outcome = "no answer", .ms = 4}, true);
        w.Login({.pcs = "127.0.0.1", .local = "127.0.0.9:6000", .masked = "***"});
        w.Unit({.pcs = "127.0.0.1", .outcome = "updated", .record = session::UnitEnd{}});
        w.Unit({.pcs = "127.0.0.2",
                .outcome = "no panel",
                .failed = true,
                .keptQuiet = true,
                .record = session::UnitEnd{}});
        w.BatchWrite({.pcs = "127.0.0.1", .outcome = "acknowledged"});
        w.Summary({.text = "done", .exitCode = kExitNoPanel});
    };
    const Told text = Tell({.json = false, .quiet = true}, tell);
    EXPECT_EQ(text.out, (QStringList{"127.0.0.2        no answer     4 ms", "127.0.0.2: no panel", "done"}));
    const Told json = Tell({.json = true, .quiet = true}, tell);
    // Reduces each object to its type and address. The summary has no address, which leaves the
    // trailing space in "summary ".
    QStringList types;
    for (const QJsonObject& object : json.objects)
        types << object.value("type").toString() + QLatin1Char(' ') + object.value("pcs").toString();
    EXPECT_EQ(types, (QStringList{"identity 127.0.0.2", "unit 127.0.0.2", "summary "}));
    // The log keeps everything, quiet or not.
    EXPECT_EQ(json.records.size(), Tell({.json = true}, tell).records.size());
    // The fixed count catches records missing from the quiet and the full run alike, which
    // comparing the two sizes would not show.
    EXPECT_EQ(json.records.size(), 8U);
}

// An image no trusted key approved: its refusal and the run's end in the log, the error line and its object,
// all from the one value, and the exit code handed back.
TEST(EventWriter, AnImageRefusedIsLoggedWithTheRunsEndAndReportedAsTheError)
{
    // A copy with a key id, leaving the shared constant as it is for the other tests. The id is
    // expected in the error object as `key_id`, but not in the log record.
    session::Firmware signedBy = kFirmware;
    signedBy.keyId = QStringLiteral("K1");
    const auto tell = [&](EventWriter& w) {
        // The check sits inside the callback because the returned code is only available there, so
        // it runs once per telling. `why` goes to the log record, while the longer `text` goes to
        // the error line and the object's message.
        EXPECT_EQ(w.ImageRefused({.firmware = signedBy,
                                  .check = "untrusted key",
                                  .why = "signed by K1",
                                  .expected = {"K2", "K3"},
                                  .text = "/tmp/pcs.bin: not approved (untrusted key): signed by K1",
                                  .exitCode = kExitImageRefused}),
                  kExitImageRefused);
    };
    const Told text = Tell({.json = false}, tell);
    EXPECT_TRUE(text.out.isEmpty());
    // In text mode the error goes to standard error and standard output stays empty. In JSON mode
    // the error object is expected on standard output, the only stream Tell parses.
    EXPECT_EQ(text.err, QStringList{"tarnel-cli: /tmp/pcs.bin: not approved (untrusted key): signed by K1"});
    const std::vector<QJsonObject> records =
        JsonList({R"({"event":"image-refused","firmware":"pcs.bin","path":"/tmp/pcs.bin","size":1024,)"
                  R"("sha256":"ab12","check":"untrusted key","text":"signed by K1","expected_keys":["K2","K3"]})",
                  R"({"event":"run-ended","command":"update","units":[],"exit":7})"});
    EXPECT_EQ(text.records, records);
    const Told json = Tell({.json = true}, tell);
    EXPECT_EQ(json.objects,
              JsonList({R"({"type":"error","level":"error","message":"/tmp/pcs.bin: not approved (untrusted key): )"
                        R"(signed by K1","exit":7,"check":"untrusted key","expected_keys":["K2","K3"],)"
                        R"("key_id":"K1"})"}));
    EXPECT_EQ(json.records, records);
}

// The head a script keeps is that of the run's last record: taken after the run's end is written.
TEST(EventWriter, TheSummaryNamesTheHeadOfTheRunsLastRecord)
{
    const Told json = Tell({.json = true}, [](EventWriter& w) {
        w.Summary({.text = "updated 0 of 0 unit(s)", .textLogged = true, .withHead = true});
    });
    // ASSERT rather than EXPECT, since front() and back() below are undefined on an empty vector.
    ASSERT_EQ(json.objects.size(), 1U);
    ASSERT_EQ(json.records.size(), 2U);
    EXPECT_EQ(json.records.back().value("event").toString(), QStringLiteral("run-ended"));
    // A missing `head` key would read as an empty string and match an empty head, so the
    // comparison below means something only once this holds.
    EXPECT_FALSE(json.head.isEmpty());
    EXPECT_EQ(json.objects.front().value("head").toString(), json.head);
}

} // namespace

} // namespace tarnel::cli
