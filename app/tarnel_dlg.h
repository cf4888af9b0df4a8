#pragma once

#include "approval/image_approval.h"
#include "auth/access_code.h"
#include "auth/worker_host.h"
#include "delivery/firmware_transfer.h"
#include "delivery/update_server.h"
#include "file_chooser.h"
#include "message_boxes.h"
#include "session/events.h"
#include "session/session_log.h"

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace tarnel {

class CIPAddressCtrl;
class CProgressBar;

namespace auth {
class PasswordWorker;
}
namespace delivery {
class BackgroundDigest;
struct FileDigest;
} // namespace delivery
namespace net {
class HostServices;
}

// What the window runs against: the PC's socket layer and addresses, and the
// boxes it shows. Null means the real ones.
struct DialogEnvironment
{
    const net::HostServices* host = nullptr;
    MessageBoxes* boxes = nullptr;
    FileChooser* files = nullptr;
    // Null means the access code from the program's settings.
    const auth::AccessCode* accessCode = nullptr;
    // How long a panel may take no byte; nullopt means the program's settings.
    std::optional<std::chrono::milliseconds> panelStallLimit = std::nullopt;
    // The session log's file; empty means session.log in the user's state folder.
    QString sessionLogPath = {};
    // Null means the trusted keys of the program's settings (none: images are not checked).
    const approval::TrustedKeys* trustedKeys = nullptr;
};

// The operator window: every action is a control on it and every report
// reaches the operator through it.
class CTarnelDlg : public QDialog, public delivery::ServerOwner, private delivery::TransferView, public auth::WorkerHost
{
    Q_OBJECT
public:
    enum ControlId : int
    {
        IDC_FIRMWARE_PATH = 1000,
        IDC_UPDATE_NOW = 1001,
        IDC_CHOOSE_FIRMWARE = 1002,
        IDC_PCS_ADDRESS = 1004,
        IDC_PASSWORD = 1005,
        IDC_SEND_PASSWORD = 1006,
        IDC_START_SERVER = 1009,
        IDC_SERVER_ADDRESS = 1011,
        IDC_STATUS_LIST = 1013,
        IDC_BATCH_ADDRESS = 1015,
        IDC_CONNECT = 1016,
        IDC_BATCH_SETTING = 1017,
        IDC_PROGRESS = 100, // made for one transfer only
    };
    static constexpr unsigned IDM_ABOUTBOX = 0x0010;

    explicit CTarnelDlg(QWidget* parent = nullptr, const DialogEnvironment& environment = {});
    ~CTarnelDlg() override;

    QWidget* GetDlgItem(int id) const { return m_controls.value(id); }
    // 1, or -1 when start-up stopped before the password worker was made.
    int InitResult() const { return m_initResult; }
    // The process exit code once the window has closed.
    int ExitCode() const { return m_exitCode; }
    // The window's update servers: the newest and the earlier ones a restart left listening.
    delivery::UpdateServers& Servers() { return m_servers; }

    // The window message box: caption the application title unless given.
    void MessageBox(const QString& text, const QString& caption = {}, BoxIcon icon = BoxIcon::None);
    // The application message box: the exclamation icon.
    void AfxMessageBox(const QString& text);

    // Shows the PC's first local address in the Server PC IP field; 0 when
    // the socket layer is unusable.
    int DiscoverLocalAddress();
    // Moves the password between edit 1005 and m_password: from the edit when true.
    void UpdateData(bool saveAndValidate);
    // A system-menu command; true when it was the About item.
    bool OnSysCommand(unsigned id);

    enum class ServerStart
    {
        Start,
        Restart
    };
    void StartUpdateServer(ServerStart variant);

    // delivery::ServerOwner
    void ReportClientJoined(const sockaddr_in& peer) override;
    void ShowClientText(const QByteArray& line) override;
    void WhileSendWaits() override;
    void ReportClientLost(const sockaddr_in& peer, std::uint64_t handed, std::uint64_t acknowledged) override;

    void OnBnClickedChooseFirmware();
    void OnBnClickedUpdateNow();
    // auth::WorkerHost: what the password worker has done on this thread.
    QString ReadPassword() override;
    std::uint32_t ReadPcsAddress() override;
    void EnableChooseFirmware() override;
    void SetServerAddress(const net::Ipv4& address) override;
    // The worker's one status line: the masked login string.
    void AppendStatusLine(const QString& line) override;
    void ShowBox(const QString& text) override;
    void RestartUpdateServer() override;
    void EndProcess(int exitCode) override;

    void OnEnChangePassword();
    void OnBnClickedSendPassword();
    void OnBnClickedStartServer();
    void OnBnClickedConnect();
    void OnBnClickedBatchSetting();

    QString m_firmwarePath;
    QString m_password;
    CIPAddressCtrl* m_pcsAddressCtrl = nullptr;
    CIPAddressCtrl* m_serverAddressCtrl = nullptr;
    CIPAddressCtrl* m_batchAddressCtrl = nullptr;
    // Made at initialisation once the socket layer is usable; null otherwise.
    std::unique_ptr<auth::PasswordWorker> m_pWorker;

    // The window is closing: a running password pass gives up and every other
    // window of the tool closes; while a transfer runs, the window closes only
    // once the file has gone out to its last byte.
    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateControls();
    int OnInitDialog();
    void OnOK();
    void ReportRefusedAccessCode();
    QPushButton* Button(int id) const;
    void ShowFileError(const QString& path, delivery::FileFault fault, int error);
    // After a transfer no panel took: the status list says so when the firewall keeps panels out.
    void ReportPanelKeptOut(const delivery::serverSocket* server);

    // delivery::TransferView
    void PassEvents() override;
    void ShowProgress(std::uint32_t sent) override;
    QString TransferPcs() override;

    void CloseOtherWindows();

    // Every control whose press starts an action of its own. While the firmware
    // goes out they are disabled: nothing may take the window from the panels.
    static constexpr int kActionButtons[] = {IDC_CHOOSE_FIRMWARE, IDC_SEND_PASSWORD, IDC_START_SERVER, IDC_CONNECT,
                                             IDC_BATCH_SETTING};
    // Enables or disables a control; during a transfer an action button keeps
    // the change for the transfer's end.
    void EnableControl(int id, bool enabled);
    void KeepOutOtherActions();
    void LetInOtherActions();

    // A status line of the tool's own, shown and logged.
    void AddStatusLine(const QString& line);
    void ShowAndLogBox(const QString& text, const QString& caption, BoxIcon icon, const QString& pcs = {});
    // The chosen file's SHA-256 is computed on a thread of its own; its result
    // comes back here, and counts only while that file is still the chosen one.
    void HashChosenFirmware(const QString& path);
    void OnFirmwareHashed(const QString& path, quint64 request, const delivery::FileDigest& digest,
                          const std::optional<approval::Approval>& approved);
    // With trusted keys: the image's check on the open file about to be sent; false (and a box) when it
    // is not approved.
    bool ApproveForSending(const QString& path, const delivery::FirmwareFile& file);
    // The chosen file's record with its signature, when one was checked.
    static void AddApproval(session::Firmware& firmware, const std::optional<approval::Approval>& approved);
    // UPDATE NOW's own view of its transfer: the other actions kept out and the progress bar shown, then
    // the outcome's lines or box, then the window as it was, with a close asked for meanwhile made.
    void BeginTransfer(std::uint32_t length);
    void ShowTransferEnd(const QString& path, const delivery::TransferOutcome& outcome, delivery::FirmwareFile& file);
    void EndTransfer();

    const net::HostServices* m_host;
    auth::AccessCode m_accessCode;
    std::chrono::milliseconds m_panelStallLimit;
    approval::TrustedKeys m_trustedKeys;
    std::optional<approval::Approval> m_sendApproval; // of the transfer running, when keys are configured
    std::unique_ptr<MessageBoxes> m_ownBoxes;
    MessageBoxes* m_boxes;
    std::unique_ptr<FileChooser> m_ownFiles;
    FileChooser* m_files;
    QHash<int, QWidget*> m_controls;
    QLineEdit* m_passwordEdit = nullptr;
    int m_initResult = 0;
    int m_exitCode = 0;
    bool m_systemMenuReady = false;

    // The running transfer, if any.
    bool m_transferRunning = false;
    CProgressBar* m_progress = nullptr;
    std::optional<delivery::ProgressScale> m_progressScale;
    std::optional<int> m_closeRequest; // the result a close asked for during the transfer
    // The action buttons' enable states as they are to be once the transfer has ended.
    QHash<int, bool> m_enabledAfterTransfer;
    QPointer<QWidget> m_focusBeforeTransfer;

    session::SessionLog m_log;
    // The number of the newest choice whose digest is computed: older results are dropped.
    quint64 m_hashRequest = 0;
    delivery::UpdateServers m_servers{this};
    std::unique_ptr<delivery::BackgroundDigest> m_chosenDigest; // last: stopped and joined first on destruction
};

} // namespace tarnel
