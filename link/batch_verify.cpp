#include "batch_verify.h"

#include "modbus_frames.h"

#include <array>
#include <span>
#include <unordered_map>

namespace tarnel::link {

std::optional<std::uint16_t> ReadRegister(net::Socket& socket, std::int32_t reg, std::chrono::milliseconds limit,
                                          const std::function<bool()>& giveUp)
{
    DiscardPending(socket);
    socket.Send(BuildReadRegisterRequest(reg)); // a failed send shows in the receive that follows
    std::array<std::uint8_t, kReadRegisterReplySize> reply{};
    const std::size_t got = ReceiveReply(socket, reply, limit, {}, giveUp);
    return CheckReadRegisterReply(std::span(reply).first(got));
}

VerifyOutcome VerifyWrites(net::Socket& socket, const std::vector<WrittenRegister>& writes,
                           const std::function<bool()>& giveUp, const ReadBack& readBack)
{
    std::vector<WrittenRegister> last; // one entry per register, in the order of first writes
    std::unordered_map<std::uint16_t, std::size_t> index;
    for (const WrittenRegister& write : writes) {
        const auto [at, added] = index.try_emplace(write.reg, last.size());
        if (added)
            last.push_back(write);
        else
            last[at->second].value = write.value;
    }
    VerifyOutcome outcome;
    for (const WrittenRegister& write : last) {
        if (giveUp && giveUp()) {
            outcome.stopped = true;
            break;
        }
        const std::optional<std::uint16_t> read = ReadRegister(socket, write.reg, kReplyTimeLimit, giveUp);
        if (giveUp && giveUp()) {
            outcome.stopped = true;
            break;
        }
        ++outcome.checked;
        if (read != write.value)
            outcome.differences.push_back({write.reg, write.value, read});
        if (readBack)
            readBack(write, read);
    }
    return outcome;
}

} // namespace tarnel::link
