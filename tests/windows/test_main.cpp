#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

// One QApplication for the whole test program on Windows. Unlike on Linux, the cases run in one
// process (a Wine process takes about a second to start), so each case cleans up after itself.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // Session logs of every window a test makes go to a folder of the test run, never into the
    // user's own %LOCALAPPDATA%.
    const QString state = QDir::tempPath() + QStringLiteral("/tarnel-test-state");
    QDir().mkpath(state);
    qputenv("LOCALAPPDATA", QDir::toNativeSeparators(state).toUtf8());
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
