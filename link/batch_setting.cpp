#include "batch_setting.h"

#include "modbus_frames.h"
#include "reply.h"
#include "texts.h"

#include <array>
#include <thread>

namespace tarnel::link {

namespace {

constexpr std::chrono::milliseconds kSlice{10};

// Sleeps in slices of at most 10 ms so that the callback keeps running: with a quick callback, 25
// ms becomes sleeps of about 10, 10 and 5 ms. A zero span returns without calling it.
void Pause(std::chrono::milliseconds span, const std::function<void()>& whileWaiting)
{
    const auto end = std::chrono::steady_clock::now() + span;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        if (whileWaiting)
            whileWaiting();
        // Measured again because the callback's own run time counts towards the pause and may have
        // used it up.
        const auto left = end - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero())
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
    }
}

// RunBatch calls this only for an unconfirmed write; Confirmed is listed just to cover the enum.
BatchResult FromRefusal(WriteOutcome outcome)
{
    switch (outcome) {
    case WriteOutcome::NotInRemoteMode:
        return BatchResult::NotInRemoteMode;
    case WriteOutcome::WrongRegister:
        return BatchResult::WrongRegister;
    case WriteOutcome::ExceedingRange:
        return BatchResult::ExceedingRange;
    case WriteOutcome::Confirmed:
    case WriteOutcome::Failed:
        break;
    }
    return BatchResult::Failed;
}

// The register line as the message repeats it: whole, unless it is overlong.
std::string ShownLine(const std::string& line)
{
    if (line.size() <= kLongestShownRegisterLine)
        return line;
    // line[cut] is the first byte dropped. If a three-byte character fills bytes 1022 to 1024, cut
    // steps back from 1024 to 1022 and the whole character goes.
    std::size_t cut = kLongestShownRegisterLine;
    // Not inside a UTF-8 character.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    return line.substr(0, cut) + texts::kCut;
}

} // namespace

BatchOutcome RunBatch(PairSequence& pairs, net::Socket& socket, const std::function<void()>& whileWaiting,
                      std::chrono::milliseconds replyLimit, std::chrono::milliseconds pause,
                      const ConfirmedWrite& confirmed)
{
    BatchOutcome outcome;
    // The next pair is read only once the reply to the current one has been judged.
    while (std::optional<ParameterPair> pair = pairs.Next()) {
        DiscardPending(socket);
        // A failed send shows itself in the receive that follows.
        socket.Send(BuildWriteRegisterRequest(pair->reg, pair->value));
        std::array<std::uint8_t, kWriteReplySize> reply{};
        const std::size_t got = ReceiveReply(socket, reply, replyLimit, whileWaiting);
        const WriteOutcome judged = CheckWriteRegisterReply(std::span(reply).first(got), pair->value);
        if (judged != WriteOutcome::Confirmed) {
            outcome.result = FromRefusal(judged);
            outcome.registerLine = std::move(pair->registerLine);
            outcome.replyBytes = got;
            return outcome;
        }
        ++outcome.confirmed;
        if (confirmed && !confirmed(*pair)) {
            outcome.result = BatchResult::Stopped;
            return outcome;
        }
        Pause(pause, whileWaiting);
    }
    if (pairs.Failed())
        outcome.result = outcome.confirmed == 0 ? BatchResult::NoDatabase : BatchResult::Failed;
    return outcome;
}

std::optional<BatchOutcome> RunParameterFile(ParameterFile& file, const std::string& path, net::Socket& socket,
                                             const std::function<void()>& whileWaiting, const ConfirmedWrite& confirmed)
{
    if (!file.Open(path))
        return std::nullopt;
    ParameterReader pairs(file.Lines());
    BatchOutcome outcome = RunBatch(pairs, socket, whileWaiting, kReplyTimeLimit, kBatchPause, confirmed);
    if (outcome.result == BatchResult::Complete)
        file.Close();
    return outcome;
}

const char* BatchResultName(BatchResult result)
{
    switch (result) {
    case BatchResult::NoDatabase:
        return "no database";
    case BatchResult::Complete:
        return "complete";
    case BatchResult::Failed:
        return "failed";
    case BatchResult::NotInRemoteMode:
        return "not in remote mode";
    case BatchResult::WrongRegister:
        return "wrong register";
    case BatchResult::ExceedingRange:
        return "exceeding range";
    case BatchResult::Stopped:
        return "stopped";
    }
    return "unknown";
}

std::string BatchMessage(const BatchOutcome& outcome)
{
    switch (outcome.result) {
    case BatchResult::Stopped:
        return texts::kParameterSettingStopped;
    case BatchResult::NoDatabase:
        return texts::kNoDatabaseAdded;
    case BatchResult::Complete:
        return texts::kParameterSettingComplete;
    case BatchResult::NotInRemoteMode:
        return WriteOutcomeMessage(WriteOutcome::NotInRemoteMode, outcome.registerLine);
    case BatchResult::WrongRegister:
        return WriteOutcomeMessage(WriteOutcome::WrongRegister, ShownLine(outcome.registerLine));
    case BatchResult::ExceedingRange:
        return WriteOutcomeMessage(WriteOutcome::ExceedingRange, ShownLine(outcome.registerLine));
    case BatchResult::Failed:
        break;
    }
    return WriteOutcomeMessage(WriteOutcome::Failed, outcome.registerLine);
}

BatchSummary SummarizeBatch(const std::optional<BatchOutcome>& outcome)
{
    if (!outcome.has_value())
        return {BatchResult::NoDatabase, 0, texts::kNoDatabaseAdded};
    return {outcome->result, outcome->confirmed, BatchMessage(*outcome)};
}

} // namespace tarnel::link
