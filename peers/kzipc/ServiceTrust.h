// Whether a listening endpoint belongs to the genuine client service. Only the service may
// deliver login messages, so a pipe connects only when
//   - the endpoint folder is a real folder (not a link), owned by this process's user or root,
//     and grants nothing to others (mode 0770 or stricter);
//   - the socket file is a socket owned by this process's user or root and not writable by
//     others;
//   - after connecting, the listening process (its credentials as the kernel recorded them
//     when it started listening) runs as the owner of the socket file, or as root.
// Another user can therefore neither plant a socket in the folder nor listen as the service.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/local_socket.h"
#include "platform/posix/file_owner.h"

namespace kzipc {

enum class TrustVerdict {
    kTrusted,
    kFolderMissing,
    kFolderNotADirectory,
    kFolderForeignOwner,
    kFolderOpenToOthers,
    kSocketMissing,
    kSocketNotASocket,
    kSocketForeignOwner,
    kSocketWritableByOthers,
    kPeerUnknown,
    kPeerNotSocketOwner,
};

const wchar_t* TrustVerdictText(TrustVerdict verdict);

// The folder alone, as the service judges a folder that it finds there before listening in it.
TrustVerdict JudgeEndpointFolder(const std::optional<platform::FileOwnership>& folder,
                                 std::uint32_t own_user_id);

// Before connecting: the folder and the socket file as found on disk.
TrustVerdict JudgeEndpointFiles(const std::optional<platform::FileOwnership>& folder,
                                const std::optional<platform::FileOwnership>& socket,
                                std::uint32_t own_user_id);

// After connecting: the listener's credentials against the socket file's owner (already
// judged by JudgeEndpointFiles).
TrustVerdict JudgeListener(const std::optional<platform::PeerCredentials>& listener,
                           std::uint32_t socket_owner);

}  // namespace kzipc
