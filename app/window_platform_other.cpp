/*
 * Stands in for the platform where there is no system menu to extend and no folder move: the menu
 * calls decline and the folder calls return an empty string.
 */
#include "window_platform.h"

#include <QStringDecoder>

#include <cstdio>

namespace tarnel {

bool AddAboutToSystemMenu(QWidget* /*window*/, const QString& /*text*/, unsigned /*id*/)
{
    return false;
}

bool HasSystemMenu()
{
    return false;
}

std::optional<unsigned> SystemMenuCommand(const QByteArray& /*eventType*/, const void* /*message*/)
{
    return std::nullopt;
}

std::optional<QString> FromGb18030(const QByteArray& bytes)
{
    // Qt may lack this codec, so validity is checked first; Stateless keeps a character cut off in
    // one call from leaking into the next.
    QStringDecoder gb18030("GB18030", QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    if (!gb18030.isValid())
        return std::nullopt;
    return gb18030(bytes);
}

void PrintAnswer(const QString& text, bool error)
{
    std::fputs(text.toLocal8Bit().constData(), error ? stderr : stdout);
}

QString MoveToWritableWorkingFolder()
{
    return {};
}

QString WorkingFolderToUse(const QString& /*current*/, const QString& /*programFolder*/, bool /*currentWritable*/,
                           const QString& /*documents*/)
{
    return {};
}

} // namespace tarnel
