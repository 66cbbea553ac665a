// kz_mgmt_server: the management server's key exchange over HTTPS on loopback.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "Certificates.h"
#include "CommandLine.h"
#include "ConnectionGuard.h"
#include "ExchangeKey.h"
#include "ExchangeService.h"
#include "PeerJournal.h"
#include "ServerOptions.h"
#include "ServerSettings.h"
#include "StateFiles.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/socket_handle.h"
#include "platform/stop_request.h"
#include "platform/text.h"

namespace {

using namespace kzmgmt;

// The system's reason of the last error, without the call and path that the line names already.
std::string LastErrorText() {
    return platform::WideToUtf8(platform::ErrorText(platform::GetLastError()));
}

// Everything the service needs from the state folder and the options; empty after a logged
// failure.
std::optional<ServiceConfig> LoadServiceConfig(const ServerOptions& options, TlsFiles& tlsFiles) {
    const std::wstring folder = platform::Utf8ToWide(options.stateFolder);
    std::string error;
    if (!platform::DirectoryExists(folder) && !platform::MakeDirectories(folder)) {
        LogLine("cannot make the state folder " + options.stateFolder + ": " + LastErrorText());
        return std::nullopt;
    }
    RemoveLeftoverDrafts(folder);
    std::optional<TlsFiles> files = PrepareTlsFiles(folder, options.certificateNames, error);
    if (!files) {
        LogLine(error);
        return std::nullopt;
    }
    tlsFiles = *files;
    ServiceConfig config;
    std::optional<std::string> publicKey = LoadOrCreateExchangeKey(folder, error);
    if (!publicKey) {
        LogLine(error);
        return std::nullopt;
    }
    config.serverPublicKey = std::move(*publicKey);
    config.clients =
        kzpeer::ClientRegistry::OpenForWriting(platform::JoinPath(folder, kClientsFile));
    if (!config.clients) {
        LogLine("clients.db: cannot open it as an SQLite database of this server's own");
        return std::nullopt;
    }
    if (!options.ticketsFile.empty()) {
        std::optional<TicketList> tickets =
            TicketList::Load(platform::Utf8ToWide(options.ticketsFile));
        if (!tickets) {
            LogLine("cannot read the tickets file " + options.ticketsFile + ": " + LastErrorText());
            return std::nullopt;
        }
        config.tickets = std::move(*tickets);
    }
    if (!options.answerFile.empty()) {
        config.cannedAnswer = platform::ReadWholeFile(platform::Utf8ToWide(options.answerFile));
        if (!config.cannedAnswer) {
            LogLine("cannot read the answer file " + options.answerFile + ": " + LastErrorText());
            return std::nullopt;
        }
    }
    return config;
}

void ServeExchange(const ExchangeService& service, const ServerOptions& options,
                   ConnectionGuard& guard, const httplib::Request& request,
                   httplib::Response& response, const httplib::ContentReader& readContent) {
    const RequestSource source{request.remote_addr, request.get_header_value("Content-Type")};
    std::string body;
    bool oversized = false;
    const bool read = readContent([&](const char* data, std::size_t length) {
        if (body.size() + length > kMaxRequestBytes) {
            oversized = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    guard.RequestReceived(request);
    if (oversized || request.get_header_value<std::uint64_t>("Content-Length") > kMaxRequestBytes) {
        service.RecordOversizedRequest(source);
        response.status = 413;
        return;
    }
    if (!read) {
        response.status = 400;
        return;
    }
    std::string answer = service.Answer(body, source);
    if (options.delayMs != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    response.set_content(answer, "application/json;charset=UTF-8");
}

}  // namespace

int main(int argc, char** argv) {
    std::mutex stopMutex;
    std::condition_variable stopSignalled;
    bool stopRequested = false;
    auto requestStop = [&] {
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            stopRequested = true;
        }
        stopSignalled.notify_all();
    };
    // Before any thread starts, so that only the watcher receives the stop requests.
    platform::StopRequestWatcher watcher(requestStop);
    const kzcli::ParseResult parsed = kzcli::Parse(kCommandLine, argc, argv);
    if (parsed.exitCode)
        return *parsed.exitCode;
    kzcli::Refusal refusal;
    const std::optional<ServerOptions> options = ReadServerOptions(parsed.line, refusal);
    if (!options)
        return kzcli::UsageError(kCommandLine.name, refusal.what, refusal.why);
    if (!kzcli::CheckMachineRoot(kCommandLine.name))
        return kzcli::kExitFailed;
    TlsFiles tlsFiles;
    std::optional<ServiceConfig> config = LoadServiceConfig(*options, tlsFiles);
    if (!config)
        return kzcli::kExitFailed;
    const ExchangeService service(std::move(*config));
    // Outlives the server, whose connections it watches.
    ConnectionGuard guard(ReadConnectionLimits());

    const std::string certificate = platform::WideToUtf8(tlsFiles.serverCertificate);
    const std::string key = platform::WideToUtf8(tlsFiles.serverKey);
    httplib::SSLServer server(certificate.c_str(), key.c_str());
    if (!server.is_valid()) {
        LogLine("cannot load the TLS certificate or key");
        return kzcli::kExitFailed;
    }
    server.set_payload_max_length(kMaxRequestBytes);
    server.set_socket_options([](socket_t socket) {
        platform::SetListenSocketOptions(static_cast<std::intptr_t>(socket));
    });
    guard.Attach(server);
    server.Post(kExchangePath, [&](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& readContent) {
        ServeExchange(service, *options, guard, request, response, readContent);
    });
    const int port =
        options->port == 0
            ? server.bind_to_any_port(kListenAddress)
            : (server.bind_to_port(kListenAddress, options->port) ? options->port : -1);
    if (port <= 0) {
        // The library keeps the bind's reason to itself: a bind of the same address asks again.
        const std::string reason = platform::CanBindTcp(kListenAddress, options->port)
                                       ? "the address could not be bound"
                                       : LastErrorText();
        return kzcli::StartupFailure(
            kCommandLine.name,
            "cannot listen on " + std::string(kListenAddress) + ":" + std::to_string(options->port),
            reason);
    }
    kzpeer::AppendJournalLine(kJournalFile, "start port=" + std::to_string(port));
    std::cout << "listening on https://" << kListenAddress << ":" << port << std::endl;

    std::atomic<bool> listening = true;
    std::thread listener([&] {
        server.listen_after_bind();
        listening = false;
        // A listener that ends on its own ends the program too.
        requestStop();
    });
    {
        std::unique_lock<std::mutex> lock(stopMutex);
        stopSignalled.wait(lock, [&] { return stopRequested; });
    }
    // stop() does nothing until the listener has started, so it is repeated until it ends.
    while (listening) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listener.join();
    kzpeer::AppendJournalLine(kJournalFile, "stop");
    LogLine("stopped");
    return 0;
}
