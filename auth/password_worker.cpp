#include "password_worker.h"

#include "login.h"

#include "login_string.h"
#include "texts.h"
#include "worker_host.h"

#include "link/identity_probe.h"
#include "net/host.h"
#include "net/ipv4.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::auth {

namespace {

// How long the window's end waits for a pass to finish before leaving it to end on its own.
constexpr std::chrono::milliseconds kEndWait(300);

} // namespace

// What the window and the worker thread share. The worker may outlive the
// window by a network wait, so it holds this and nothing of the window's own.
struct PasswordWorker::Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    bool alive = true; // false once the window is going
    bool running = false;
    int localAddressIndex = 0;
    WorkerHost* host;
    QObject* uiContext;
    const net::HostServices* services;
    std::atomic<bool> stopping{false};
};

namespace {

class Pass
{
public:
    Pass(std::shared_ptr<PasswordWorker::Shared> shared, AccessCode accessCode)
        : m_shared(std::move(shared)), m_accessCode(std::move(accessCode))
    {
    }

    void Run();

private:
    // Runs `call` on the window's thread and waits for it; false when the
    // window went away first (the call may not have run).
    bool Ui(std::function<void(WorkerHost&)> call);
    bool Box(const char* text);
    // Runs `call` with the PC's host services unless the window has gone.
    bool WithServices(const std::function<void(const net::HostServices&)>& call);
    bool Stopping() const { return m_shared->stopping.load(); }
    int Index() const;
    void SetIndex(int index);

    // The PCS confirmed its identity for the address at `index`: the server moves there when it is
    // not the first, and the login string goes out. False when the window went away meanwhile.
    bool Announce(int index, LoginString& login, net::Socket& socket);

    std::shared_ptr<PasswordWorker::Shared> m_shared;
    AccessCode m_accessCode;
};

bool Pass::Ui(std::function<void(WorkerHost&)> call)
{
    auto shared = m_shared;
    auto done = std::make_shared<bool>(false); // guarded by shared->mutex
    std::unique_lock lock(shared->mutex);
    if (!shared->alive)
        return false;
    QMetaObject::invokeMethod(
        shared->uiContext,
        [shared, done, call = std::move(call)] {
            WorkerHost* host = nullptr;
            {
                std::lock_guard guard(shared->mutex);
                if (!shared->alive)
                    return;
                host = shared->host;
            }
            // Not under the lock: a box runs the window's loop, in which the window may close.
            call(*host);
            {
                std::lock_guard guard(shared->mutex);
                *done = true;
            }
            shared->changed.notify_all();
        },
        Qt::QueuedConnection);
    shared->changed.wait(lock, [&] { return *done || !shared->alive; });
    return *done;
}

bool Pass::Box(const char* text)
{
    return Ui([message = QString::fromUtf8(text)](WorkerHost& host) { host.ShowBox(message); });
}

bool Pass::WithServices(const std::function<void(const net::HostServices&)>& call)
{
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->alive)
        return false;
    call(*m_shared->services);
    return true;
}

int Pass::Index() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->localAddressIndex;
}

void Pass::SetIndex(int index)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->localAddressIndex = index;
}

void Pass::Run()
{
    auto typed = std::make_shared<QString>();
    if (!Ui([typed](WorkerHost& host) { *typed = host.ReadPassword(); }))
        return;
    if (!PasswordMatches(m_accessCode, *typed)) {
        Box(texts::kWrongPassword);
        return;
    }
    if (!Ui([](WorkerHost& host) { host.EnableChooseFirmware(); }))
        return;

    auto pcsAddress = std::make_shared<std::uint32_t>(0);
    if (!Ui([pcsAddress](WorkerHost& host) { *pcsAddress = host.ReadPcsAddress(); }))
        return;
    link::ConnectResult connected = link::ProbeConnect(*pcsAddress, {.wait = kPasswordConnectWait});
    if (Stopping())
        return;
    if (const char* text =
            link::ConnectFailureText(connected.failure, {texts::kFailedToCreateSocket, texts::kFailedToConnectToTarget,
                                                         texts::kWaitingTimeout})) {
        Box(text);
        return;
    }
    net::Socket socket = std::move(connected.socket);

    net::LocalAddressLookup lookup;
    if (!WithServices([&](const net::HostServices& services) { lookup = net::LookUpLocalAddresses(services); }))
        return;
    switch (lookup.failure) {
    case net::LookupFailure::None:
        break;
    case net::LookupFailure::SocketLayer:
        if (Box(texts::kSocketLayerFailed))
            Ui([](WorkerHost& host) { host.EndProcess(kExitSocketLayerFailed); });
        return;
    case net::LookupFailure::HostName:
        Box(texts::kFailedToObtainLocalName);
        return;
    case net::LookupFailure::Addresses:
        Box(texts::kFailedToObtainLocalIp);
        return;
    }
    const std::vector<net::Ipv4>& addresses = lookup.addresses;

    LoginString login(*m_accessCode.code);
    for (int index = Index(); index >= 0 && static_cast<std::size_t>(index) < addresses.size(); index = Index()) {
        login.SetAddress(addresses[static_cast<std::size_t>(index)]);
        switch (link::ReadIdentity(socket, [this] { return Stopping(); }).result) {
        case link::IdentityResult::GaveUp:
            return;
        case link::IdentityResult::NoAnswer:
            if (!Box(texts::kDataReceiveError))
                return;
            break;
        case link::IdentityResult::OtherDevice:
            break;
        case link::IdentityResult::Confirmed:
            Announce(index, login, socket);
            return;
        }
        SetIndex(index + 1);
    }

    if (Box(texts::kServerAddressCheckFailed))
        Ui([](WorkerHost& host) { host.EndProcess(kExitNoAddressLeft); });
}

bool Pass::Announce(int index, LoginString& login, net::Socket& socket)
{
    if (index == 0) {
        // The PC's first address: the Server PC IP and the server stay as they are.
        if (!Box(texts::kServerAddressNormal))
            return false;
    } else {
        std::uint8_t bytes[4]{};
        net::ParseDottedQuad(login.CStr(), LoginString::kCodeLength, bytes); // always a valid address text
        const net::Ipv4 address{bytes[0], bytes[1], bytes[2], bytes[3]};
        if (!Ui([address](WorkerHost& host) { host.SetServerAddress(address); }))
            return false;
        if (!Ui([](WorkerHost& host) { host.RestartUpdateServer(); }))
            return false;
        if (!Box(texts::kServerAddressCheckSuccess))
            return false;
    }

    if (!Ui([line = QString::fromStdString(MaskedLoginLine(login))](WorkerHost& host) { host.AppendStatusLine(line); }))
        return false;
    // Nothing is read back, but a login the PCS never got in full is no success.
    if (!SendLogin(socket, login))
        return Box(texts::kPasswordNotSent);
    return Box(texts::kPasswordSent);
}

} // namespace

PasswordWorker::PasswordWorker(WorkerHost& host, QObject* uiContext, const net::HostServices& services,
                               AccessCode accessCode)
    : m_shared(std::make_shared<Shared>()), m_accessCode(std::move(accessCode))
{
    m_shared->host = &host;
    m_shared->uiContext = uiContext;
    m_shared->services = &services;
}

PasswordWorker::~PasswordWorker()
{
    Stop();
    if (!m_thread.joinable())
        return;
    bool ended = false;
    {
        std::unique_lock lock(m_shared->mutex);
        ended = m_shared->changed.wait_for(lock, kEndWait, [&] { return !m_shared->running; });
    }
    // A pass inside a network wait holds only what it shares with us; it ends on its own.
    if (ended)
        m_thread.join();
    else
        m_thread.detach();
}

bool PasswordWorker::Start()
{
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->running || !m_shared->alive)
            return false;
        m_shared->running = true;
    }
    if (m_thread.joinable())
        m_thread.join(); // the pass before has ended
    m_thread = std::thread([shared = m_shared, accessCode = m_accessCode] {
        Pass(shared, accessCode).Run();
        {
            std::lock_guard lock(shared->mutex);
            shared->running = false;
        }
        shared->changed.notify_all();
    });
    return true;
}

bool PasswordWorker::Running() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

void PasswordWorker::Stop()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->alive = false;
        m_shared->host = nullptr;
        m_shared->uiContext = nullptr;
        m_shared->services = nullptr;
        m_shared->stopping = true;
    }
    m_shared->changed.notify_all();
}

int PasswordWorker::LocalAddressIndex() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->localAddressIndex;
}

} // namespace tarnel::auth
