#pragma once

#include "parameter_file.h"
#include "reply.h"

#include "net/socket.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tarnel::link {

// Where the parameter file is, against the process's current directory.
inline constexpr const char* kParameterFilePath = ".//default.ini";

// The pause after each confirmed write.
inline constexpr std::chrono::milliseconds kBatchPause{100};

// The longest register line a message repeats whole. A longer one (a file that is no parameter file)
// is cut there and marked, since a box of megabytes of text would hold the window for minutes.
inline constexpr std::size_t kLongestShownRegisterLine = 1024;

enum class BatchResult
{
    NoDatabase,      // the file could not be opened or read; nothing sent
    Complete,        // every pair confirmed (or there was none)
    Failed,          // no reply, the connection failed, or a refusal without a known reason
    NotInRemoteMode, // status 0xF0
    WrongRegister,   // status 0x02
    ExceedingRange,  // status 0x03
    Stopped,         // the caller stopped it between two writes
};

// The one name of a result in the session log: "complete", "no database", "not in remote mode", ...
const char* BatchResultName(BatchResult result);
// The name of a batch that never began: no connection to the PCS, or its identity not confirmed.
inline constexpr const char* kBatchRefusedName = "refused";

// Called after each confirmed write with its pair; false stops the batch there (Stopped).
using ConfirmedWrite = std::function<bool(const ParameterPair& pair)>;

struct BatchOutcome
{
    BatchResult result = BatchResult::Complete;
    std::string registerLine;   // the line of the write that stopped the batch, as read
    int confirmed = 0;          // writes the PCS confirmed
    std::size_t replyBytes = 0; // of the reply to the write that stopped the batch: 0 when none came
};

// Writes every pair that `pairs` gives (the window's file as it reads it, or
// the pairs the command line judged), one function-6 write at a time over
// `socket`, and stops at the first write the PCS does not confirm. Before each
// write it drops what already waits on the connection, so a reply that came too
// late for an earlier write is never taken for this one. After each confirmed
// write it pauses `pause`. `whileWaiting` runs often while it waits for a reply
// and during the pause. `confirmed` hears of each confirmed write before the pause.
// The connection stays open.
BatchOutcome RunBatch(PairSequence& pairs, net::Socket& socket, const std::function<void()>& whileWaiting = {},
                      std::chrono::milliseconds replyLimit = kReplyTimeLimit,
                      std::chrono::milliseconds pause = kBatchPause, const ConfirmedWrite& confirmed = {});

// Batch setting from the parameter file at `path`, opened into `file`: every
// pair it gives, as RunBatch writes them. nullopt when the file cannot be
// opened: nothing sent. A complete batch closes the file; after a failure it
// stays open with the caller until the operator has read the message.
std::optional<BatchOutcome> RunParameterFile(ParameterFile& file, const std::string& path, net::Socket& socket,
                                             const std::function<void()>& whileWaiting = {},
                                             const ConfirmedWrite& confirmed = {});

// The operator's text for an outcome.
std::string BatchMessage(const BatchOutcome& outcome);

// What a front end shows and logs at the end of a batch from the parameter file; nullopt: it could not be opened.
struct BatchSummary
{
    BatchResult result = BatchResult::NoDatabase;
    int confirmed = 0;
    std::string text; // the message, in the file's own encoding (it may repeat a register line)
};
BatchSummary SummarizeBatch(const std::optional<BatchOutcome>& outcome);

} // namespace tarnel::link
