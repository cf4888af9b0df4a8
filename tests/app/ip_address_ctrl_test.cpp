/*
 * Sends key presses to a shown four-field address control and checks its texts, its packed value
 * and where the focus ends up. The control moves the focus between its fields by itself, so the
 * window must be active and each test starts in field 0. Fields are numbered from 0, and field 0
 * is the top byte of the packed value. The arrow key cases come from a table run by one
 * parameterised test.
 */
#include "ip_address_ctrl.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

namespace tarnel {

namespace {

// Types into whichever field has the focus, as a person would.
void Type(const QString& keys)
{
    // The focused widget is looked up again for each key, because a key may move the focus on to
    // the next field.
    for (QChar c : keys)
        QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
}

class AddressCtrlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ctrl.resize(200, 30);
        ctrl.show();
        // A fatal failure here makes the framework skip the test body.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&ctrl));
        ctrl.Field(0)->setFocus();
    }

    QStringList FieldTexts() const
    {
        QStringList texts;
        for (int i = 0; i < 4; ++i)
            texts << ctrl.Field(i)->text();
        return texts;
    }

    CIPAddressCtrl ctrl;
};

TEST_F(AddressCtrlTest, PackedAndFieldFormsRoundTrip)
{
    ctrl.SetAddress(0xC0A8010A);
    EXPECT_EQ(FieldTexts(), (QStringList{"192", "168", "1", "10"}));
    std::uint32_t packed = 0;
    // The result is the number of fields that are filled in: 4 here, 1 in the next test.
    EXPECT_EQ(ctrl.GetAddress(packed), 4);
    EXPECT_EQ(packed, 0xC0A8010Au);
    EXPECT_EQ(ctrl.Fields(), (net::Ipv4{192, 168, 1, 10}));

    ctrl.SetAddressCtrl({10, 0, 0, 255});
    EXPECT_EQ(ctrl.Address(), 0x0A0000FFu);
}

TEST_F(AddressCtrlTest, BlankFieldsReadAsZero)
{
    ctrl.ClearAddress();
    EXPECT_TRUE(ctrl.IsBlank());
    ctrl.Field(1)->setText(QStringLiteral("7"));
    // Starts at 1 to prove that it is overwritten. Field 1 is the second byte from the top, so 7
    // becomes 7 << 16, or 0x00070000.
    std::uint32_t packed = 1;
    EXPECT_EQ(ctrl.GetAddress(packed), 1);
    EXPECT_EQ(packed, 0x00070000u);
}

TEST_F(AddressCtrlTest, TypingMovesOnAtAPointOrAFullField)
{
    ctrl.ClearAddress();
    // The third digit of "127" already moves on, so the point after it arrives in an empty field
    // and is ignored; otherwise field 1 would be skipped. The points after each single 0 do move
    // on.
    Type(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(FieldTexts(), (QStringList{"127", "0", "0", "1"}));
    EXPECT_EQ(ctrl.Address(), 0x7F000001u);

    ctrl.ClearAddress();
    // The typing above left the focus in the last field.
    ctrl.Field(0)->setFocus();
    // "192" and "168" each fill a field, "11" stays in the third, and the fourth remains empty.
    Type(QStringLiteral("19216811"));
    EXPECT_EQ(FieldTexts(), (QStringList{"192", "168", "11", ""}));
}

TEST_F(AddressCtrlTest, OnlyDigitsAreTakenAndAPointInAnEmptyFieldStays)
{
    ctrl.ClearAddress();
    // The point does not leave the empty field, and of the rest only the 1 is accepted.
    Type(QStringLiteral(".a-1 x"));
    EXPECT_EQ(FieldTexts(), (QStringList{"1", "", "", ""}));
    EXPECT_TRUE(ctrl.Field(0)->hasFocus());
}

TEST_F(AddressCtrlTest, AValueAbove255IsCorrectedAsItIsTyped)
{
    ctrl.ClearAddress();
    // The third digit makes 300, which becomes 255; the field is then full, so the focus moves on
    // too.
    Type(QStringLiteral("300"));
    EXPECT_EQ(ctrl.Field(0)->text(), QStringLiteral("255"));
    EXPECT_TRUE(ctrl.Field(1)->hasFocus());
    EXPECT_EQ(ctrl.Fields()[0], 255);
}

TEST_F(AddressCtrlTest, EditingAFieldSignalsItsIndexAndValue)
{
    ctrl.ClearAddress();
    // Created after ClearAddress, so that only typing is counted: one signal for each key, with
    // values 1 and then 12.
    QSignalSpy changed(&ctrl, &CIPAddressCtrl::fieldChanged);
    Type(QStringLiteral("12"));
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.last().at(0).toInt(), 0);
    EXPECT_EQ(changed.last().at(1).toInt(), 12);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    // -1 keeps a blank field apart from one that holds 0, a difference the packed value does not
    // show.
    EXPECT_EQ(changed.last().at(1).toInt(), -1); // blank
}

TEST_F(AddressCtrlTest, BackspaceAtTheStartReturnsToTheFieldBefore)
{
    ctrl.ClearAddress();
    Type(QStringLiteral("10."));
    ASSERT_TRUE(ctrl.Field(1)->hasFocus());
    // In an empty field this only moves the focus. The next Backspace deletes the 0 of "10", so
    // the cursor must have landed at the end.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    EXPECT_TRUE(ctrl.Field(0)->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    EXPECT_EQ(ctrl.Field(0)->text(), QStringLiteral("1"));
}

// Left and Right cross between fields at a field's ends, and stay inside the address at its two ends.
struct ArrowCase
{
    const char* name;
    int field; // the field with the focus, its cursor at the end that the key leaves by
    Qt::Key key;
    int focusAfter;  // the field with the focus afterwards
    int cursorAfter; // its cursor position afterwards
};

std::ostream& operator<<(std::ostream& os, const ArrowCase& c)
{
    return os << c.name;
}

class ArrowKeys : public AddressCtrlTest, public ::testing::WithParamInterface<ArrowCase>
{
};

TEST_P(ArrowKeys, MoveBetweenFieldsAndStopAtTheEnds)
{
    const ArrowCase& c = GetParam();
    // The texts are 3, 3, 1 and 2 characters long, which the expected cursor positions rely on.
    ctrl.SetAddressCtrl({192, 168, 1, 10});
    QLineEdit* field = ctrl.Field(c.field);
    field->setFocus();
    field->setCursorPosition(c.key == Qt::Key_Right ? static_cast<int>(field->text().size()) : 0);
    QTest::keyClick(field, c.key);
    EXPECT_TRUE(ctrl.Field(c.focusAfter)->hasFocus());
    EXPECT_EQ(ctrl.Field(c.focusAfter)->cursorPosition(), c.cursorAfter);
    EXPECT_EQ(FieldTexts(), (QStringList{"192", "168", "1", "10"}));
}

// The names count fields from 1, the values from 0. Right enters the next field at position 0, and
// Left enters the one before at its end, such as 3 in "192". At the outer ends the cursor stays
// put: 2 in "10", 0 in "192".
INSTANTIATE_TEST_SUITE_P(Keys, ArrowKeys,
                         ::testing::Values(ArrowCase{"RightAtTheEndOfField1", 0, Qt::Key_Right, 1, 0},
                                           ArrowCase{"RightAtTheEndOfField3", 2, Qt::Key_Right, 3, 0},
                                           ArrowCase{"RightAtTheEndOfField4", 3, Qt::Key_Right, 3, 2},
                                           ArrowCase{"LeftAtTheStartOfField2", 1, Qt::Key_Left, 0, 3},
                                           ArrowCase{"LeftAtTheStartOfField4", 3, Qt::Key_Left, 2, 1},
                                           ArrowCase{"LeftAtTheStartOfField1", 0, Qt::Key_Left, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
