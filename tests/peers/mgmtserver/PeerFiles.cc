#include "mgmtserver/PeerFiles.h"

#include <json/json.h>

#include <fstream>

#include "platform/machine.h"
#include "platform/text.h"

namespace kztest {

void WriteServersFile(const std::filesystem::path& folder,
                      const std::vector<ServerFileEntry>& entries) {
    Json::Value root(Json::objectValue);
    for (const ServerFileEntry& entry : entries) {
        root[entry.name]["url"] = entry.url;
        root[entry.name]["ca_file"] = entry.caFile;
    }
    std::ofstream(folder / "KzHttpsServers.json") << Json::StyledWriter().write(root);
}

std::vector<std::string> PeerJournalLines(const std::string& file) {
    const std::filesystem::path path =
        std::filesystem::path(platform::WideToUtf8(platform::TempDir())) / "peers" / file;
    std::vector<std::string> lines;
    std::ifstream text(path, std::ios::binary);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace kztest
