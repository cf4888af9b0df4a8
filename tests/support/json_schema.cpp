/*
 * Checks the JSON lines a command line run writes against a table of object types and their
 * fields, and returns the faults as texts, an empty list when none was found. JsonSchemaErrors
 * takes one object: it looks up the type, compares the fields with the table in both directions,
 * then applies the rules on values that belong to that type. JsonStreamErrors takes a whole
 * output, parses it line by line, passes each object on with the command named by the first one,
 * and adds the rules that hold between objects. Faults are gathered rather than stopping at the
 * first, and the shared tables are constant, so calls do not affect each other.
 */
#include "json_schema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace tarnel::testing_support {

namespace {

// The kinds overlap: a whole number satisfies Integer, Number and IntegerOrNull alike. Null is
// accepted by IntegerOrNull alone. A new kind needs a case in both KindName and Matches.
enum class Kind
{
    String,
    Integer, // a JSON number without a fraction
    Number,
    Strings, // an array of strings
    IntegerOrNull,
    Bool,
};

// One row of the table. A field with `required` false may still be demanded by the branch of its
// type in JsonSchemaErrors, where the need depends on another value.
struct Field
{
    const char* name;
    Kind kind;
    bool required;
};

// The words complete the message "%1 is not %2", so they carry their own article.
const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::String:
        return "a string";
    case Kind::Integer:
        return "an integer";
    case Kind::Number:
        return "a number";
    case Kind::Strings:
        return "an array of strings";
    case Kind::IntegerOrNull:
        return "an integer or null";
    case Kind::Bool:
        return "true or false";
    }
    return "?";
}

// JSON has one number type, so wholeness is judged by value: 3.0 passes because its floor is 3.0,
// while 3.5 fails against 3. The finite test is needed because an infinity equals its own floor.
bool IsInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    return std::isfinite(d) && std::floor(d) == d;
}

bool Matches(const QJsonValue& value, Kind kind)
{
    switch (kind) {
    case Kind::String:
        return value.isString();
    case Kind::Integer:
        return IsInteger(value);
    case Kind::Number:
        return value.isDouble();
    case Kind::Strings: {
        // toArray gives an empty array for a value that is not one, and all_of is true for an
        // empty array, so the isArray test is what rejects such a value. A real empty array
        // passes.
        const QJsonArray array = value.toArray();
        return value.isArray() && std::ranges::all_of(array, [](const auto& item) { return item.isString(); });
    }
    case Kind::IntegerOrNull:
        return value.isNull() || IsInteger(value);
    case Kind::Bool:
        return value.isBool();
    }
    return false;
}

// Every type with every field it may carry.
const std::map<QString, std::vector<Field>>& Types()
{
    // Built at the first call and kept, so the iterators and references taken from it stay valid.
    // A field that is not listed under its type is reported as unknown, so a new output field has
    // to be entered here first. "type" and "run" are left out because JsonSchemaErrors handles
    // them for every object.
    static const std::map<QString, std::vector<Field>> types{
        {"run",
         {{"command", Kind::String, true},
          {"version", Kind::String, true},
          {"host", Kind::String, true},
          {"start", Kind::String, true}}},
        {"firmware",
         {{"name", Kind::String, true},
          {"path", Kind::String, true},
          {"size", Kind::Integer, true},
          {"sha256", Kind::String, true},
          // With trusted keys configured: the signature's key, its trusted comment, and the verdict.
          {"key_id", Kind::String, false},
          {"trusted_comment", Kind::String, false},
          {"approved", Kind::Bool, false}}},
        {"identity",
         {{"pcs", Kind::String, true},
          {"outcome", Kind::String, true},
          {"identity", Kind::String, true},
          {"ms", Kind::Integer, true}}},
        {"login", {{"pcs", Kind::String, true}, {"local", Kind::String, true}, {"masked", Kind::String, true}}},
        // A refused connection (no unit's panel, fed nothing) has only its address, its outcome and why;
        // the fields it lacks are required of every other panel below.
        {"panel",
         {{"pcs", Kind::String, false},
          {"panel", Kind::String, true},
          {"outcome", Kind::String, true},
          {"bytes", Kind::Integer, false},
          {"size", Kind::Integer, false},
          {"seconds", Kind::Number, false},
          {"mbps", Kind::Number, false},
          {"sha256", Kind::String, false},
          {"detail", Kind::String, false}}},
        {"progress",
         {{"pcs", Kind::String, true},
          {"panel", Kind::String, true},
          {"bytes", Kind::Integer, true},
          {"size", Kind::Integer, true},
          {"mbps", Kind::Number, true},
          {"quiet_seconds", Kind::Integer, false},
          {"stall_limit", Kind::Integer, false}}},
        {"unit",
         {{"pcs", Kind::String, true},
          {"outcome", Kind::String, true},
          {"detail", Kind::String, false},
          {"identity", Kind::String, false},
          {"bytes", Kind::Integer, false},
          {"sha256", Kind::String, false},
          {"back_after", Kind::Number, false},
          {"written", Kind::Integer, false},
          {"verified", Kind::Integer, false},
          {"differences", Kind::Integer, false}}},
        {"batch-write",
         {{"pcs", Kind::String, false},
          {"step", Kind::String, true},
          {"line", Kind::Integer, true},
          {"register", Kind::Integer, true},
          {"value", Kind::Integer, true},
          {"outcome", Kind::String, true},
          {"read", Kind::IntegerOrNull, false},
          {"file_register", Kind::Integer, false},
          {"file_value", Kind::Integer, false},
          {"notes", Kind::Strings, false}}},
        {"summary",
         {{"command", Kind::String, true},
          {"units", Kind::Integer, true},
          {"exit", Kind::Integer, true},
          {"confirmed", Kind::Integer, false},
          {"updated", Kind::Integer, false},
          {"failed", Kind::Integer, false},
          {"max_failures", Kind::Integer, false},
          {"written", Kind::Integer, false},
          {"pairs", Kind::Integer, false},
          {"not_reached", Kind::Strings, false},
          {"logs", Kind::Strings, false},
          {"lines", Kind::Integer, false},
          {"malformed", Kind::Integer, false}}},
        // tarnel-cli report: one per PCS, from session logs; whatever the logs do not say is left out.
        {"row",
         {{"pcs", Kind::String, true},
          {"outcome", Kind::String, false},
          {"detail", Kind::String, false},
          {"firmware", Kind::String, false},
          {"firmware_sha256", Kind::String, false},
          {"size", Kind::Integer, false},
          {"bytes", Kind::Integer, false},
          {"sha256", Kind::String, false},
          {"panel", Kind::String, false},
          {"time", Kind::String, false},
          {"host", Kind::String, false},
          {"log_run", Kind::String, false},
          {"identity_outcome", Kind::String, false},
          {"identity", Kind::String, false},
          {"identity_ms", Kind::Integer, false},
          {"identity_time", Kind::String, false},
          {"identity_host", Kind::String, false},
          {"key_id", Kind::String, false},
          {"trusted_comment", Kind::String, false},
          {"approved", Kind::Bool, false}}},
        // An image refused before any unit was touched also names the check, the signing key and the keys
        // that were expected.
        {"error",
         {{"level", Kind::String, true},
          {"message", Kind::String, true},
          {"exit", Kind::Integer, false},
          {"check", Kind::String, false},
          {"key_id", Kind::String, false},
          {"expected_keys", Kind::Strings, false}}},
    };
    return types;
}

using Words = std::set<QString>;

// Used for the outcome of an identity object and for the identity_outcome of a row.
const Words kIdentityOutcomes{"confirmed", "other device", "no answer", "refused", "stopped"};
const Words kPanelOutcomes{"acknowledged", "reset", "stalled", "closed", "stopped", "file changed", "refused"};
// Keyed by the command of the run. The "update" entry must stay, since the row check fetches it
// with at(), which throws when the key is absent.
const std::map<QString, Words> kUnitOutcomes{
    {"update",
     {"updated", "not reached", "pcs failed", "login refused", "server failed", "no panel", "panel lost", "not back",
      "interrupted", "file failed", "file changed", "wrong device", "downgrade refused"}},
    {"batch", {"written", "write refused", "verify failed", "pcs failed", "interrupted"}},
};
// Keyed by the step of a batch-write object, so a word that is right for one step is reported for
// another: "verified" passes for verify but not for write.
const std::map<QString, Words> kBatchOutcomes{
    {"write", {"acknowledged", "not in remote mode", "wrong register", "exceeding range", "no answer", "failed"}},
    {"verify", {"verified", "differs", "no answer"}},
    {"dry run", {"not sent"}},
};
// The fields a summary carries besides the common ones, per command.
const std::map<QString, std::vector<const char*>> kSummaryFields{
    {"identify", {"confirmed", "not_reached"}},
    {"batch", {"written"}},
    {"update", {"updated", "not_reached"}},
    {"report", {"logs", "lines", "malformed"}},
};

// match() searches anywhere in the text, so the patterns below need their ^ and $ to cover the
// whole value. A value that is not a string would be tested as empty text; CheckForm keeps those
// out.
bool Is(const QRegularExpression& pattern, const QJsonValue& value)
{
    return pattern.match(value.toString()).hasMatch();
}

// The form alone is tested, one to three digits per part, not the range of each number.
const QRegularExpression kAddress(QStringLiteral(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)"));
const QRegularExpression kAddressAndPort(QStringLiteral(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}:\d{1,5}$)"));
// The group is optional, so an empty text passes as well as 64 lower-case hex digits. Upper-case
// digits do not match.
const QRegularExpression kSha256(QStringLiteral("^([0-9a-f]{64})?$"));
// Without the optional group: the firmware object must carry a real digest.
const QRegularExpression kKnownSha256(QStringLiteral("^[0-9a-f]{64}$"));
// Exactly three digits of milliseconds and a numeric offset with a colon are required; a trailing
// Z does not match.
const QRegularExpression kTime(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)"));

// An absent field passes, because whether it must be there is decided elsewhere. A value that is
// not a string turns into empty text, which is in none of the lists, so it is reported here as
// well as by the kind check.
void CheckWord(QStringList& errors, const QJsonObject& object, const char* field, const Words& words)
{
    const QString word = object.value(QLatin1String(field)).toString();
    if (object.contains(QLatin1String(field)) && !words.contains(word))
        errors << QStringLiteral("%1 \"%2\" is not one of its words").arg(QLatin1String(field), word);
}

// Absent fields and values of another kind are skipped: the table loop has already reported them
// where they are wrong, and a second message would add nothing.
void CheckForm(QStringList& errors, const QJsonObject& object, const char* field, const QRegularExpression& form)
{
    if (object.value(QLatin1String(field)).isString() && !Is(form, object.value(QLatin1String(field))))
        errors << QStringLiteral("%1 \"%2\" is not of its form")
                      .arg(QLatin1String(field), object.value(QLatin1String(field)).toString());
}

} // namespace

// An empty `command` means the command of the run is not known; the checks that depend on it are
// then skipped or widened to all commands.
QStringList JsonSchemaErrors(const QJsonObject& object, const QString& command)
{
    QStringList errors;
    const QString type = object.value(QStringLiteral("type")).toString();
    const auto found = Types().find(type);
    // Without a known type there is no field list to compare with, so this single error is
    // returned and nothing else is checked.
    if (found == Types().end())
        return {QStringLiteral("type \"%1\" is not a type of the schema").arg(type)};
    if (!object.value(QStringLiteral("run")).isString() || object.value(QStringLiteral("run")).toString().isEmpty())
        errors << QStringLiteral("no run id");
    // Starts with the two names common to all objects; the loop adds the fields of the type,
    // whether present or not, so that the later pass can spot the strangers.
    std::set<QString> known{QStringLiteral("type"), QStringLiteral("run")};
    for (const Field& field : found->second) {
        known.insert(QLatin1String(field.name));
        const QJsonValue value = object.value(QLatin1String(field.name));
        // Undefined means the key is absent. A key holding null is present, so it goes on to the
        // kind check and fails there unless the kind is IntegerOrNull.
        if (value.isUndefined()) {
            if (field.required)
                errors << QStringLiteral("%1 is missing").arg(QLatin1String(field.name));
            continue;
        }
        if (!Matches(value, field.kind))
            errors
                << QStringLiteral("%1 is not %2").arg(QLatin1String(field.name), QLatin1String(KindName(field.kind)));
    }
    // The other direction: a key in the object that the table does not list, such as a misspelt
    // optional field, would otherwise go unnoticed.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!known.contains(it.key()))
            errors << QStringLiteral("%1 is not a field of %2").arg(it.key(), type);

    // Done before the branches because many types carry pcs; for those without it the check does
    // nothing.
    CheckForm(errors, object, "pcs", kAddress);
    if (type == QLatin1String("run")) {
        CheckForm(errors, object, "start", kTime);
    } else if (type == QLatin1String("firmware")) {
        CheckForm(errors, object, "sha256", kKnownSha256);
        // toInteger falls back to 0, so a missing size or one with a fraction is reported here
        // too, besides the message from the loop.
        if (object.value(QStringLiteral("size")).toInteger() <= 0)
            errors << QStringLiteral("size is not positive");
        if (!command.isEmpty() && command != QLatin1String("update"))
            errors << QStringLiteral("a firmware object in a run of %1").arg(command);
    } else if (type == QLatin1String("identity")) {
        CheckWord(errors, object, "outcome", kIdentityOutcomes);
    } else if (type == QLatin1String("login")) {
        CheckForm(errors, object, "local", kAddressAndPort);
    } else if (type == QLatin1String("panel") || type == QLatin1String("progress")) {
        CheckForm(errors, object, "panel", kAddressAndPort);
        if (type == QLatin1String("panel")) {
            CheckWord(errors, object, "outcome", kPanelOutcomes);
            CheckForm(errors, object, "sha256", kSha256);
            // The table has to mark these fields optional for the sake of refused panels, so their
            // presence is demanded here for every other outcome, including a missing or unknown
            // one.
            const bool refused = object.value(QStringLiteral("outcome")).toString() == QLatin1String("refused");
            for (const char* field : {"pcs", "bytes", "size", "seconds", "mbps", "sha256"})
                if (!refused && !object.contains(QLatin1String(field)))
                    errors << QStringLiteral("%1 is missing").arg(QLatin1String(field));
        }
        // Equal values pass, as for a panel fed to the end. With both fields absent this compares
        // 0 with 0, so a refused panel raises nothing.
        if (object.value(QStringLiteral("bytes")).toInteger() > object.value(QStringLiteral("size")).toInteger())
            errors << QStringLiteral("bytes beyond size");
    } else if (type == QLatin1String("unit")) {
        // A known command narrows the list to its own words: "written" passes for batch and is
        // reported for update. An empty command accepts the words of both. A command without an
        // entry, such as identify, leaves the list empty, so any outcome is reported.
        Words words;
        for (const auto& [name, those] : kUnitOutcomes)
            if (command.isEmpty() || name == command)
                words.insert(those.begin(), those.end());
        CheckWord(errors, object, "outcome", words);
        CheckForm(errors, object, "sha256", kSha256);
    } else if (type == QLatin1String("batch-write")) {
        const QString step = object.value(QStringLiteral("step")).toString();
        const auto words = kBatchOutcomes.find(step);
        // The step chooses the list of outcomes, so with an unknown step only the step is reported
        // and the outcome is left alone.
        if (words == kBatchOutcomes.end())
            errors << QStringLiteral("step \"%1\" is not one of its words").arg(step);
        else
            CheckWord(errors, object, "outcome", words->second);
        // A write and a read-back concern a PCS; a dry run may have none.
        if (step != QLatin1String("dry run") && !object.contains(QStringLiteral("pcs")))
            errors << QStringLiteral("pcs is missing");
        // Presence is what counts here; the value may be null, which the table allows for this
        // field.
        if (step == QLatin1String("verify") && !object.contains(QStringLiteral("read")))
            errors << QStringLiteral("read is missing");
        if (step == QLatin1String("dry run"))
            for (const char* field : {"file_register", "file_value", "notes"})
                if (!object.contains(QLatin1String(field)))
                    errors << QStringLiteral("%1 is missing").arg(QLatin1String(field));
        for (const char* field : {"register", "value"}) {
            // The fallback of -1 makes a missing or unusable number fail the range test, where the
            // usual 0 would pass as valid. 0 and 65535 pass, 65536 does not.
            const qint64 number = object.value(QLatin1String(field)).toInteger(-1);
            if (number < 0 || number > 65535)
                errors << QStringLiteral("%1 %2 is not 16 bits").arg(QLatin1String(field)).arg(number);
        }
    } else if (type == QLatin1String("row")) {
        // A unit's outcome where the log has one, else its panel's (older windows logged handed or lost).
        Words words = kUnitOutcomes.at(QStringLiteral("update"));
        // `words` is a copy, so adding to it leaves the shared table as it was.
        words.insert(kPanelOutcomes.begin(), kPanelOutcomes.end());
        words.insert({QStringLiteral("handed"), QStringLiteral("lost")});
        CheckWord(errors, object, "outcome", words);
        CheckWord(errors, object, "identity_outcome", kIdentityOutcomes);
        CheckForm(errors, object, "sha256", kSha256);
        CheckForm(errors, object, "firmware_sha256", kSha256);
        CheckForm(errors, object, "time", kTime);
        CheckForm(errors, object, "identity_time", kTime);
    } else if (type == QLatin1String("summary")) {
        // The summary's own command selects the fields it needs, so this works even when the
        // caller does not know the command; agreement with the run is tested separately below.
        const QString own = object.value(QStringLiteral("command")).toString();
        const auto fields = kSummaryFields.find(own);
        if (fields == kSummaryFields.end()) {
            errors << QStringLiteral("command \"%1\" is not a command").arg(own);
        } else {
            for (const char* field : fields->second)
                if (!object.contains(QLatin1String(field)))
                    errors << QStringLiteral("%1 is missing from the summary of %2").arg(QLatin1String(field), own);
        }
        if (!command.isEmpty() && own != command)
            errors << QStringLiteral("the summary names \"%1\", the run \"%2\"").arg(own, command);
    } else if (type == QLatin1String("error")) {
        CheckWord(errors, object, "level", {QStringLiteral("error"), QStringLiteral("warning")});
    }
    return errors;
}

// Without an `exitCode` the stream is still checked in full, and only the comparison with the
// process is left out.
QStringList JsonStreamErrors(const QString& output, std::optional<int> exitCode)
{
    QStringList errors;
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return {QStringLiteral("no output")};
    if (!output.endsWith(QLatin1Char('\n')))
        errors << QStringLiteral("the last line has no line end");
    QString run;
    QString command;
    int summaries = 0;
    QJsonObject last;
    std::optional<QJsonObject> firmware;
    bool unitTouched = false; // an object about a unit or its panel came
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString where = QStringLiteral("line %1: ").arg(i + 1);
        QJsonParseError parse{};
        const QJsonDocument document = QJsonDocument::fromJson(lines[i].toUtf8(), &parse);
        if (parse.error != QJsonParseError::NoError || !document.isObject()) {
            errors << where + QStringLiteral("not a JSON object: ") + lines[i];
            // A line that does not parse leaves `last` and the other state untouched. If it is the
            // first line, the run id and command stay empty, and later objects with an id are
            // reported as having another one.
            continue;
        }
        const QJsonObject object = document.object();
        const QString type = object.value(QStringLiteral("type")).toString();
        if (i == 0) {
            if (type != QLatin1String("run"))
                errors << where + QStringLiteral("the first object is not the run");
            // Taken from the first object even when its type is wrong, so the remaining lines
            // still have an id to be compared with.
            run = object.value(QStringLiteral("run")).toString();
            command = object.value(QStringLiteral("command")).toString();
        } else if (type == QLatin1String("run")) {
            errors << where + QStringLiteral("a second run object");
        }
        if (object.value(QStringLiteral("run")).toString() != run)
            errors << where + QStringLiteral("another run id");
        // The image is named once, before any unit is touched, and every panel is fed that image.
        if (type == QLatin1String("firmware")) {
            if (firmware)
                errors << where + QStringLiteral("a second firmware object");
            else if (unitTouched)
                errors << where + QStringLiteral("the firmware object after a unit's");
            // A second firmware object replaces the first, so the sizes that follow are compared
            // with the latest one.
            firmware = object;
        } else if (type != QLatin1String("run") && type != QLatin1String("error") && type != QLatin1String("summary")) {
            // Identity and login objects count as well, and so does a type the schema does not
            // know.
            unitTouched = true;
        }
        // Compared only once a firmware object has come, and only when the object has a size,
        // since a refused panel may lack it.
        if ((type == QLatin1String("panel") || type == QLatin1String("progress")) && firmware &&
            object.contains(QStringLiteral("size")) &&
            object.value(QStringLiteral("size")).toInteger() != firmware->value(QStringLiteral("size")).toInteger())
            errors << where + QStringLiteral("a size other than the firmware's");
        // A further summary is only counted here and reported once after the loop; an object of
        // another type after a summary is reported at its own line.
        if (type == QLatin1String("summary"))
            ++summaries;
        else if (summaries > 0)
            errors << where + QStringLiteral("an object after the summary");
        for (const QString& error : JsonSchemaErrors(object, command))
            errors << where + error + QStringLiteral(" in ") + lines[i];
        last = object;
    }
    // No summary at all is not an error in itself, because a stream may also end with an error
    // object that carries the exit.
    if (summaries > 1)
        errors << QStringLiteral("%1 summaries").arg(summaries);
    const QString lastType = last.value(QStringLiteral("type")).toString();
    // `last` is still empty when no line could be parsed, so such an output is reported here too.
    // An error object without a numeric exit does not end a stream properly.
    if (!last.value(QStringLiteral("exit")).isDouble() ||
        (lastType != QLatin1String("summary") && lastType != QLatin1String("error")))
        errors << QStringLiteral("the last object is neither a summary nor an error with its exit");
    else if (exitCode && last.value(QStringLiteral("exit")).toInt() != *exitCode)
        errors << QStringLiteral("the stream says exit %1, the process %2")
                      .arg(last.value(QStringLiteral("exit")).toInt())
                      .arg(*exitCode);
    return errors;
}

} // namespace tarnel::testing_support
