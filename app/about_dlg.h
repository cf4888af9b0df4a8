#pragma once

#include <QDialog>

class QPushButton;

namespace tarnel {

// The About box: program name and version.
class CAboutDlg : public QDialog
{
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    QPushButton* OkButton() const { return m_ok; }

private:
    QPushButton* m_ok = nullptr;
};

} // namespace tarnel
