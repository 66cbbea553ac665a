// An HTTPS server of the test's own, on a free loopback port, for builds that have no
// management-server peer (a Linux program) to post to. It makes its own CA (ca.pem in its
// folder, the CA's key kept in memory only) and a certificate for its names signed by that CA,
// and answers every POST on a thread of its own: status 200 with its answer, or 413 for a body
// over 64 KiB. It takes the management server's options that the HTTPS library's cases use:
// --cert-names NAME[,NAME...] (default 127.0.0.1,localhost), --delay-ms MS before each answer,
// --answer-file FILE for the answer's body.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kztest {

class TlsTestServer {
  public:
    explicit TlsTestServer(const std::filesystem::path& folder,
                           const std::vector<std::string>& options = {});
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // 0 when it did not start; ErrorOutput() says why.
    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path caFile() const { return folder_ / "ca.pem"; }
    // Stops listening and waits for the answer in progress; the signal is the management
    // server's way of asking and is not used here. Returns 0.
    int Stop(int signal);
    std::string ErrorOutput() const { return error_; }

  private:
    struct Tls;
    void Serve();

    std::filesystem::path folder_;
    std::unique_ptr<Tls> tls_;
    std::string answer_ = "{\"ret\":0}";
    unsigned delayMs_ = 0;
    std::string error_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kztest
