#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// One QApplication for the whole test program, made before any case runs.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS(); // listing needs no window system

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QByteArray dir = QDir::tempPath().toLocal8Bit() + "/tarnel-runtime-" + QByteArray::number(::getuid());
        ::mkdir(dir.constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", dir);
    }
    // Session logs of every window a test makes, and of the programs it runs, go
    // to a folder of the test run: never into the user's own state folder.
    const QByteArray state = QDir::tempPath().toLocal8Bit() + "/tarnel-test-state-" + QByteArray::number(::getuid());
    ::mkdir(state.constData(), 0700);
    qputenv("XDG_STATE_HOME", state);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
