#pragma once

#include "delivery/update_server.h"
#include "fake_host.h"
#include "ip_address_ctrl.h"
#include "net/ipv4.h"
#include "recording_boxes.h"
#include "scripted_chooser.h"
#include "tarnel_dlg.h"

#include <gtest/gtest.h>

// The window on a faked PC, its boxes recorded and "Choose firmware" answered from a script: the one
// fixture of the cases that drive the window's update server and UPDATE NOW (targets that link tarnel_app).
namespace tarnel::testing_support {

class WindowFixture : public ::testing::Test
{
public: // the cases' tables reach the window and its fakes
    FakeHost host;
    RecordingBoxes boxes;
    ScriptedChooser chooser;
    CTarnelDlg dlg{nullptr, DialogEnvironment{&host, &boxes, &chooser}};

    void TearDown() override { dlg.Servers().CloseAll(); }

    // The window's newest update server.
    delivery::serverSocket* Newest() { return dlg.Servers().Newest(); }

    // "Start update server" on `address`; true when the new server listens.
    bool StartAt(const net::Ipv4& address)
    {
        dlg.m_serverAddressCtrl->SetAddressCtrl(address);
        dlg.OnBnClickedStartServer();
        return Newest() != nullptr && Newest()->IsListening();
    }
};

} // namespace tarnel::testing_support
