/*
 * Drives the main dialog and its About box in-process and checks what an operator would see:
 * layout, addresses, focus, keys and message boxes. The dialog reaches the network through a fake
 * host and its message boxes through a recorder, both owned by the fixture, so a test sets up the
 * host first, builds the dialog, then reads widgets and recorded boxes. Start-up runs inside the
 * dialog's constructor, which is why host changes made later only show through another address
 * discovery. Calls that block in a modal box or menu are answered by a zero-delay timer armed
 * beforehand, which fires in the nested event loop.
 */
#include "about_dlg.h"
#include "app_icon.h"
#include "dialog_units.h"
#include "fake_host.h"
#include "ip_address_ctrl.h"
#include "loopback.h"
#include "recording_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace tarnel {

using testing_support::FakeHost;
using testing_support::RecordingBoxes;

namespace {

// GoogleTest builds a fresh fixture for each test, so host settings and recorded boxes do not
// carry over from one test to the next.
class DialogTest : public ::testing::Test
{
protected:
    FakeHost host;
    RecordingBoxes boxes;

    // The dialog gets plain pointers to the fixture's members. The tests keep it in a local
    // variable, so it is destroyed before the host and the recorder it points to. Set the host's
    // fields before calling this, because InitResult() is already decided when it returns.
    std::unique_ptr<CTarnelDlg> Make()
    {
        return std::make_unique<CTarnelDlg>(nullptr, DialogEnvironment{&host, &boxes});
    }

    // Goes through the control's fields rather than its packed number, so a test that sets
    // 0x7F000009 reads back 127.0.0.9.
    static QString AddressText(CIPAddressCtrl* ctrl)
    {
        return QString::fromStdString(net::FormatDottedQuad(ctrl->Fields()));
    }
};

// One control of the dialog. The order of the rows matters as well as their content:
// TabOrderFollowsTheTemplate walks the table from top to bottom and expects Tab to do the same.
struct ControlRow
{
    int id;
    // Compared for push buttons only, so the rows that hold nullptr must stay controls of another
    // kind.
    const char* text;
    // In dialog units, not pixels. DialogUnits::Map turns them into the pixel geometry for the
    // dialog's font.
    int x, y, cx, cy;
    // The state after a start-up that succeeded, before anything is connected or typed.
    bool enabledAfterInit;
};

// Template 102 as the operator sees it after start-up.
constexpr ControlRow kControls[] = {
    {1000, "", 20, 112, 111, 15, true},
    {1001, "UPDATE NOW", 212, 108, 62, 22, false},
    {1002, "Choose firmware", 139, 108, 62, 22, false},
    {1004, nullptr, 20, 65, 82, 15, true},
    {1005, "", 109, 65, 92, 15, false},
    {1006, "Send password", 209, 65, 62, 16, false},
    {1009, "Start update server", 185, 19, 95, 16, true},
    {1011, nullptr, 74, 20, 100, 15, true},
    {1013, nullptr, 20, 137, 262, 86, true},
    {1015, nullptr, 290, 72, 95, 16, true},
    {1016, "Connect", 305, 103, 61, 20, true},
    {1017, "Batch setting", 305, 143, 61, 20, false},
};

TEST_F(DialogTest, InitialStateMatchesTheTemplate)
{
    host.addresses = std::vector<net::Ipv4>{{127, 0, 0, 7}, {127, 0, 0, 8}};
    auto dlg = Make();
    EXPECT_EQ(dlg->InitResult(), 1);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Orvik firmware update tool"));
    EXPECT_TRUE(boxes.shown.empty());

    // Built from the dialog's own font, because the pixel size of a dialog unit depends on it;
    // fixed pixel numbers would hold for one font only.
    const DialogUnits du(dlg->font());
    EXPECT_EQ(dlg->size(), QSize(du.X(391), du.Y(231)));
    EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize()); // fixed size
    const QList<QSize> iconSizes = dlg->windowIcon().availableSizes();
    for (int side : {16, 32, 48, 256})
        EXPECT_TRUE(iconSizes.contains(QSize(side, side))) << "icon of " << side;
    EXPECT_FALSE(dlg->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dlg->windowFlags() & Qt::WindowMaximizeButtonHint);

    for (const ControlRow& row : kControls) {
        SCOPED_TRACE(row.id);
        QWidget* w = dlg->GetDlgItem(row.id);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), du.Map(row.x, row.y, row.cx, row.cy));
        EXPECT_EQ(w->isEnabled(), row.enabledAfterInit);
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            // The accessible name must be the caption on one line, while the visible text may be
            // broken over two. The next check turns each line break into a space, so "Choose"
            // above "firmware" still compares equal to "Choose firmware".
            EXPECT_EQ(button->accessibleName(), QString::fromUtf8(row.text));
            EXPECT_EQ(QString(button->text()).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                      QString::fromUtf8(row.text));
            // Push buttons inside a QDialog are auto-default unless told otherwise. Enter in an
            // edit could then press one of them instead of ending the dialog, which ClosingKeys
            // relies on.
            EXPECT_FALSE(button->autoDefault());
            EXPECT_FALSE(button->isDefault());
        }
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            EXPECT_TRUE(edit->text().isEmpty());
        }
    }
    EXPECT_EQ(static_cast<QLineEdit*>(dlg->GetDlgItem(1005))->echoMode(), QLineEdit::Password);

    // The packed form has the first number in the highest byte: C0 A8 01 0A is 192, 168, 1, 10.
    EXPECT_EQ(dlg->m_pcsAddressCtrl->Address(), 0xC0A8010Au);
    EXPECT_EQ(AddressText(dlg->m_pcsAddressCtrl), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(AddressText(dlg->m_batchAddressCtrl), QStringLiteral("192.168.1.11"));
    EXPECT_EQ(AddressText(dlg->m_serverAddressCtrl), QStringLiteral("127.0.0.7")); // the first local address
    EXPECT_EQ(g_statusList.Count(), 0);

    // Static texts and group boxes.
    QStringList labels;
    // Direct children only, so that labels nested inside a child control do not count. Two labels
    // read "PCS IP:", and only their place tells them apart: one in the left half belongs to 1004
    // (x 20 of 391), the other to 1015 (x 290).
    for (auto* label : dlg->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        labels << label->text();
        // Each static text names the entry beside it for assistive technology.
        const int named = label->text() == QStringLiteral("Password:")       ? 1005
                          : label->text() == QStringLiteral("Server PC IP:") ? 1011
                          : label->x() < dlg->width() / 2                    ? 1004
                                                                             : 1015;
        EXPECT_EQ(label->buddy(), dlg->GetDlgItem(named)) << label->text().toStdString();
    }
    // Sorted so that the check does not depend on the order in which the labels were created. The
    // group titles below are sorted for the same reason.
    labels.sort();
    EXPECT_EQ(labels, (QStringList{"PCS IP:", "PCS IP:", "Password:", "Server PC IP:"}));
    QStringList groups;
    for (auto* group : dlg->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly))
        groups << group->title();
    groups.sort();
    EXPECT_EQ(groups, (QStringList{"Batch", "Update"}));

    dlg->show();
    // QApplication::focusWidget() reports a widget only while a window of the application is
    // active, so the focus checks and key presses in these tests wait for this first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    EXPECT_EQ(QApplication::focusWidget(), dlg->GetDlgItem(1000));
}

// The window's icon is drawn size by size as the window system asks for it: each drawn size is the
// drawing itself, any other size the next larger one scaled down, as an icon made of those pixmaps gives.
TEST(AppIcon, EverySizeIsTheDrawingAndOthersTheNextLargerScaledDown)
{
    const QIcon icon = MakeAppIcon();
    QList<QSize> expected;
    for (int side : kAppIconSizes) {
        expected.append(QSize(side, side));
        EXPECT_EQ(icon.pixmap(side).toImage(), AppIconPixmap(side).toImage()) << side;
    }
    EXPECT_EQ(icon.availableSizes(), expected);
    // 20 is not a drawn size, so the 24 drawing is scaled down rather than the 16 one scaled up.
    EXPECT_EQ(icon.pixmap(20).toImage(),
              AppIconPixmap(24).scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage());
    // Nothing is larger than 256, and the icon is not scaled up: a request for 512 gets the 256
    // drawing.
    EXPECT_EQ(icon.pixmap(512).size(), QSize(256, 256));
    EXPECT_EQ(icon.actualSize(QSize(40, 40)), QSize(40, 40));
    // The icon stays square, so 600 by 300 leaves room for 300 at most, and the largest drawing
    // caps that at 256.
    EXPECT_EQ(icon.actualSize(QSize(600, 300)), QSize(256, 256));
    // The disabled look is the platform's, as for any icon of pixmaps.
    QIcon ofPixmaps;
    ofPixmaps.addPixmap(AppIconPixmap(32));
    EXPECT_EQ(icon.pixmap(32, QIcon::Disabled).toImage(), ofPixmaps.pixmap(32, QIcon::Disabled).toImage());
}

TEST_F(DialogTest, TabOrderFollowsTheTemplate)
{
    auto dlg = Make();
    // Enable everything so each control takes part in the tab chain.
    for (const ControlRow& row : kControls)
        dlg->GetDlgItem(row.id)->setEnabled(true);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    ASSERT_EQ(QApplication::focusWidget(), dlg->GetDlgItem(1000));
    // Starts at row 1 because the first control already has the focus. Each step tabs from
    // wherever the focus really is, so one wrong stop usually makes the later ones fail too.
    for (std::size_t i = 1; i < std::size(kControls); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* expected = dlg->GetDlgItem(kControls[i].id);
        if (auto* address = qobject_cast<CIPAddressCtrl*>(expected))
            expected = address->Field(0); // an address is entered at its first field
        EXPECT_EQ(QApplication::focusWidget(), expected) << "tab " << i << " should reach " << kControls[i].id;
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), dlg->GetDlgItem(1000)); // and round again

    // Shift+Tab from inside an address leaves the whole address.
    dlg->m_serverAddressCtrl->Field(2)->setFocus();
    // Leaving from the third field must reach 1009, the row before this address in the table, and
    // not the address's own second field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), dlg->GetDlgItem(1009));
}

TEST_F(DialogTest, SeveralLocalAddressesShowTheFirstInResolverOrder)
{
    host.addresses = std::vector<net::Ipv4>{{127, 0, 0, 3}, {127, 0, 0, 2}};
    auto dlg = Make();
    EXPECT_EQ(AddressText(dlg->m_serverAddressCtrl), QStringLiteral("127.0.0.3"));
}

TEST_F(DialogTest, UnresolvableHostNameSaysErrorAndLeavesTheFieldAlone)
{
    // No value stands for a lookup that failed, which shows a box. An empty list, as in the next
    // test, is a lookup that found nothing and stays silent. Neither stops start-up.
    host.addresses = std::nullopt;
    auto dlg = Make();
    EXPECT_EQ(dlg->InitResult(), 1);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("error"));
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::None);
    EXPECT_EQ(boxes.shown[0].caption, AppTitle());
    EXPECT_TRUE(dlg->m_serverAddressCtrl->IsBlank());

    // Later calls leave whatever the operator put there.
    dlg->m_serverAddressCtrl->SetAddress(0x7F000009);
    EXPECT_EQ(dlg->DiscoverLocalAddress(), 1);
    EXPECT_EQ(AddressText(dlg->m_serverAddressCtrl), QStringLiteral("127.0.0.9"));
    // The second discovery fails like the first and shows its own box, so the count goes from one
    // to two although the address stays.
    EXPECT_EQ(boxes.shown.size(), 2u);
}

TEST_F(DialogTest, EmptyAddressListLeavesTheFieldUnchangedWithoutABox)
{
    host.addresses = std::vector<net::Ipv4>{};
    auto dlg = Make();
    EXPECT_EQ(dlg->InitResult(), 1);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(dlg->m_serverAddressCtrl->IsBlank());
}

TEST_F(DialogTest, UnusableSocketLayerStopsStartUp)
{
    host.usable = false;
    auto dlg = Make();
    EXPECT_EQ(dlg->InitResult(), -1);
    ASSERT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Failed to load socket library")});
    EXPECT_TRUE(dlg->m_serverAddressCtrl->IsBlank());
    // The preset PCS address is there even though start-up stopped, while the server address,
    // which needs the lookup, stays blank.
    EXPECT_EQ(AddressText(dlg->m_pcsAddressCtrl), QStringLiteral("192.168.1.10"));
    // The same five controls that kControls lists as disabled after a normal start.
    for (int id : {1001, 1002, 1005, 1006, 1017})
        EXPECT_FALSE(dlg->GetDlgItem(id)->isEnabled()) << id;
}

TEST_F(DialogTest, DiscoverPutsTheStoredPasswordBackAndTheFirstAddress)
{
    host.addresses = std::vector<net::Ipv4>{{127, 0, 0, 4}};
    auto dlg = Make();
    auto* password = static_cast<QLineEdit*>(dlg->GetDlgItem(1005));
    password->setEnabled(true);
    password->setText(QStringLiteral("typed"));
    dlg->m_serverAddressCtrl->SetAddress(0x7F00000A);

    EXPECT_EQ(dlg->DiscoverLocalAddress(), 1);
    // Discovery copies the dialog's stored values back into the controls, so typed text that was
    // not stored first is lost.
    EXPECT_EQ(password->text(), QString()); // m_password is still empty
    EXPECT_EQ(AddressText(dlg->m_serverAddressCtrl), QStringLiteral("127.0.0.4"));

    password->setText(QStringLiteral("kept"));
    // Stores the edit's text in the dialog. The discovery below therefore brings back "kept" and
    // drops "other", which was typed after the store.
    dlg->UpdateData(true);
    password->setText(QStringLiteral("other"));
    dlg->DiscoverLocalAddress();
    EXPECT_EQ(password->text(), QStringLiteral("kept"));
}

TEST_F(DialogTest, TypingAPasswordEnablesSendPasswordForGood)
{
    auto dlg = Make();
    auto* password = static_cast<QLineEdit*>(dlg->GetDlgItem(1005));
    // The password edit starts disabled, and a disabled widget takes neither focus nor keys.
    password->setEnabled(true);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    password->setFocus();
    QTest::keyClick(password, Qt::Key_Q);
    EXPECT_TRUE(dlg->GetDlgItem(1006)->isEnabled());
    QTest::keyClick(password, Qt::Key_Backspace);
    EXPECT_TRUE(password->text().isEmpty());
    // Emptying the edit again does not take the button back: the first typed character enables it
    // and nothing here disables it.
    EXPECT_TRUE(dlg->GetDlgItem(1006)->isEnabled());
}

// Which key, pressed where, and whether the window then closes.
struct KeyCase
{
    const char* name;
    int focusId;
    Qt::Key key;
    QDialog::DialogCode result;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const KeyCase& c)
{
    return os << c.name;
}

// WithParamInterface rather than TestWithParam, because DialogTest already derives from
// ::testing::Test and TestWithParam would bring in a second copy of that base.
class ClosingKeys : public DialogTest, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(ClosingKeys, EndTheDialog)
{
    const KeyCase& c = GetParam();
    auto dlg = Make();
    dlg->GetDlgItem(1005)->setEnabled(true);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    QWidget* target = dlg->GetDlgItem(c.focusId);
    // An address control is a group of fields, so the key goes to its second field, as it would
    // while someone types there, and must still reach the dialog.
    if (auto* address = qobject_cast<CIPAddressCtrl*>(target))
        target = address->Field(1);
    target->setFocus();
    QSignalSpy finished(dlg.get(), &QDialog::finished);
    QTest::keyClick(target, c.key);
    // Stops the test when the signal did not come exactly once, as reading the first entry of an
    // empty spy is not valid.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), c.result);
    EXPECT_FALSE(dlg->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Keys, ClosingKeys,
                         ::testing::Values(KeyCase{"EnterInPathEdit", 1000, Qt::Key_Return, QDialog::Accepted},
                                           KeyCase{"KeypadEnterInPassword", 1005, Qt::Key_Enter, QDialog::Accepted},
                                           KeyCase{"EnterInPassword", 1005, Qt::Key_Return, QDialog::Accepted},
                                           KeyCase{"EnterInAddressField", 1015, Qt::Key_Return, QDialog::Accepted},
                                           KeyCase{"EnterInStatusList", 1013, Qt::Key_Return, QDialog::Accepted},
                                           KeyCase{"EscapeInPathEdit", 1000, Qt::Key_Escape, QDialog::Rejected},
                                           KeyCase{"EscapeOnButton", 1016, Qt::Key_Escape, QDialog::Rejected}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, EnterOnAFocusedButtonPressesItWithoutClosing)
{
    auto dlg = Make();
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    auto* connectButton = static_cast<QPushButton*>(dlg->GetDlgItem(1016));
    // Pressing Connect here would dial the default address: count the click instead.
    connectButton->disconnect();
    // Must come after the disconnect() above, which drops every connection made to the button's
    // signals and would cut off the spy as well.
    QSignalSpy clicked(connectButton, &QPushButton::clicked);
    QSignalSpy finished(dlg.get(), &QDialog::finished);
    connectButton->setFocus();
    QTest::keyClick(connectButton, Qt::Key_Return);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(DialogTest, CloseBoxEndsTheDialog)
{
    auto dlg = Make();
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    QSignalSpy finished(dlg.get(), &QDialog::finished);
    EXPECT_TRUE(dlg->close());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
    EXPECT_EQ(dlg->ExitCode(), 0);
}

// Closes the About box once it is up, by the given means, and reports what it saw.
struct AboutCloser
{
    QString caption;
    QStringList texts;
    bool sawIt = false;

    // Call this before the code that opens the box, because that call does not return until the
    // box is closed. The timer fires in the box's own event loop; if no About box is up by then,
    // sawIt stays false and nothing is closed. The object must outlive the timer, which keeps a
    // pointer to it, whereas the close function is copied.
    void Arm(const std::function<void(CAboutDlg*)>& close)
    {
        QTimer::singleShot(0, [this, close] {
            auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
            if (about == nullptr)
                return;
            sawIt = true;
            caption = about->windowTitle();
            for (auto* label : about->findChildren<QLabel*>())
                if (!label->text().isEmpty())
                    texts << label->text();
            close(about);
        });
    }
};

TEST_F(DialogTest, AboutBoxOpensFromItsCommandAndClosesWithOkOrEscape)
{
    auto dlg = Make();
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));

    AboutCloser byOk;
    byOk.Arm([](CAboutDlg* about) { QTest::mouseClick(about->OkButton(), Qt::LeftButton); });
    EXPECT_TRUE(dlg->OnSysCommand(0x0010));
    EXPECT_TRUE(byOk.sawIt);
    EXPECT_EQ(byOk.caption, QStringLiteral("关于 Tarnel"));
    EXPECT_TRUE(byOk.texts.contains(QStringLiteral("Tarnel 1.0 版")));

    // A new closer for each opening, so that sawIt starts as false and cannot be left over from
    // the one before.
    AboutCloser byEscape;
    byEscape.Arm([](CAboutDlg* about) { QTest::keyClick(about, Qt::Key_Escape); });
    EXPECT_TRUE(dlg->OnSysCommand(0x001F)); // every id from 0x10 to 0x1F
    EXPECT_TRUE(byEscape.sawIt);

    AboutCloser byEnter;
    byEnter.Arm([](CAboutDlg* about) { QTest::keyClick(about, Qt::Key_Return); });
    EXPECT_TRUE(dlg->OnSysCommand(0x0010));
    EXPECT_TRUE(byEnter.sawIt);

    // The first id past the range is not handled. No closer is armed, since no box should open.
    EXPECT_FALSE(dlg->OnSysCommand(0x0020));
    EXPECT_TRUE(dlg->isVisible()); // the main window is as before
}

TEST_F(DialogTest, ContextMenuOffersTheAboutItem)
{
    auto dlg = Make();
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    QString itemText;
    // Declared out here and not in the lambda, because its timer fires after the lambda may have
    // ended and still writes to it.
    AboutCloser closer;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || menu->actions().isEmpty())
            return;
        QAction* item = menu->actions().last();
        itemText = item->text();
        // Armed before Return is sent: choosing the item opens the About box, which then blocks
        // until this timer closes it.
        closer.Arm([](CAboutDlg* about) { about->accept(); });
        menu->setActiveAction(item);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg->mapToGlobal(QPoint(5, 5)));
    // Comes back once the menu and the About box are both done, so the checks can follow directly.
    QApplication::sendEvent(dlg.get(), &event);
    EXPECT_EQ(itemText, QStringLiteral("关于 Tarnel(&A)..."));
    EXPECT_TRUE(closer.sawIt);
}

TEST_F(DialogTest, RealMessageBoxHasTheTitleAsCaptionAndNoIcon)
{
    host.addresses = std::nullopt;
    QString caption;
    QString text;
    // Starts as a value the test does not expect, so that a box that never appeared fails the icon
    // check instead of passing it.
    QMessageBox::Icon icon = QMessageBox::Critical;
    int buttons = 0;
    // Armed before the dialog is built, because the failed lookup opens the box inside the
    // constructor, which waits there until OK is clicked. Everything is read before that click,
    // while the box still exists.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = static_cast<int>(box->buttons().size());
        box->button(QMessageBox::Ok)->click();
    });
    // With no recorder given, the dialog shows real QMessageBox windows.
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, nullptr}); // real boxes
    EXPECT_EQ(text, QStringLiteral("error"));
    EXPECT_EQ(caption, AppTitle());
    EXPECT_FALSE(caption.isEmpty());
    EXPECT_EQ(icon, QMessageBox::NoIcon);
    EXPECT_EQ(buttons, 1);
}

TEST_F(DialogTest, ApplicationMessageBoxCarriesTheExclamationIcon)
{
    auto dlg = Make();
    dlg->AfxMessageBox(QStringLiteral("Parameter setting complete"));
    dlg->MessageBox(QStringLiteral("x"), QStringLiteral("Send"), BoxIcon::Critical);
    // Exactly two also shows that start-up itself raised no box. The first takes the application
    // title and the warning icon by default, the second the caption it was given.
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    EXPECT_EQ(boxes.shown[0].caption, AppTitle());
    EXPECT_EQ(boxes.shown[1].caption, QStringLiteral("Send"));
}

} // namespace

} // namespace tarnel
