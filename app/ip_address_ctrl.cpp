/*
 * Makes four line edits in one frame behave as a single address entry. Key presses pass through
 * eventFilter first, which handles separators and moves between fields; digits go on to the line
 * edit, whose textEdited signal leads to OnEdited. That caps the value, reports it and may move
 * the focus on. Values set from code do not raise textEdited, so SetAddress and ClearAddress emit
 * no fieldChanged. The dots are not widgets: paintEvent draws them in the gaps that LayoutFields
 * leaves.
 */
#include "ip_address_ctrl.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>

#include <algorithm>

namespace tarnel {

CIPAddressCtrl::CIPAddressCtrl(QWidget* parent) : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    // The pattern limits length and characters, not the value: 256 to 999 get through and are
    // capped in OnEdited. The empty string matches too, so a field can be blanked.
    auto* validator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
    for (int i = 0; i < 4; ++i) {
        auto* field = new QLineEdit(this);
        field->setFrame(false);
        field->setAlignment(Qt::AlignCenter);
        field->setMaxLength(3);
        field->setValidator(validator);
        field->setContextMenuPolicy(Qt::NoContextMenu);
        // Tab moves past the whole address, which is entered at its first field;
        // the other fields are reached by typing, '.' and the arrows.
        field->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        field->installEventFilter(this);
        connect(field, &QLineEdit::textEdited, this, [this, i] { OnEdited(i); });
        m_fields[static_cast<std::size_t>(i)] = field;
    }
    // Giving focus to the control puts it in the first field.
    setFocusProxy(m_fields[0]);
}

void CIPAddressCtrl::SetAddress(std::uint32_t packed)
{
    SetAddressCtrl(net::UnpackAddress(packed));
}

// The count tells a blank field from a typed 0: 10, blank, blank, 5 returns 2, while the address
// reads 10.0.0.5.
int CIPAddressCtrl::GetAddress(std::uint32_t& packed) const
{
    packed = Address();
    int filled = 0;
    for (const QLineEdit* field : m_fields)
        filled += field->text().isEmpty() ? 0 : 1;
    return filled;
}

std::uint32_t CIPAddressCtrl::Address() const
{
    return net::PackAddress(Fields());
}

void CIPAddressCtrl::SetAddressCtrl(const net::Ipv4& bytes)
{
    for (std::size_t i = 0; i < 4; ++i)
        m_fields[i]->setText(QString::number(bytes[i]));
}

net::Ipv4 CIPAddressCtrl::Fields() const
{
    net::Ipv4 bytes{};
    // The cap comes before the narrowing cast, which would turn 300 into 44.
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(std::min(m_fields[i]->text().toInt(), 255)); // blank reads 0
    return bytes;
}

void CIPAddressCtrl::ClearAddress()
{
    for (QLineEdit* field : m_fields)
        field->clear();
}

bool CIPAddressCtrl::IsBlank() const
{
    return std::ranges::all_of(m_fields, [](const QLineEdit* field) { return field->text().isEmpty(); });
}

void CIPAddressCtrl::SetAccessibleLabel(const QString& label)
{
    setAccessibleName(label);
    for (int i = 0; i < 4; ++i)
        Field(i)->setAccessibleName(QStringLiteral("%1 %2/4").arg(label).arg(i + 1));
}

int CIPAddressCtrl::IndexOf(QObject* field) const
{
    for (int i = 0; i < 4; ++i)
        if (m_fields[static_cast<std::size_t>(i)] == field)
            return i;
    return -1;
}

void CIPAddressCtrl::MoveTo(int index, bool selectAll)
{
    // Callers pass index + 1 without checking it, so a full last field asks for 4 and the focus
    // stays where it is.
    if (index < 0 || index > 3)
        return;
    QLineEdit* field = Field(index);
    field->setFocus(Qt::OtherFocusReason);
    if (selectAll)
        field->selectAll();
}

void CIPAddressCtrl::OnEdited(int index)
{
    QLineEdit* field = Field(index);
    const QString text = field->text();
    // setText does not emit textEdited, so the correction does not call this method again.
    if (text.toInt() > 255)
        field->setText(QStringLiteral("255"));
    // `text` still holds what was typed, hence the second cap: 300 shows and reports 255.
    emit fieldChanged(index, text.isEmpty() ? -1 : std::min(text.toInt(), 255));
    // Reads the field again after the correction, which leaves the cursor at the end, so a capped
    // value moves on as well. An edit in the middle of three digits keeps the focus.
    if (field->text().size() == 3 && field->cursorPosition() == 3)
        MoveTo(index + 1, true);
}

bool CIPAddressCtrl::eventFilter(QObject* watched, QEvent* event)
{
    const int index = IndexOf(watched);
    if (index < 0 || event->type() != QEvent::KeyPress)
        return QFrame::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    QLineEdit* field = Field(index);
    switch (key->key()) {
    case Qt::Key_Period:
    case Qt::Key_Comma:
        // A separator moves on once the field holds something.
        if (!field->text().isEmpty() && !field->hasSelectedText())
            MoveTo(index + 1, true);
        // The separator is consumed even when nothing moves. After "192" the focus has already
        // gone to the next field with its text selected, so a '.' typed out of habit does not skip
        // that field.
        return true;
    case Qt::Key_Backtab:
        if (index > 0) {
            // Back past the whole address, as from its first field.
            Field(0)->setFocus(Qt::BacktabFocusReason);
            QKeyEvent again(QEvent::KeyPress, Qt::Key_Backtab, key->modifiers());
            // The key is sent again to field 0. It passes through this filter with index 0, falls
            // to the default handling, and the focus leaves the control backwards.
            QCoreApplication::sendEvent(Field(0), &again);
            return true;
        }
        break;
    case Qt::Key_Backspace:
    case Qt::Key_Left:
        if (field->cursorPosition() == 0 && !field->hasSelectedText() && index > 0) {
            // At the start of a field, Backspace only moves to the end of the previous one; it
            // deletes nothing there.
            MoveTo(index - 1, false);
            Field(index - 1)->end(false);
            return true;
        }
        break;
    case Qt::Key_Right:
        if (field->cursorPosition() == field->text().size() && !field->hasSelectedText() && index < 3) {
            MoveTo(index + 1, false);
            Field(index + 1)->home(false);
            return true;
        }
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

void CIPAddressCtrl::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    LayoutFields();
}

void CIPAddressCtrl::LayoutFields()
{
    const QRect area = contentsRect();
    const int dot = std::max(4, fontMetrics().horizontalAdvance(QLatin1Char('.')) + 2);
    // Three gaps separate four fields. The division rounds down, so up to three pixels stay unused
    // at the right: width 135 with gaps of 6 gives 117 / 4 = 29.
    const int fieldWidth = (area.width() - 3 * dot) / 4;
    for (int i = 0; i < 4; ++i)
        Field(i)->setGeometry(area.left() + i * (fieldWidth + dot), area.top(), fieldWidth, area.height());
}

void CIPAddressCtrl::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    for (int i = 0; i < 3; ++i) {
        const QRect left = Field(i)->geometry();
        // QRect::right() is the last pixel inside the field, hence the + 1 and - 1: a field from 0
        // to 28 and the next at 35 leave a gap 6 wide.
        const QRect gap(left.right() + 1, left.top(), Field(i + 1)->geometry().left() - left.right() - 1,
                        left.height());
        painter.drawText(gap, Qt::AlignCenter, QStringLiteral("."));
    }
}

void CIPAddressCtrl::changeEvent(QEvent* event)
{
    QFrame::changeEvent(event);
    // The gap width depends on the font, and a font change need not bring a resize.
    if (event->type() == QEvent::FontChange)
        LayoutFields();
}

} // namespace tarnel
