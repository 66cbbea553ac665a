// The decision whether a listening endpoint is the genuine service, case by case.
#include <gtest/gtest.h>

#include "ServiceTrust.h"

namespace {

using kzipc::TrustVerdict;
using platform::FileKind;
using platform::FileOwnership;

// Ownership is passed to the judging functions as plain values, so the cases need no real files or
// accounts. Only kRoot, user id 0, has a meaning of its own.
constexpr std::uint32_t kSelf = 1000;
constexpr std::uint32_t kOther = 1001;
constexpr std::uint32_t kRoot = 0;

TEST(ServiceTrust, EndpointFiles) {
    // Most refusal cases pair one of these with a single bad half, so the verdict can only come
    // from that half.
    const FileOwnership good_folder{FileKind::kDirectory, kSelf, 0770};
    const FileOwnership good_socket{FileKind::kSocket, kSelf, 0660};
    struct Case {
        const char* name;
        // An empty optional means that nothing was found at that path.
        std::optional<FileOwnership> folder;
        std::optional<FileOwnership> socket;
        TrustVerdict verdict;
    };
    // The last octal digit of the mode decides what others may do. For the folder any such bit is
    // refused: 0774 and 0771 both give kFolderOpenToOthers. For the socket only writing counts:
    // 0662 is refused, 0664 is trusted. The link has mode 0777 and still yields
    // kFolderNotADirectory, so the kind has to be judged before the mode.
    const Case cases[] = {
        {"own folder and socket", good_folder, good_socket, TrustVerdict::kTrusted},
        {"stricter modes", FileOwnership{FileKind::kDirectory, kSelf, 0700},
         FileOwnership{FileKind::kSocket, kSelf, 0600}, TrustVerdict::kTrusted},
        {"root's folder and socket", FileOwnership{FileKind::kDirectory, kRoot, 0770},
         FileOwnership{FileKind::kSocket, kRoot, 0660}, TrustVerdict::kTrusted},
        {"no folder", std::nullopt, std::nullopt, TrustVerdict::kFolderMissing},
        {"folder is a link", FileOwnership{FileKind::kSymbolicLink, kSelf, 0777}, good_socket,
         TrustVerdict::kFolderNotADirectory},
        {"folder of another user", FileOwnership{FileKind::kDirectory, kOther, 0770}, good_socket,
         TrustVerdict::kFolderForeignOwner},
        {"folder readable by others", FileOwnership{FileKind::kDirectory, kSelf, 0774}, good_socket,
         TrustVerdict::kFolderOpenToOthers},
        {"folder enterable by others", FileOwnership{FileKind::kDirectory, kSelf, 0771},
         good_socket, TrustVerdict::kFolderOpenToOthers},
        {"no socket", good_folder, std::nullopt, TrustVerdict::kSocketMissing},
        {"regular file", good_folder, FileOwnership{FileKind::kRegular, kSelf, 0660},
         TrustVerdict::kSocketNotASocket},
        {"socket of another user", good_folder, FileOwnership{FileKind::kSocket, kOther, 0660},
         TrustVerdict::kSocketForeignOwner},
        {"socket writable by others", good_folder, FileOwnership{FileKind::kSocket, kSelf, 0662},
         TrustVerdict::kSocketWritableByOthers},
        {"socket readable by others", good_folder, FileOwnership{FileKind::kSocket, kSelf, 0664},
         TrustVerdict::kTrusted},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kzipc::JudgeEndpointFiles(c.folder, c.socket, kSelf), c.verdict) << c.name;
    }
}

TEST(ServiceTrust, Listener) {
    struct Case {
        const char* name;
        std::optional<platform::PeerCredentials> listener;
        std::uint32_t socket_owner;
        TrustVerdict verdict;
    };
    // The verdict compares the listener's user with the socket's owner, not with the user running
    // the check. Root is accepted on anyone's socket, but not the reverse: user 1000 listening on
    // a socket owned by 0 gives kPeerNotSocketOwner. Unknown credentials are refused, never taken
    // as a match.
    const Case cases[] = {
        {"owner listens", platform::PeerCredentials{42, kSelf, kSelf}, kSelf,
         TrustVerdict::kTrusted},
        {"root listens", platform::PeerCredentials{42, kRoot, kRoot}, kSelf,
         TrustVerdict::kTrusted},
        {"another user listens on our socket", platform::PeerCredentials{42, kOther, kOther}, kSelf,
         TrustVerdict::kPeerNotSocketOwner},
        {"we listen on root's socket", platform::PeerCredentials{42, kSelf, kSelf}, kRoot,
         TrustVerdict::kPeerNotSocketOwner},
        {"credentials unknown", std::nullopt, kSelf, TrustVerdict::kPeerUnknown},
    };
    // A failed expectation does not end the loop, so one run reports every wrong case by name.
    for (const Case& c : cases) {
        EXPECT_EQ(kzipc::JudgeListener(c.listener, c.socket_owner), c.verdict) << c.name;
    }
}

}  // namespace
