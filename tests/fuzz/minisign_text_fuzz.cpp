// Whatever lies beside an image as its .minisig, or is given as a trusted key: read, never trusted blindly.
#include "approval/image_approval.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 65536)
        return 0;
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const tarnel::approval::ParsedSignature signature = tarnel::approval::ParseSignature(text);
    if (signature.signature.has_value() == !signature.error.isEmpty())
        std::abort(); // a signature, or a reason: never both, never neither
    if (signature.signature) {
        const QByteArray& comment = signature.signature->trustedComment;
        if (comment.contains('\n') || comment.endsWith('\r'))
            std::abort(); // the comment is one line's bytes, without its end
        // An untrusted key refuses it, whatever its bytes claim.
        const tarnel::approval::Approval judged = tarnel::approval::Judge(*signature.signature, {}, {}, {});
        if (judged.approved || judged.failed != tarnel::approval::Check::UntrustedKey)
            std::abort();
    }
    const tarnel::approval::ParsedKey key = tarnel::approval::ParsePublicKey(text);
    if (key.key.has_value() == !key.error.isEmpty())
        std::abort();
    const tarnel::approval::Claims claims = tarnel::approval::ParseClaims(text);
    if (claims.version &&
        tarnel::approval::ParseVersion(tarnel::approval::VersionText(*claims.version)) != claims.version)
        std::abort();
    return 0;
}
