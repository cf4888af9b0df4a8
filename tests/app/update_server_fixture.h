#pragma once

#include "delivery/panel_settings.h"
#include "delivery/update_server.h"
#include "fake_host.h"
#include "ip_address_ctrl.h"
#include "loopback.h"
#include "message_boxes.h"
#include "net/ipv4.h"
#include "recording_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"
#include "window_fixture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// The window's update server driven through the window: starting it, panels joining, the receive
// and send passes.
namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PumpFor;
using testing_support::PumpUntil;
using testing_support::RecordingBoxes;

// Every case listens on 127.0.40.N of its own, so cases running side by side
// never meet on port 6000. Clients bind to 127.0.41.N so each join line names them.

const QString kEstablished = QString::fromUtf8("Server established, waiting for connection…！");
const QString kReinstituted = QString::fromUtf8("Server reinstitute, waiting for connection…！");
const QString kFailedToEstablish = QString::fromUtf8("Failed to establish server！");

inline net::Ipv4 Ip(const std::string& text)
{
    net::Ipv4 bytes{};
    EXPECT_TRUE(net::ParseDottedQuad(text.c_str(), 0, bytes.data())) << text;
    return bytes;
}

// A client connection to port 6000 made from a chosen loopback source address.
inline net::Socket ConnectFrom(const std::string& source, const std::string& server)
{
    net::Socket socket = net::Socket::CreateTcp();
    const sockaddr_in local = net::MakeSocketAddress(Ip(source), 0);
    const sockaddr_in remote = net::MakeSocketAddress(Ip(server), delivery::kUpdatePort);
    if (!socket.Valid() || ::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return net::Socket();
    return socket;
}

inline std::string BoundAddress(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return net::FormatDottedQuad(net::AddressOf(address)) + ":" + std::to_string(ntohs(address.sin_port));
}

inline std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Shuts a socket down when the test is still running after `limit`, so a pass
// that waits on that socket ends and the test fails instead of hanging.
class Watchdog
{
public:
    Watchdog(int fd, std::chrono::seconds limit)
        : m_thread([this, fd, limit] {
              std::unique_lock lock(m_mutex);
              if (!m_wake.wait_for(lock, limit, [this] { return m_done; })) {
                  m_fired = true;
                  ::shutdown(fd, SHUT_RDWR);
              }
          })
    {
    }
    ~Watchdog() { Stop(); }

    // True when the watchdog had to step in.
    bool Stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

class UpdateServerTest : public testing_support::WindowFixture
{
protected:
    // Starts the server through the window on `address`; true when it listens.
    bool StartAt(const std::string& address, CTarnelDlg::ServerStart variant = CTarnelDlg::ServerStart::Start)
    {
        if (variant == CTarnelDlg::ServerStart::Start)
            return WindowFixture::StartAt(Ip(address));
        dlg.m_serverAddressCtrl->SetAddressCtrl(Ip(address));
        dlg.StartUpdateServer(variant);
        return Newest() != nullptr && Newest()->IsListening();
    }

    static std::vector<QString> Lines()
    {
        std::vector<QString> lines;
        lines.reserve(static_cast<std::size_t>(g_statusList.Count()));
        for (int i = 0; i < g_statusList.Count(); ++i)
            lines.push_back(g_statusList.Line(i));
        return lines;
    }

    static bool WaitForLines(int count)
    {
        return PumpUntil([count] { return g_statusList.Count() >= count; });
    }

    // Connects from `source` and waits for the server to list it.
    static net::Socket Join(const std::string& source, const std::string& server)
    {
        const int before = g_statusList.Count();
        net::Socket client = ConnectFrom(source, server);
        EXPECT_TRUE(client.Valid()) << source << " -> " << server;
        EXPECT_TRUE(WaitForLines(before + 1)) << source << " never joined";
        return client;
    }

    QWidget* StartButton() const { return dlg.GetDlgItem(CTarnelDlg::IDC_START_SERVER); }
    QLineEdit* PasswordEdit() const { return static_cast<QLineEdit*>(dlg.GetDlgItem(CTarnelDlg::IDC_PASSWORD)); }
};

} // namespace tarnel
