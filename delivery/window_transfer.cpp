#include "window_transfer.h"

#include "image.h"
#include "panel_report.h"
#include "update_server.h"

#include "session/events.h"
#include "session/session_log.h"

#include <optional>
#include <vector>

namespace tarnel::delivery {

namespace {

// How a panel still connected without the image ended: cut short by the file, or by the pass ending on another.
PanelEnd UnfinishedEnd(const TransferOutcome& outcome)
{
    if (outcome.end != TransferEnd::FileFailed)
        return PanelEnd::Stopped;
    return outcome.fault == FileFault::Changed ? PanelEnd::FileChanged : PanelEnd::FileFailed;
}

void LogTransferEnd(session::SessionLog& log, const QString& pcs, const session::Firmware& firmware,
                    const TransferOutcome& outcome, std::vector<PanelReport> panels)
{
    std::vector<session::PanelResult> records;
    records.reserve(panels.size());
    for (PanelReport& panel : panels) {
        // The digest is of the file as it went out: it is a panel's only when that panel acknowledged all of it.
        if (panel.end == PanelEnd::Acknowledged)
            panel.sha256 = firmware.sha256.toLatin1();
        // Where nothing could be counted, what is known is what it was handed.
        records.push_back(PanelRecord(panel, pcs, UnseenCount::Handed));
    }
    session::LogTransferEnded(log, pcs, firmware, QLatin1String(TransferEndName(outcome, panels)), records);
}

} // namespace

TransferOutcome RunWindowTransfer(FirmwareFile& file, UpdateServers& servers, TransferView& view,
                                  session::SessionLog& log, const session::Firmware& image)
{
    // The log names the image by the digest of what goes out: read from the file being sent (the same
    // open file, its change check included) beside the transfer, not from whatever the path named
    // when it was chosen.
    const std::uint32_t length = file.Length();
    BackgroundDigest digest(file, length, BackgroundDigest::Reads::SecondHandle);
    digest.Start();

    TransferOutcome outcome;
    {
        // Panels lost on the way are reported to the servers' owner as they go.
        serverSocket* server = servers.Newest();
        std::optional<TransferScope> scope;
        if (server != nullptr)
            scope.emplace(*server);
        outcome = SendFirmware(file, server, view);
    }
    session::Firmware firmware = image;
    firmware.size = length;
    if (outcome.sent == length && outcome.end != TransferEnd::FileFailed) {
        // Usually long done: the panels take the image more slowly than it is read. The window's
        // events pass meanwhile.
        std::optional<FileDigest> taken;
        while (!(taken = digest.WaitFor(kEventPassInterval)))
            view.PassEvents();
        firmware.sha256 = QString::fromLatin1(taken->sha256);
    }
    digest.Stop();
    LogTransferEnd(log, view.TransferPcs(), firmware, outcome, servers.NewestTransferPanels(UnfinishedEnd(outcome)));
    return outcome;
}

} // namespace tarnel::delivery
