/*
 * Decides from file ownership and peer credentials whether an endpoint belongs to the caller's own
 * account or the superuser. It makes no system calls itself: OpenPipe gathers the facts, calls
 * JudgeEndpointFiles before connecting and JudgeListener afterwards. Each judgement returns the
 * first check that fails, so the order of the checks decides which verdict is reported.
 */
#include "ServiceTrust.h"

namespace kzipc {
namespace {

bool IsTrustedUser(std::uint32_t userId, std::uint32_t own_user_id) {
    return userId == own_user_id || userId == platform::kSuperUserId;
}

}  // namespace

const wchar_t* TrustVerdictText(TrustVerdict verdict) {
    // Without a default case, compilers can warn about a verdict that has no text; the return
    // below covers values outside the enumeration.
    switch (verdict) {
        case TrustVerdict::kTrusted:
            return L"trusted";
        case TrustVerdict::kFolderMissing:
            return L"endpoint folder missing";
        case TrustVerdict::kFolderNotADirectory:
            return L"endpoint folder is not a directory";
        case TrustVerdict::kFolderForeignOwner:
            return L"endpoint folder owned by another user";
        case TrustVerdict::kFolderOpenToOthers:
            return L"endpoint folder open to other users";
        case TrustVerdict::kSocketMissing:
            return L"no service listens on the endpoint";
        case TrustVerdict::kSocketNotASocket:
            return L"endpoint file is not a socket";
        case TrustVerdict::kSocketForeignOwner:
            return L"endpoint socket owned by another user";
        case TrustVerdict::kSocketWritableByOthers:
            return L"endpoint socket writable by other users";
        case TrustVerdict::kPeerUnknown:
            return L"listener credentials unavailable";
        case TrustVerdict::kPeerNotSocketOwner:
            return L"listener is not the owner of the endpoint socket";
    }
    return L"unknown";
}

TrustVerdict JudgeEndpointFolder(const std::optional<platform::FileOwnership>& folder,
                                 std::uint32_t own_user_id) {
    // Must come first, since the later checks read through the optional.
    if (!folder)
        return TrustVerdict::kFolderMissing;
    if (folder->kind != platform::FileKind::kDirectory)
        return TrustVerdict::kFolderNotADirectory;
    if (!IsTrustedUser(folder->ownerUserId, own_user_id))
        return TrustVerdict::kFolderForeignOwner;
    // A single bit of kOthersAll is enough to refuse the folder.
    if ((folder->permissions & platform::kOthersAll) != 0)
        return TrustVerdict::kFolderOpenToOthers;
    return TrustVerdict::kTrusted;
}

TrustVerdict JudgeEndpointFiles(const std::optional<platform::FileOwnership>& folder,
                                const std::optional<platform::FileOwnership>& socket,
                                std::uint32_t own_user_id) {
    // The folder is judged first because whoever can write to it could replace the socket file,
    // whose own owner and permissions would then prove little.
    const TrustVerdict folder_verdict = JudgeEndpointFolder(folder, own_user_id);
    if (folder_verdict != TrustVerdict::kTrusted)
        return folder_verdict;
    if (!socket)
        return TrustVerdict::kSocketMissing;
    if (socket->kind != platform::FileKind::kSocket)
        return TrustVerdict::kSocketNotASocket;
    if (!IsTrustedUser(socket->ownerUserId, own_user_id))
        return TrustVerdict::kSocketForeignOwner;
    // Narrower than the folder's check: only the kOthersWrite bits count, so other permissions for
    // others do not refuse the socket.
    if ((socket->permissions & platform::kOthersWrite) != 0) {
        return TrustVerdict::kSocketWritableByOthers;
    }
    return TrustVerdict::kTrusted;
}

TrustVerdict JudgeListener(const std::optional<platform::PeerCredentials>& listener,
                           std::uint32_t socket_owner) {
    // Credentials that cannot be read count as a refusal.
    if (!listener)
        return TrustVerdict::kPeerUnknown;
    // Compared with the socket file's owner, not with the caller: if the superuser owns the file,
    // a listener under the caller's own ordinary account is refused, while a superuser listener
    // passes for any owner.
    if (listener->userId != socket_owner && listener->userId != platform::kSuperUserId) {
        return TrustVerdict::kPeerNotSocketOwner;
    }
    return TrustVerdict::kTrusted;
}

}  // namespace kzipc
