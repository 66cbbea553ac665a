/*
 * Runs the gateway as a child process and watches it through two files that receive its standard
 * output and standard error. Construction builds the command line, starts the child and polls the
 * output for the listening line, which supplies the ports and modes that the accessors report.
 * Later waits read the same output file again from its start, so they also find lines written
 * earlier. Stopping asks the child to end, collects its exit code and lets go of it.
 */
#include "gateway/GatewayProcess.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "GatewayProbe.h"
#include "platform/text.h"

namespace kztest {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(30);

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string GatewayProgram() {
    return KZ_GATEWAY;
}

GatewayProcess::GatewayProcess(const std::filesystem::path& stateFolder,
                               const std::vector<std::string>& extraArguments)
    : outputFile_(stateFolder.string() + ".gateway.out"),
      errorFile_(stateFolder.string() + ".gateway.err") {
    std::vector<std::wstring> arguments;
    // Port 0 leaves the choice of a free port to the system; the real numbers are known only from
    // the listening line.
    for (const std::string& argument :
         std::vector<std::string>{"--state-dir", stateFolder.string(), "--udp-port", "0",
                                  "--tcp-port", "0", "--protected-port", "0"}) {
        arguments.push_back(platform::Utf8ToWide(argument));
    }
    const char* access = std::getenv("KZ_GATEWAY_ACCESS");
    if (access != nullptr && std::string(access) == "nftables") {
        arguments.push_back(L"--access");
        arguments.push_back(L"nftables");
    }
    for (const std::string& argument : extraArguments)
        arguments.push_back(platform::Utf8ToWide(argument));
    child_ = platform::ChildProcess::Start(platform::Utf8ToWide(GatewayProgram()), arguments,
                                           outputFile_.wstring(), errorFile_.wstring());
    // The ports keep their initial 0, which tests take as "did not start".
    if (!child_)
        return;
    const std::string line = WaitForOutput("listening ");
    udpPort_ = kzknock::ListeningPort(line, "udp");
    tcpPort_ = kzknock::ListeningPort(line, "tcp");
    protectedPort_ = kzknock::ListeningPort(line, "protected");
    icmpOn_ = line.find(" icmp=on") != std::string::npos;
    nftables_ = line.find(" access=nftables") != std::string::npos;
}

GatewayProcess::~GatewayProcess() {
    Stop();
}

int GatewayProcess::Stop() {
    // Covers a child that never started and one already stopped, so the destructor may follow an
    // explicit Stop().
    if (!child_)
        return -1;
    child_->RequestStop();
    const int code = child_->Wait();
    child_.reset();
    return code;
}

std::vector<std::string> GatewayProcess::Output() const {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(outputFile_));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

std::string GatewayProcess::ErrorOutput() const {
    return ReadFile(errorFile_);
}

// Only lines that match the prefix count towards skip: with skip 1 the second match is returned.
// The output is looked at once before the deadline is first checked.
std::string GatewayProcess::WaitForOutput(const std::string& prefix, std::size_t skip) const {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    do {
        std::size_t seen = 0;
        for (const std::string& line : Output()) {
            if (line.rfind(prefix, 0) == 0 && seen++ >= skip)
                return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

}  // namespace kztest
