// Network and host-name namespaces of a test's own. A test that changes the adapters or the
// computer name re-runs its binary as a child (KZ_TEST_CHILD, RunChild); the child enters fresh
// namespaces first and, when it cannot, exits with kNoNamespacesExit so that the test skips.
#pragma once

#include <string>

namespace kztest {

inline constexpr int kNoNamespacesExit = 77;

// Moves the calling process into new network and UTS namespaces (root only). False with the
// reason when they cannot be made.
bool EnterNewNamespaces(std::string& reason);

// Inside such a namespace: adds an Ethernet adapter with the address given as
// "00:50:56:00:00:01" through the ip tool: a dummy adapter, or an empty bridge where the kernel
// has no dummy adapters. False with the reason.
bool AddEthernetAdapter(const std::string& name, const std::string& address, std::string& reason);

}  // namespace kztest
