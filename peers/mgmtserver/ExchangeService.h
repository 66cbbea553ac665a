// The answer to a key-exchange request, with a journal line for every request and a log line on
// standard error for every refusal. Neither ever holds the ticket or a key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ClientRegistry.h"
#include "TicketList.h"

namespace kzmgmt {

struct ServiceConfig {
    // The server's X25519 public key in PEM, sent to every accepted device.
    std::string serverPublicKey;
    TicketList tickets;
    // Where each accepted device's pair is recorded, for the gateway.
    std::shared_ptr<kzpeer::ClientRegistry> clients;
    // When set, the bytes every request is answered with instead, after it was checked and
    // journalled as usual (for tests of the client's handling of answers).
    std::optional<std::string> cannedAnswer;
};

struct RequestSource {
    std::string remoteAddress;
    std::string contentType;
};

class ExchangeService {
  public:
    explicit ExchangeService(ServiceConfig config) : config_(std::move(config)) {}

    // The answer's body: {"ret":0,"data":{"server_key":...}} or {"ret":N,"msg":...}.
    std::string Answer(std::string_view body, const RequestSource& source) const;
    // A body over the size limit; the HTTP answer is 413.
    void RecordOversizedRequest(const RequestSource& source) const;

  private:
    std::string CheckedAnswer(std::string_view body, const std::string& remoteAddress) const;

    ServiceConfig config_;
};

// One line on standard error, whole even when several threads log.
void LogLine(const std::string& line);

}  // namespace kzmgmt
