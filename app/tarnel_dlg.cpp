#include "tarnel_dlg.h"

#include "about_dlg.h"
#include "app_icon.h"
#include "auth/access_code.h"
#include "auth/password_worker.h"
#include "auth/texts.h"
#include "delivery/file_sha256.h"
#include "delivery/image.h"
#include "delivery/panel_settings.h"
#include "delivery/texts.h"
#include "delivery/window_transfer.h"
#include "dialog_units.h"
#include "ip_address_ctrl.h"
#include "link/batch_connection.h"
#include "link/batch_setting.h"
#include "link/timed_connect.h"
#include "net/firewall.h"
#include "net/host.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "net/system_error.h"
#include "paint_only.h"
#include "progress_bar.h"
#include "session/events.h"
#include "status_list.h"
#include "texts.h"
#include "window_platform.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>

#include <future>
#include <utility>
#include <vector>

namespace tarnel {

namespace {

QString Text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

enum class Kind
{
    Edit,
    Button,
    Label,
    Address,
    List,
    Group
};

enum Style : unsigned
{
    kPlain = 0,
    kPassword = 1u << 0,
    kMultiLine = 1u << 1,
    kCentredVertically = 1u << 2,
};

struct ControlSpec
{
    int id;
    Kind kind;
    const char* text;
    int x, y, cx, cy;
    unsigned style;
    bool enabledAtCreation;
    int names = 0; // a static text: the control it names, for assistive technology
};

// The main window's controls in template order, which is also the tab order.
// Positions and sizes in dialog units.
constexpr ControlSpec kMainTemplate[] = {
    {1000, Kind::Edit, "", 20, 112, 111, 15, kPlain, true},
    {1001, Kind::Button, "UPDATE NOW", 212, 108, 62, 22, kPlain, true},
    {1002, Kind::Button, "Choose firmware", 139, 108, 62, 22, kMultiLine, true},
    {-1, Kind::Label, "PCS IP:", 22, 43, 72, 15, kCentredVertically, true, 1004},
    {1004, Kind::Address, "", 20, 65, 82, 15, kPlain, true},
    {1005, Kind::Edit, "", 109, 65, 92, 15, kPassword, true},
    {-1, Kind::Label, "Password:", 106, 43, 98, 15, kCentredVertically, true, 1005},
    {1006, Kind::Button, "Send password", 209, 65, 62, 16, kPlain, false},
    {1009, Kind::Button, "Start update server", 185, 19, 95, 16, kPlain, true},
    {-1, Kind::Label, "Server PC IP:", 20, 24, 53, 8, kPlain, true, 1011},
    {1011, Kind::Address, "", 74, 20, 100, 15, kPlain, true},
    {1013, Kind::List, "", 20, 137, 262, 86, kPlain, true},
    {-1, Kind::Group, "Update", 0, 0, 285, 199, kPlain, true},
    {-1, Kind::Group, "Batch", 286, 0, 104, 224, kPlain, true},
    {-1, Kind::Label, "PCS IP:", 292, 53, 29, 8, kPlain, true, 1015},
    {1015, Kind::Address, "", 290, 72, 95, 16, kPlain, true},
    {1016, Kind::Button, "Connect", 305, 103, 61, 20, kPlain, true},
    {1017, Kind::Button, "Batch setting", 305, 143, 61, 20, kPlain, false},
};

constexpr int kDialogWidth = 391;
constexpr int kDialogHeight = 231;

constexpr std::uint32_t kDefaultPcsAddress = 0xC0A8010A;   // 192.168.1.10
constexpr std::uint32_t kDefaultBatchAddress = 0xC0A8010B; // 192.168.1.11

// A button caption that does not fit on one line is broken at its last fitting blank.
QString WrapCaption(const QString& text, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    for (qsizetype i = text.lastIndexOf(QLatin1Char(' ')); i > 0; i = text.lastIndexOf(QLatin1Char(' '), i - 1))
        if (metrics.horizontalAdvance(text.left(i)) <= width)
            return text.left(i) + QLatin1Char('\n') + text.mid(i + 1);
    return text;
}

QString AddressText(const sockaddr_in& peer)
{
    return QString::fromStdString(net::FormatDottedQuad(net::AddressOf(peer)));
}

QString AddressText(const CIPAddressCtrl* ctrl)
{
    return QString::fromStdString(net::FormatDottedQuad(ctrl->Fields()));
}

// A panel's address in the session log, with its port.
QString PanelText(const sockaddr_in& peer)
{
    return session::Endpoint(AddressText(peer), ntohs(peer.sin_port));
}

// The update server's address in the session log, with its port.
QString ServerText(const QString& address)
{
    return session::Endpoint(address, delivery::kUpdatePort);
}

// The unit an update event concerns, for the session log: the Update group's PCS field, unless it is blank.
QString UpdatePcs(const CIPAddressCtrl* ctrl)
{
    return ctrl->Address() == 0 ? QString() : AddressText(ctrl);
}

// The busy cursor for as long as the object lives.
struct BusyCursor
{
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace

CTarnelDlg::CTarnelDlg(QWidget* parent, const DialogEnvironment& environment)
    : QDialog(parent), m_host(environment.host != nullptr ? environment.host : &net::SystemHost()),
      m_accessCode(environment.accessCode != nullptr ? *environment.accessCode : auth::ReadAccessCode()),
      m_panelStallLimit(environment.panelStallLimit.value_or(delivery::ReadPanelStallLimit())),
      m_trustedKeys(environment.trustedKeys != nullptr ? *environment.trustedKeys : approval::ReadTrustedKeys()),
      m_boxes(environment.boxes), m_files(environment.files),
      m_log(environment.sessionLogPath.isEmpty() ? session::DefaultLogPath() : environment.sessionLogPath)
{
    if (m_boxes == nullptr) {
        m_ownBoxes = std::make_unique<QtMessageBoxes>();
        m_boxes = m_ownBoxes.get();
    }
    if (m_files == nullptr) {
        m_ownFiles = std::make_unique<QtFileChooser>();
        m_files = m_ownFiles.get();
    }
    // Fixed size, a close box, no minimise or maximise box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(Text(app::texts::kDialogCaption));
    setFont(DialogFont());
    CreateControls();
    // Said once, on the status list: a log that cannot be written stops nothing.
    m_log.SetWarning(
        [](const QString& reason) { g_statusList.AddString(Text(app::texts::kSessionLogUnwritable).arg(reason)); });
    m_initResult = OnInitDialog();
}

CTarnelDlg::~CTarnelDlg()
{
    // First, while everything the worker may still ask for exists.
    m_pWorker.reset();
    // A digest still being computed is given up; its result is never delivered.
    m_chosenDigest.reset();
    // Every panel connection ends as its linger says: cleanly only with a whole image.
    m_servers.CloseAll();
    if (g_statusList.Widget() == GetDlgItem(IDC_STATUS_LIST))
        g_statusList.Attach(nullptr);
}

void CTarnelDlg::CreateControls()
{
    // Controls are made in template order, which makes it the tab order too.
    const DialogUnits du(font());
    QList<QPair<QLabel*, int>> namingLabels;
    QList<QWidget*> groups;
    for (const ControlSpec& spec : kMainTemplate) {
        const QRect rect = du.Map(spec.x, spec.y, spec.cx, spec.cy);
        const QString text = Text(spec.text);
        QWidget* widget = nullptr;
        switch (spec.kind) {
        case Kind::Edit: {
            auto* edit = new QLineEdit(this);
            if (spec.style & kPassword)
                edit->setEchoMode(QLineEdit::Password);
            widget = edit;
            break;
        }
        case Kind::Button: {
            auto* button = new QPushButton(this);
            // The window has no default button: Enter on a button presses that button only.
            button->setAutoDefault(false);
            button->setDefault(false);
            const QString caption =
                (spec.style & kMultiLine) ? WrapCaption(text, button->fontMetrics(), rect.width() - 8) : text;
            button->setText(caption);
            button->setAccessibleName(text);
            widget = button;
            break;
        }
        case Kind::Label: {
            auto* label = new QLabel(text, this);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | ((spec.style & kCentredVertically) ? Qt::AlignVCenter : Qt::AlignTop));
            if (spec.names != 0)
                namingLabels.append({label, spec.names});
            widget = label;
            break;
        }
        case Kind::Address: {
            auto* address = new CIPAddressCtrl(this);
            widget = address;
            break;
        }
        case Kind::List: {
            auto* list = new QListWidget(this);
            list->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
            list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSortingEnabled(false);
            list->setAutoScroll(false);
            list->setUniformItemSizes(true); // a long list: keep appending cheap
            list->setTextElideMode(Qt::ElideNone);
            list->setWordWrap(false);
            list->setAccessibleName(QStringLiteral("Status"));
            widget = list;
            break;
        }
        case Kind::Group: {
            widget = new QGroupBox(text, this);
            groups.append(widget);
            break;
        }
        }
        widget->setGeometry(rect);
        widget->setEnabled(spec.enabledAtCreation);
        if (spec.id != -1) {
            widget->setObjectName(QStringLiteral("control%1").arg(spec.id));
            m_controls.insert(spec.id, widget);
        }
    }
    // Group boxes only frame the controls: they stay beneath them.
    for (QWidget* group : groups)
        group->lower();

    m_pcsAddressCtrl = static_cast<CIPAddressCtrl*>(GetDlgItem(IDC_PCS_ADDRESS));
    m_serverAddressCtrl = static_cast<CIPAddressCtrl*>(GetDlgItem(IDC_SERVER_ADDRESS));
    m_batchAddressCtrl = static_cast<CIPAddressCtrl*>(GetDlgItem(IDC_BATCH_ADDRESS));
    m_passwordEdit = static_cast<QLineEdit*>(GetDlgItem(IDC_PASSWORD));

    // Assistive technology reads each entry through the label beside it.
    for (const auto& [label, id] : namingLabels)
        label->setBuddy(GetDlgItem(id));
    m_pcsAddressCtrl->SetAccessibleLabel(QStringLiteral("Update PCS IP"));
    m_serverAddressCtrl->SetAccessibleLabel(QStringLiteral("Server PC IP"));
    m_batchAddressCtrl->SetAccessibleLabel(QStringLiteral("Batch PCS IP"));
    m_passwordEdit->setAccessibleName(QStringLiteral("Password"));
    GetDlgItem(IDC_FIRMWARE_PATH)->setAccessibleName(QStringLiteral("Firmware file"));

    connect(m_passwordEdit, &QLineEdit::textChanged, this, &CTarnelDlg::OnEnChangePassword);
    connect(Button(IDC_CHOOSE_FIRMWARE), &QPushButton::clicked, this, &CTarnelDlg::OnBnClickedChooseFirmware);
    connect(Button(IDC_UPDATE_NOW), &QPushButton::clicked, this, &CTarnelDlg::OnBnClickedUpdateNow);
    connect(Button(IDC_SEND_PASSWORD), &QPushButton::clicked, this, &CTarnelDlg::OnBnClickedSendPassword);
    connect(Button(IDC_START_SERVER), &QPushButton::clicked, this, &CTarnelDlg::OnBnClickedStartServer);
    connect(Button(IDC_CONNECT), &QPushButton::clicked, this, &CTarnelDlg::OnBnClickedConnect);
    connect(Button(IDC_BATCH_SETTING), &QPushButton::clicked, this, &CTarnelDlg::OnBnClickedBatchSetting);

    setFixedSize(du.X(kDialogWidth), du.Y(kDialogHeight));
}

QPushButton* CTarnelDlg::Button(int id) const
{
    return static_cast<QPushButton*>(GetDlgItem(id));
}

int CTarnelDlg::OnInitDialog()
{
    g_statusList.Attach(static_cast<QListWidget*>(GetDlgItem(IDC_STATUS_LIST)));
    UpdateData(false);

    setWindowIcon(MakeAppIcon());

    GetDlgItem(IDC_UPDATE_NOW)->setEnabled(false);
    GetDlgItem(IDC_CHOOSE_FIRMWARE)->setEnabled(false);
    GetDlgItem(IDC_PASSWORD)->setEnabled(false);

    m_pcsAddressCtrl->SetAddress(kDefaultPcsAddress);
    m_batchAddressCtrl->SetAddress(kDefaultBatchAddress);

    GetDlgItem(IDC_FIRMWARE_PATH)->setFocus(Qt::OtherFocusReason);

    if (DiscoverLocalAddress() == 0) {
        MessageBox(Text(app::texts::kFailedToLoadSocketLibrary));
        ReportRefusedAccessCode();
        return -1;
    }
    m_pWorker = std::make_unique<auth::PasswordWorker>(*this, this, *m_host, m_accessCode);
    ReportRefusedAccessCode();
    return 1;
}

void CTarnelDlg::ReportRefusedAccessCode()
{
    if (m_accessCode.refused)
        MessageBox(Text(auth::texts::kAccessCodeRefused) + QStringLiteral("\n") +
                       Text(auth::texts::kAccessCodeSettingWhere)
                           .arg(QLatin1String(auth::kAccessCodeKey), QDir::toNativeSeparators(QSettings().fileName())),
                   {}, BoxIcon::Warning);
}

void CTarnelDlg::MessageBox(const QString& text, const QString& caption, BoxIcon icon)
{
    ShowAndLogBox(text, caption, icon);
}

void CTarnelDlg::AfxMessageBox(const QString& text)
{
    ShowAndLogBox(text, {}, BoxIcon::Warning);
}

void CTarnelDlg::ShowAndLogBox(const QString& text, const QString& caption, BoxIcon icon, const QString& pcs)
{
    session::LogBox(m_log, text, pcs);
    m_boxes->Show(this, text, caption.isEmpty() ? AppTitle() : caption, icon);
}

void CTarnelDlg::AddStatusLine(const QString& line)
{
    g_statusList.AddString(line);
    session::LogStatus(m_log, line, UpdatePcs(m_pcsAddressCtrl));
}

int CTarnelDlg::DiscoverLocalAddress()
{
    const net::LocalAddressLookup lookup = net::LookUpLocalAddresses(*m_host);
    switch (lookup.failure) {
    case net::LookupFailure::SocketLayer:
        return 0;
    case net::LookupFailure::HostName:
    case net::LookupFailure::Addresses:
        MessageBox(Text(app::texts::kResolveError));
        return 1;
    case net::LookupFailure::None:
        break;
    }
    if (lookup.addresses.empty())
        return 1;
    UpdateData(false);
    m_serverAddressCtrl->SetAddressCtrl(lookup.addresses.front());
    return 1;
}

void CTarnelDlg::UpdateData(bool saveAndValidate)
{
    if (saveAndValidate) {
        m_password = m_passwordEdit->text();
    } else if (m_passwordEdit->text() != m_password) {
        // Only a real change of the text counts as an edit of the password.
        m_passwordEdit->setText(m_password);
    }
}

bool CTarnelDlg::OnSysCommand(unsigned id)
{
    if ((id & 0xFFF0) != IDM_ABOUTBOX)
        return false;
    // An open About box would hold every panel of a running transfer.
    if (m_transferRunning)
        return true;
    CAboutDlg about(this);
    about.exec();
    return true;
}

void CTarnelDlg::OnEnChangePassword()
{
    EnableControl(IDC_SEND_PASSWORD, true);
}

void CTarnelDlg::OnBnClickedSendPassword()
{
    // A press while a pass runs does nothing; after a pass has ended it starts another.
    if (m_pWorker)
        m_pWorker->Start();
}

QString CTarnelDlg::ReadPassword()
{
    m_password = m_passwordEdit->text();
    return m_password;
}

std::uint32_t CTarnelDlg::ReadPcsAddress()
{
    return m_pcsAddressCtrl->Address();
}

void CTarnelDlg::EnableChooseFirmware()
{
    EnableControl(IDC_CHOOSE_FIRMWARE, true);
}

void CTarnelDlg::SetServerAddress(const net::Ipv4& address)
{
    m_serverAddressCtrl->SetAddressCtrl(address);
}

void CTarnelDlg::AppendStatusLine(const QString& line)
{
    g_statusList.AddString(line);
    session::LogLoginSent(m_log, AddressText(m_pcsAddressCtrl), line);
}

void CTarnelDlg::ShowBox(const QString& text)
{
    // The worker's boxes concern the unit in the PCS IP field.
    ShowAndLogBox(text, {}, BoxIcon::None, AddressText(m_pcsAddressCtrl));
}

void CTarnelDlg::RestartUpdateServer()
{
    StartUpdateServer(ServerStart::Restart);
}

void CTarnelDlg::EndProcess(int exitCode)
{
    m_exitCode = exitCode;
    reject();
}

void CTarnelDlg::OnBnClickedStartServer()
{
    StartUpdateServer(ServerStart::Start);
}

void CTarnelDlg::OnBnClickedConnect()
{
    if (DiscoverLocalAddress() == 0) {
        MessageBox(Text(app::texts::kFailedToLoadSocketLibrary));
        return;
    }
    // The window does not answer while the attempt waits: at most two seconds.
    const link::ConnectFailure failure = link::ConnectBatch(m_batchAddressCtrl->Address());
    if (const char* text = link::ConnectFailureText(failure, link::kBatchConnectTexts)) {
        MessageBox(Text(text));
        return;
    }
    EnableControl(IDC_BATCH_SETTING, true);
}

void CTarnelDlg::OnBnClickedBatchSetting()
{
    link::ParameterFile file;
    std::optional<link::BatchOutcome> outcome;
    {
        // The window repaints while the batch runs, and nothing else of it does.
        const BusyCursor busy;
        outcome = link::RunParameterFile(file, link::kParameterFilePath, link::g_batchSocket, RepaintOnly);
    }
    const link::BatchSummary summary = link::SummarizeBatch(outcome);
    // The register line is text of the file, in the machine's own encoding.
    const QString text = QString::fromLocal8Bit(summary.text);
    session::LogBatchEnded(m_log, AddressText(m_batchAddressCtrl), QLatin1String(link::BatchResultName(summary.result)),
                           summary.confirmed, text);
    AfxMessageBox(text);
}

void CTarnelDlg::StartUpdateServer(ServerStart variant)
{
    const bool restart = variant == ServerStart::Restart;
    if (!m_host->StartUp()) {
        session::LogServerStarted(m_log, ServerText(AddressText(m_serverAddressCtrl)), restart,
                                  session::ServerResult::SocketLayerFailed, UpdatePcs(m_pcsAddressCtrl));
        MessageBox(Text(app::texts::kSocketInitFailed), Text(app::texts::kSocketInitFailedCaption), BoxIcon::Critical);
        return;
    }
    UpdateData(true);
    const std::string address = net::FormatDottedQuad(m_serverAddressCtrl->Fields());
    const auto log = [&](session::ServerResult result) {
        session::LogServerStarted(m_log, ServerText(QString::fromStdString(address)), restart, result,
                                  UpdatePcs(m_pcsAddressCtrl));
    };
    // Why a start failed, in the system's words, for the log alone: the boxes keep their own text.
    const auto logReason = [&](const char* step) {
        const QString reason = address == "255.255.255.255"
                                   ? QStringLiteral("the broadcast address is no address of this computer")
                                   : QString::fromStdString(net::ErrorText(net::LastSocketErrorCode()));
        return [this, step, reason, &address] {
            session::LogStatus(m_log,
                               QStringLiteral("the update server could not %1 at %2 (%3)")
                                   .arg(QLatin1String(step), ServerText(QString::fromStdString(address)), reason),
                               UpdatePcs(m_pcsAddressCtrl));
        };
    };
    switch (m_servers.Start(address, restart, m_panelStallLimit)) {
    case delivery::StartOutcome::Started:
        log(session::ServerResult::Started);
        break;
    case delivery::StartOutcome::AlreadyServing:
        log(session::ServerResult::AlreadyServing);
        break;
    case delivery::StartOutcome::CreateFailed: {
        const auto logWhy = logReason("be made"); // the reason is taken before anything else can change it
        log(session::ServerResult::CreateFailed);
        logWhy();
        MessageBox(Text(app::texts::kFailedToEstablishServer));
        if (m_servers.Newest() != nullptr && net::IsPortReservedError(m_servers.Newest()->BindError()))
            AddStatusLine(QString::fromStdString(net::PortReservedText(delivery::kUpdatePort)));
        return;
    }
    case delivery::StartOutcome::ListenFailed: {
        const auto logWhy = logReason("listen");
        log(session::ServerResult::ListenFailed);
        logWhy();
        MessageBox(Text(app::texts::kFailedToListen));
        return;
    }
    }
    MessageBox(Text(variant == ServerStart::Start ? app::texts::kServerEstablished : app::texts::kServerReinstituted));
    GetDlgItem(IDC_PASSWORD)->setEnabled(true);
    // The password is the operator's next step. Left alone, disabling the
    // focused button would move the focus into the Server PC IP field, where
    // the next digit typed rewrites the address. A restart leaves the focus be.
    if (variant == ServerStart::Start)
        GetDlgItem(IDC_PASSWORD)->setFocus(Qt::OtherFocusReason);
    EnableControl(IDC_START_SERVER, false);
}

void CTarnelDlg::ReportClientJoined(const sockaddr_in& peer)
{
    g_statusList.AddPeerLine(AddressText(peer) + Text(app::texts::kJoinSuffix));
    session::LogPanelJoined(m_log, UpdatePcs(m_pcsAddressCtrl), PanelText(peer));
}

void CTarnelDlg::ShowClientText(const QByteArray& line)
{
    g_statusList.AddString(line);
}

void CTarnelDlg::WhileSendWaits()
{
    // Only a transfer sends, and it keeps every other action out: the events are the ones it
    // passes between chunks, the close request kept for its end.
    ProcessPendingEventsOnce();
}

void CTarnelDlg::ReportClientLost(const sockaddr_in& peer, std::uint64_t handed, std::uint64_t acknowledged)
{
    g_statusList.AddString(Text(delivery::texts::kPanelLost).arg(AddressText(peer)).arg(handed));
    session::LogPanelLost(m_log, UpdatePcs(m_pcsAddressCtrl), PanelText(peer), acknowledged);
}

void CTarnelDlg::OnBnClickedChooseFirmware()
{
    if (const std::optional<QString> path = m_files->ChooseFile(this)) {
        // Shown, named in boxes and logged as the system writes paths.
        m_firmwarePath = QDir::toNativeSeparators(*path);
        HashChosenFirmware(m_firmwarePath);
    }
    static_cast<QLineEdit*>(GetDlgItem(IDC_FIRMWARE_PATH))->setText(m_firmwarePath);
    // A running transfer enables the button itself when it ends.
    if (!m_transferRunning)
        GetDlgItem(IDC_UPDATE_NOW)->setEnabled(true);
}

void CTarnelDlg::HashChosenFirmware(const QString& path)
{
    const quint64 request = ++m_hashRequest;
    // The digest of a file chosen before is stopped and waited for (one block at most);
    // a result it already sent is dropped by its number.
    m_chosenDigest.reset();
    const auto hashed = [this, path, request, keys = m_trustedKeys](const delivery::FileDigest& digest,
                                                                    const std::stop_token& stop) {
        if (digest.stopped)
            return;
        // With trusted keys the image is checked as it will be sent: opened and held, then judged.
        std::optional<approval::Approval> approved;
        if (keys.configured && digest.error.isEmpty()) {
            const delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path.toUtf8().toStdString());
            if (!keys.error.isEmpty())
                approved = approval::Refused(keys);
            else if (opened.fault == delivery::FileFault::None)
                approved = approval::ApproveImageAt(opened.file, approval::SignaturePathFor(path), keys.keys, stop);
        }
        if (stop.stop_requested())
            return;
        // The window outlives this thread (its destructor joins it), and a call
        // still queued when the window goes is dropped with it.
        QMetaObject::invokeMethod(
            this,
            [this, path, request, digest, approved = std::move(approved)] {
                OnFirmwareHashed(path, request, digest, approved);
            },
            Qt::QueuedConnection);
    };
    m_chosenDigest = std::make_unique<delivery::BackgroundDigest>(path, hashed);
    m_chosenDigest->Start();
}

void CTarnelDlg::OnFirmwareHashed(const QString& path, quint64 request, const delivery::FileDigest& digest,
                                  const std::optional<approval::Approval>& approved)
{
    if (request != m_hashRequest || path != m_firmwarePath)
        return; // another file has been chosen since
    session::Firmware firmware{QFileInfo(path).fileName(), path, -1, {}};
    if (!digest.error.isEmpty()) {
        const QString line = Text(app::texts::kFirmwareUnreadable).arg(firmware.name, digest.error);
        g_statusList.AddString(line);
        session::LogFirmwareChosen(m_log, firmware, line, digest.error);
        return;
    }
    firmware.size = digest.size;
    firmware.sha256 = QString::fromLatin1(digest.sha256);
    const QString line =
        Text(app::texts::kFirmwareIdentity).arg(firmware.name, delivery::SizeText(digest.size), firmware.sha256);
    g_statusList.AddString(line);
    AddApproval(firmware, approved);
    session::LogFirmwareChosen(m_log, firmware, line);
    if (!approved)
        return;
    if (approved->approved) {
        g_statusList.AddString(Text(app::texts::kFirmwareSigned)
                                   .arg(firmware.name, approved->keyId, QString::fromUtf8(approved->trustedComment)));
        return;
    }
    const QString why = Text(app::texts::kFirmwareNotApproved)
                            .arg(firmware.name, QLatin1String(approval::CheckName(approved->failed)), approved->why,
                                 approved->expected.join(QStringLiteral(", ")));
    g_statusList.AddString(why);
    session::LogImageRefused(m_log, firmware, QLatin1String(approval::CheckName(approved->failed)), approved->why,
                             approved->expected);
    ShowAndLogBox(why, {}, BoxIcon::Warning);
}

void CTarnelDlg::AddApproval(session::Firmware& firmware, const std::optional<approval::Approval>& approved)
{
    if (!approved)
        return;
    firmware.keyId = approved->keyId;
    firmware.trustedComment = QString::fromUtf8(approved->trustedComment);
    firmware.approved = approved->approved;
}

bool CTarnelDlg::ApproveForSending(const QString& path, const delivery::FirmwareFile& file)
{
    m_sendApproval.reset();
    if (!m_trustedKeys.configured)
        return true;
    // Judged on the very file that goes out, beside the window so that it keeps painting.
    std::optional<approval::Approval> approved;
    if (!m_trustedKeys.error.isEmpty()) {
        approved = approval::Refused(m_trustedKeys);
    } else {
        std::promise<approval::Approval> promise;
        std::future<approval::Approval> result = promise.get_future();
        std::jthread check([&file, &promise, &path, keys = m_trustedKeys.keys] {
            promise.set_value(approval::ApproveImageAt(file, approval::SignaturePathFor(path), keys));
        });
        while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            RepaintOnly();
        approved = result.get();
    }
    if (approved->approved) {
        m_sendApproval = approved;
        return true;
    }
    session::Firmware firmware{QFileInfo(path).fileName(), path, file.Length(), QString::fromLatin1(approved->sha256)};
    AddApproval(firmware, approved);
    session::LogImageRefused(m_log, firmware, QLatin1String(approval::CheckName(approved->failed)), approved->why,
                             approved->expected);
    ShowAndLogBox(Text(app::texts::kNotSent)
                      .arg(firmware.name, QLatin1String(approval::CheckName(approved->failed)), approved->why,
                           approved->expected.join(QStringLiteral(", "))),
                  {}, BoxIcon::Critical);
    return false;
}

void CTarnelDlg::OnBnClickedUpdateNow()
{
    // Only one transfer at a time: the events run between chunks could start another.
    if (m_transferRunning)
        return;
    // The file being sent keeps its name in the boxes, even if another is chosen meanwhile.
    const QString path = m_firmwarePath;
    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path.toUtf8().toStdString());
    if (opened.fault != delivery::FileFault::None) {
        ShowFileError(path, opened.fault, opened.error);
        return;
    }
    // With trusted keys nothing of an image that is not approved goes out; "UPDATE NOW" stays enabled.
    if (!ApproveForSending(path, opened.file))
        return;
    BeginTransfer(opened.file.Length());
    session::Firmware image{QFileInfo(path).fileName(), path, -1, {}};
    AddApproval(image, m_sendApproval);
    const delivery::TransferOutcome outcome = delivery::RunWindowTransfer(opened.file, m_servers, *this, m_log, image);
    ShowTransferEnd(path, outcome, opened.file);
    EndTransfer();
}

void CTarnelDlg::BeginTransfer(std::uint32_t length)
{
    m_transferRunning = true;
    KeepOutOtherActions();
    GetDlgItem(IDC_UPDATE_NOW)->setEnabled(false);
    m_progressScale.emplace(length);
    m_progress = new CProgressBar(this);
    m_progress->setObjectName(QStringLiteral("control%1").arg(IDC_PROGRESS));
    m_progress->setGeometry(QRect(QPoint(35, 130), QPoint(375 - 1, 155 - 1)));
    m_progress->setTextVisible(false);
    m_progress->setRange(0, m_progressScale->Maximum());
    m_progress->Follow(0);
    m_progress->show();
}

void CTarnelDlg::ShowTransferEnd(const QString& path, const delivery::TransferOutcome& outcome,
                                 delivery::FirmwareFile& file)
{
    using delivery::TransferEnd;
    QWidget* updateNow = GetDlgItem(IDC_UPDATE_NOW);
    switch (outcome.end) {
    case TransferEnd::Completed:
        file.Close();
        updateNow->setEnabled(true);
        AddStatusLine(Text(delivery::texts::kSentSuccessfully));
        AddStatusLine(Text(delivery::texts::kWaitForHmi));
        break;
    case TransferEnd::Unconfirmed:
        // What is known, in a line of its own: never the lines of a confirmed image.
        file.Close();
        updateNow->setEnabled(true);
        AddStatusLine(Text(delivery::texts::kHandedUnconfirmed).arg(outcome.sent));
        break;
    case TransferEnd::ConnectionDown:
    case TransferEnd::TransferError:
        MessageBox(delivery::TransferFailureText(outcome.end));
        updateNow->setEnabled(true);
        if (outcome.end == TransferEnd::TransferError)
            ReportPanelKeptOut(m_servers.Newest());
        break;
    case TransferEnd::FileFailed:
        // "UPDATE NOW" stays disabled until a file is chosen again.
        file.Close();
        ShowFileError(path, outcome.fault, outcome.error);
        break;
    }
    file.Close();
}

void CTarnelDlg::EndTransfer()
{
    delete m_progress;
    m_progress = nullptr;
    m_progressScale.reset();
    m_transferRunning = false;
    LetInOtherActions();
    if (m_closeRequest.has_value())
        QDialog::done(*std::exchange(m_closeRequest, std::nullopt));
}

void CTarnelDlg::ReportPanelKeptOut(const delivery::serverSocket* server)
{
    // Only when no panel ever joined: then the firewall may be why.
    if (server != nullptr && server->AcceptCount() > 0)
        return;
    for (const std::string& line : net::PanelKeptOutByFirewall(delivery::kUpdatePort))
        AddStatusLine(QString::fromStdString(line));
}

void CTarnelDlg::EnableControl(int id, bool enabled)
{
    if (m_transferRunning && m_enabledAfterTransfer.contains(id)) {
        m_enabledAfterTransfer[id] = enabled;
        return;
    }
    GetDlgItem(id)->setEnabled(enabled);
}

void CTarnelDlg::KeepOutOtherActions()
{
    // The focus leaves the buttons for the window itself, where Enter and
    // typing start nothing; left to Qt it would move on into an address field.
    m_focusBeforeTransfer = focusWidget();
    if (qobject_cast<QPushButton*>(focusWidget()) != nullptr)
        setFocus(Qt::OtherFocusReason);
    m_enabledAfterTransfer.clear();
    for (const int id : kActionButtons) {
        m_enabledAfterTransfer.insert(id, GetDlgItem(id)->isEnabled());
        GetDlgItem(id)->setEnabled(false);
    }
}

void CTarnelDlg::LetInOtherActions()
{
    for (const int id : kActionButtons)
        GetDlgItem(id)->setEnabled(m_enabledAfterTransfer.value(id));
    m_enabledAfterTransfer.clear();
    QWidget* focus = focusWidget();
    if (m_focusBeforeTransfer != nullptr && m_focusBeforeTransfer->isEnabled() && (focus == nullptr || focus == this))
        m_focusBeforeTransfer->setFocus(Qt::OtherFocusReason);
    m_focusBeforeTransfer = nullptr;
}

void CTarnelDlg::ShowFileError(const QString& path, delivery::FileFault fault, int error)
{
    MessageBox(delivery::FileFaultText(path, fault, error), {}, BoxIcon::Critical);
}

void CTarnelDlg::PassEvents()
{
    // A close request never cuts the firmware short: done() keeps it for the end.
    ProcessPendingEventsOnce();
}

void CTarnelDlg::ShowProgress(std::uint32_t sent)
{
    // The bar is told only when its drawing or its percentage would change.
    m_progress->Follow(m_progressScale->Position(sent));
}

QString CTarnelDlg::TransferPcs()
{
    return UpdatePcs(m_pcsAddressCtrl);
}

void CTarnelDlg::done(int result)
{
    if (m_pWorker)
        m_pWorker->Stop();
    CloseOtherWindows();
    if (m_transferRunning) {
        // The first request decides; the ones after it change nothing.
        if (!m_closeRequest.has_value()) {
            m_closeRequest = result;
            AddStatusLine(Text(app::texts::kClosesAfterTransfer));
        }
        return;
    }
    QDialog::done(result);
}

void CTarnelDlg::CloseOtherWindows()
{
    // A box, the About box, the file dialog or a menu still open would hold
    // the window's loop, and the program, open behind a hidden window. Each
    // is modal over this one: close them from the top down.
    while (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
    QList<QPointer<QWidget>> closing;
    for (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != this;
         modal = QApplication::activeModalWidget()) {
        if (closing.contains(modal))
            break; // it would not close: leave it rather than spin
        closing.append(modal);
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
}

void CTarnelDlg::OnOK()
{
    UpdateData(true);
    accept();
}

void CTarnelDlg::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // While the firmware goes out, neither key does anything: a key pressed out
    // of habit must neither cut the image short nor start another action.
    if (m_transferRunning && (event->key() == Qt::Key_Escape || enter)) {
        event->accept();
        return;
    }
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // Enter presses a focused button; anywhere else it closes the window, as OK.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled())
                button->click();
            return;
        }
        OnOK();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CTarnelDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // An open menu or About box would hold every panel of a running transfer.
    if (m_transferRunning) {
        event->accept();
        return;
    }
    // Where the platform gives no system menu of our own to extend, the About
    // item lives in the window's context menu.
    if (HasSystemMenu()) {
        QDialog::contextMenuEvent(event);
        return;
    }
    QMenu menu(this);
    QAction* about = menu.addAction(Text(app::texts::kAboutMenuItem));
    if (menu.exec(event->globalPos()) == about)
        OnSysCommand(IDM_ABOUTBOX);
}

void CTarnelDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!m_systemMenuReady) {
        m_systemMenuReady = true;
        AddAboutToSystemMenu(this, Text(app::texts::kAboutMenuItem), IDM_ABOUTBOX);
    }
}

bool CTarnelDlg::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
    if (const std::optional<unsigned> command = SystemMenuCommand(eventType, message);
        command && OnSysCommand(*command)) {
        *result = 0;
        return true;
    }
    return QDialog::nativeEvent(eventType, message, result);
}

} // namespace tarnel
