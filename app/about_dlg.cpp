#include "about_dlg.h"

#include "app_icon.h"
#include "dialog_units.h"
#include "texts.h"

#include <QLabel>
#include <QPushButton>

namespace tarnel {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(app::texts::kAboutCaption));
    setFont(DialogFont());
    const DialogUnits du(font());

    auto* icon = new QLabel(this);
    icon->setGeometry(du.Map(11, 17, 20, 20));
    icon->setPixmap(AppIconPixmap(std::min(icon->width(), icon->height())));
    icon->setAccessibleName(QStringLiteral("Tarnel"));

    auto* version = new QLabel(QString::fromUtf8(app::texts::kAboutVersion), this);
    version->setGeometry(du.Map(40, 10, 119, 8));
    version->setTextFormat(Qt::PlainText);

    auto* second = new QLabel(QString::fromUtf8(app::texts::kAboutSecondLine), this);
    second->setGeometry(du.Map(40, 25, 119, 8));
    second->setTextFormat(Qt::PlainText);

    m_ok = new QPushButton(QString::fromUtf8(app::texts::kAboutOk), this);
    m_ok->setGeometry(du.Map(178, 7, 50, 14));
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

    setFixedSize(du.X(235), du.Y(55));
    m_ok->setFocus();
}

} // namespace tarnel
