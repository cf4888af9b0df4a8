#pragma once

#include "auth/access_code.h"
#include "auth/password_worker.h"
#include "delivery/update_server.h"
#include "fake_host.h"
#include "fake_pcs.h"
#include "ip_address_ctrl.h"
#include "link/modbus_frames.h"
#include "loopback.h"
#include "recording_boxes.h"
#include "scripted_chooser.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// The window with its password worker, against a fake PCS on port 502 of a
// loopback address of each case's own and a PC whose local addresses the case chooses.
namespace tarnel::worker_test {

using testing_support::FakeHost;
using testing_support::RecordingBoxes;

// The identity reply: header, function 3, byte count 16, then the eight registers.
inline std::vector<std::uint8_t> IdentityReply(const char* identity, std::uint8_t byteCount = 0x10)
{
    std::vector<std::uint8_t> reply{0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x01, 0x03, byteCount};
    for (int i = 0; i < 6; ++i)
        reply.push_back(static_cast<std::uint8_t>(identity[i]));
    reply.resize(25, 0x00);
    return reply;
}
inline std::vector<std::uint8_t> ConfirmedReply()
{
    return IdentityReply("TRQ517");
}
inline std::vector<std::uint8_t> OtherDeviceReply()
{
    return IdentityReply("trq517");
}
inline std::vector<std::uint8_t> BadFrameReply()
{
    return IdentityReply("TRQ517", 0x0F);
}

// The identity read as it goes on the wire.
inline std::string Request()
{
    const auto bytes = link::BuildIdentityRequest();
    return std::string(bytes.begin(), bytes.end());
}

inline bool ConnectionClosed(const testing_support::FakePcs& pcs)
{
    return pcs.ClosedConnections() == pcs.Connections() && pcs.Connections() > 0;
}

// What the PCS received, once it has seen the worker close its connection (so
// that every byte sent before is in); after two seconds whatever has arrived.
inline std::string Received(const testing_support::FakePcs& pcs)
{
    testing_support::PumpUntil([&] { return ConnectionClosed(pcs); }, std::chrono::seconds(2));
    const std::vector<std::uint8_t> bytes = pcs.Received();
    return std::string(bytes.begin(), bytes.end());
}

inline std::vector<QString> Texts(std::initializer_list<const char*> texts)
{
    std::vector<QString> result;
    result.reserve(texts.size());
    for (const char* text : texts)
        result.push_back(QString::fromUtf8(text));
    return result;
}
inline std::vector<QString> Texts(const std::vector<const char*>& texts)
{
    std::vector<QString> result;
    result.reserve(texts.size());
    for (const char* text : texts)
        result.push_back(QString::fromUtf8(text));
    return result;
}

inline std::string AddressText(const CIPAddressCtrl* ctrl)
{
    return net::FormatDottedQuad(ctrl->Fields());
}

class WorkerWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!testing_support::CanBindPrivilegedPorts())
            GTEST_SKIP() << "a fake PCS needs port 502, which this process may not bind";
    }

    void TearDown() override { dlg.reset(); }

    void Make(MessageBoxes* useBoxes = nullptr)
    {
        dlg.reset();
        dlg = std::make_unique<CTarnelDlg>(nullptr, DialogEnvironment{.host = &host,
                                                                      .boxes = useBoxes != nullptr ? useBoxes : &boxes,
                                                                      .files = &chooser,
                                                                      .accessCode = &accessCode});
    }

    // Starts the update server on the Server PC IP; its box is not one the worker showed.
    void StartServer()
    {
        dlg->OnBnClickedStartServer();
        ASSERT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Server established, waiting for connection…！")});
        boxes.shown.clear();
    }

    void TypePassword(const QString& text)
    {
        auto* edit = static_cast<QLineEdit*>(dlg->GetDlgItem(CTarnelDlg::IDC_PASSWORD));
        edit->setText(text);
    }

    QPushButton* SendPasswordButton() const
    {
        return static_cast<QPushButton*>(dlg->GetDlgItem(CTarnelDlg::IDC_SEND_PASSWORD));
    }
    QWidget* ChooseFirmware() const { return dlg->GetDlgItem(CTarnelDlg::IDC_CHOOSE_FIRMWARE); }

    // Writes a loopback PCS address first: tests never dial anything else.
    void PressSendPassword(const net::Ipv4& pcs)
    {
        ASSERT_EQ(pcs[0], 127) << "tests only ever dial loopback";
        dlg->m_pcsAddressCtrl->SetAddressCtrl(pcs);
        ASSERT_TRUE(SendPasswordButton()->isEnabled());
        SendPasswordButton()->click();
    }

    // Runs the window's loop until the pass has ended.
    bool WaitForPass(std::chrono::milliseconds limit = std::chrono::seconds(8))
    {
        if (!dlg->m_pWorker)
            return false;
        return testing_support::PumpUntil([&] { return !dlg->m_pWorker->Running(); }, limit);
    }

    FakeHost host;
    RecordingBoxes boxes;
    testing_support::ScriptedChooser chooser;
    auth::AccessCode accessCode = auth::AccessCode::Default();
    std::unique_ptr<CTarnelDlg> dlg;
};

} // namespace tarnel::worker_test
