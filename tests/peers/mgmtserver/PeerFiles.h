// The files that the peers' tests write and read beside the peers: the HTTPS library's servers
// file and the peers' journals.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kztest {

struct ServerFileEntry {
    std::string name;
    std::string url;
    std::string caFile;
};
// Writes the HTTPS library's servers file (KzHttpsServers.json) into folder.
void WriteServersFile(const std::filesystem::path& folder,
                      const std::vector<ServerFileEntry>& entries);

// The lines of a peer's journal <machine root>/temp/peers/<file> (empty when there is none).
std::vector<std::string> PeerJournalLines(const std::string& file);

}  // namespace kztest
