// Whatever a PCS might answer: gathered over a real connection, then judged.
#include "link/modbus_frames.h"
#include "link/reply.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5 || size > 8192)
        return 0;
    // Four bytes give the value written; the rest is the reply.
    std::int32_t value;
    std::memcpy(&value, data, 4);
    if (data[4] & 1)
        value &= 0xFFFF; // often a value that an echo can confirm
    const std::span<const std::uint8_t> reply(data + 5, size - 5);

    // Judged as one receive delivered it.
    const auto identity = tarnel::link::CheckIdentityReply(reply);
    if (identity == tarnel::link::IdentityOutcome::Confirmed &&
        (reply.size() < 15 || reply[6] != 0x01 || reply[7] != 0x03 || reply[8] != 0x10 ||
         std::memcmp(reply.data() + 9, "TRQ517", 6) != 0))
        std::abort();
    const auto write = tarnel::link::CheckWriteRegisterReply(reply, value);
    if (write == tarnel::link::WriteOutcome::Confirmed &&
        (reply.size() < 12 || ((reply[10] << 8) | reply[11]) != value))
        std::abort();

    // Gathered from a connection: the peer sends the reply and closes.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    tarnel::net::Socket tool(fds[0]);
    tarnel::net::Socket pcs(fds[1]);
    if (pcs.Send(reply) != static_cast<long>(reply.size()))
        return 0;
    ::shutdown(pcs.Fd(), SHUT_WR);
    std::array<std::uint8_t, tarnel::link::kIdentityReplySize + 1> buffer{};
    buffer.back() = 0xA5; // a guard just past the part the gathering may fill
    const std::size_t want = (data[4] & 2) ? tarnel::link::kIdentityReplySize : tarnel::link::kWriteReplySize;
    const std::size_t got =
        tarnel::link::ReceiveReply(tool, std::span(buffer).first(want), std::chrono::milliseconds(200));
    if (got > want || got > reply.size() || std::memcmp(buffer.data(), reply.data(), got) != 0 || buffer.back() != 0xA5)
        std::abort();
    const auto gathered = std::span<const std::uint8_t>(buffer.data(), got);
    if (tarnel::link::CheckWriteRegisterReply(gathered, value) == tarnel::link::WriteOutcome::Confirmed &&
        (got < 12 || ((gathered[10] << 8) | gathered[11]) != value))
        std::abort();
    tarnel::link::CheckIdentityReply(gathered);
    // What the gathering left behind is dropped before the next write.
    tarnel::link::DiscardPending(tool);
    return 0;
}
