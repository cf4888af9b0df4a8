/*
 * Checks an access code from three sides: which strings have the right form, which stored settings
 * are taken, and which typed text matches. The cases run tables of inputs and expected results
 * through the auth functions. The setting cases share a fixture whose temporary folder holds one
 * INI file, so a value goes through the disk before it is judged. An AccessCode pairs an optional
 * string with a refused flag, and a stored value without the right form has to give the flag and
 * no string.
 */
#include "auth/access_code.h"

#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnel {

namespace {

struct FormRow
{
    const char* code;
    bool wellFormed;
};

TEST(AccessCode, OnlyThreeCapitalsAndSixDigitsAreWellFormed)
{
    // The near misses have eight or ten characters, a space, lower case, or a digit and a letter
    // in each other's place. The last row begins with the two UTF-8 bytes of one accented letter:
    // nine characters, but ten bytes.
    const FormRow rows[] = {
        {"QTZ415263", true},   {"ABC000000", true},  {"ZZZ999999", true},   {"qtz415263", false},
        {"QtZ415263", false},  {"QTZ41526", false},  {"QTZ4152630", false}, {"QTZ415263 ", false},
        {" QTZ415263", false}, {"QT1415263", false}, {"QTZ41526A", false},  {"QTZ 15263", false},
        {"", false},           {"123QTZ456", false}, {"QTZ-15263", false},  {"\xC3\x84QZ415263", false},
    };
    for (const FormRow& row : rows)
        EXPECT_EQ(auth::IsWellFormedAccessCode(row.code), row.wellFormed) << '"' << row.code << '"';
}

class AccessCodeSetting : public ::testing::Test
{
protected:
    // A new object on the same file for each call. QSettings cannot be copied, so it is built
    // directly in the caller's variable.
    QSettings Settings() { return QSettings(dir.filePath(QStringLiteral("tarnel.ini")), QSettings::IniFormat); }

    QTemporaryDir dir;
};

TEST_F(AccessCodeSetting, NothingStoredGivesTheDefault)
{
    const QSettings settings = Settings();
    const auth::AccessCode code = auth::ReadAccessCode(settings);
    EXPECT_FALSE(code.refused);
    EXPECT_EQ(code.code, std::optional<std::string>("QTZ415263"));
}

struct StoredRow
{
    // A QVariant, because rows also store a list and a number, which a hand-edited INI file can
    // hold too.
    QVariant stored;
    std::optional<std::string> code; // nullopt: refused
};

TEST_F(AccessCodeSetting, AStoredValueIsTakenOnlyWhenWellFormed)
{
    const StoredRow rows[] = {
        {QStringLiteral("ABC123456"), "ABC123456"},
        {QStringLiteral("QTZ415263"), "QTZ415263"},
        {QStringLiteral("abc123456"), std::nullopt},
        {QStringLiteral("ABC12345"), std::nullopt},
        {QStringLiteral("ABC1234567"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringLiteral("ABC 123456"), std::nullopt},
        {QStringList{QStringLiteral("ABC"), QStringLiteral("123456")}, std::nullopt},
        {42, std::nullopt},
    };
    for (const StoredRow& row : rows) {
        {
            // The inner block destroys the writer before the reader opens the file.
            QSettings settings = Settings();
            settings.setValue(QString::fromLatin1(auth::kAccessCodeKey), row.stored);
            settings.sync();
        }
        const QSettings settings = Settings(); // read back from the file, as at start-up
        const auth::AccessCode code = auth::ReadAccessCode(settings);
        EXPECT_EQ(code.code, row.code) << row.stored.toString().toStdString();
        EXPECT_EQ(code.refused, !row.code.has_value()) << row.stored.toString().toStdString();
    }
}

struct MatchRow
{
    const char* typed;
    bool matches;
};

TEST(AccessCode, OnlyTheWholeCodeInItsOwnCaseMatches)
{
    const auth::AccessCode code = auth::AccessCode::Default();
    const MatchRow rows[] =
        {
            {"QTZ415263", true},   {"qtz415263", false},   {"QTZ415263 ", false},
            {" QTZ415263", false}, {"QTZ41526", false},    {"", false},
            {"QTZ4152634", false}, {"QTZ415263\n", false}, {"ＱTZ415263", false}, // a full-width letter
        };
    for (const MatchRow& row : rows)
        EXPECT_EQ(auth::PasswordMatches(code, QString::fromUtf8(row.typed)), row.matches) << row.typed;

    // A stored code replaces the default, which then no longer opens anything.
    const auth::AccessCode stored{std::string("ABC123456"), false};
    EXPECT_TRUE(auth::PasswordMatches(stored, QStringLiteral("ABC123456")));
    EXPECT_FALSE(auth::PasswordMatches(stored, QStringLiteral("QTZ415263")));
}

TEST(AccessCode, ARefusedSettingMatchesNoPassword)
{
    // The empty text is tried as well: a code that is absent must not compare equal to it.
    const auth::AccessCode refused{std::nullopt, true};
    for (const char* typed : {"", "QTZ415263", "abc123456"})
        EXPECT_FALSE(auth::PasswordMatches(refused, QString::fromUtf8(typed))) << typed;
}

} // namespace

} // namespace tarnel
