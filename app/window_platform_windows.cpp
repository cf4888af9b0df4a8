#include "window_platform.h"

#include <QString>
#include <QWidget>

#include <windows.h>

#include <string>

namespace tarnel {

bool AddAboutToSystemMenu(QWidget* window, const QString& text, unsigned id)
{
    HMENU menu = ::GetSystemMenu(reinterpret_cast<HWND>(window->winId()), FALSE);
    if (menu == nullptr)
        return false;
    const std::wstring item = text.toStdWString();
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, id, item.c_str());
    return true;
}

bool HasSystemMenu()
{
    return true;
}

std::optional<unsigned> SystemMenuCommand(const QByteArray& eventType, const void* message)
{
    if (eventType != "windows_generic_MSG" && eventType != "windows_dispatcher_MSG")
        return std::nullopt;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_SYSCOMMAND)
        return std::nullopt;
    return static_cast<unsigned>(msg->wParam);
}

std::optional<QString> FromGb18030(const QByteArray& bytes)
{
    constexpr UINT kGb18030 = 54936;
    if (bytes.isEmpty())
        return QString();
    const int size = static_cast<int>(bytes.size());
    const int wide = ::MultiByteToWideChar(kGb18030, 0, bytes.constData(), size, nullptr, 0);
    if (wide <= 0)
        return std::nullopt;
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(kGb18030, 0, bytes.constData(), size, text.data(), wide);
    return QString::fromStdWString(text);
}

} // namespace tarnel
