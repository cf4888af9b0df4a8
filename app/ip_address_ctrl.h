#pragma once

#include "net/ipv4.h"

#include <QFrame>

#include <array>
#include <cstdint>

class QLineEdit;

namespace tarnel {

// A four-field IPv4 address entry. Each field takes up to three digits; a
// '.' or a full field moves on to the next one, and a value typed above 255
// is corrected to 255 at once. Blank fields read as 0.
class CIPAddressCtrl : public QFrame
{
    Q_OBJECT
public:
    explicit CIPAddressCtrl(QWidget* parent = nullptr);

    // Packed form: field 0 in bits 24-31.
    void SetAddress(std::uint32_t packed);
    // Fills `packed` and returns the number of fields that are not blank.
    int GetAddress(std::uint32_t& packed) const;
    std::uint32_t Address() const;

    // Field form, field 0 first.
    void SetAddressCtrl(const net::Ipv4& bytes);
    net::Ipv4 Fields() const;

    void ClearAddress();
    bool IsBlank() const;

    QLineEdit* Field(int index) const { return m_fields[static_cast<std::size_t>(index)]; }
    // Names the four fields for assistive technology after the label beside the control.
    void SetAccessibleLabel(const QString& label);

signals:
    // The operator changed a field: its index and value (-1 when blank).
    void fieldChanged(int field, int value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int IndexOf(QObject* field) const;
    void OnEdited(int index);
    void MoveTo(int index, bool selectAll);
    void LayoutFields();

    std::array<QLineEdit*, 4> m_fields{};
};

} // namespace tarnel
