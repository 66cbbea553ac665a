#include "ExchangeService.h"

#include <json/json.h>

#include <iostream>
#include <mutex>

#include "ExchangeRequest.h"
#include "PeerJournal.h"
#include "ServerSettings.h"
#include "platform/clock.h"

namespace kzmgmt {
namespace {

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    // Member names are chosen by the client, so each passes through JournalSafe before the commas
    // are added.
    for (const std::string& name : names)
        text += (text.empty() ? "" : ",") + kzpeer::JournalSafe(name, 40);
    return text;
}

// The same reason goes to the journal, the log and the client, so callers must keep secrets out of
// it and clean any request text they put in it.
std::string Refusal(int ret, const std::string& reason, const std::string& remoteAddress) {
    kzpeer::AppendJournalLine(kJournalFile,
                              "exchangekey ret=" + std::to_string(ret) + " reason=" + reason);
    LogLine("exchange from " + remoteAddress + " refused (ret " + std::to_string(ret) +
            "): " + reason);
    Json::Value answer;
    answer["ret"] = ret;
    answer["msg"] = reason;
    return CompactJson(answer);
}

}  // namespace

std::string ExchangeService::Answer(std::string_view body, const RequestSource& source) const {
    kzpeer::AppendJournalLine(kJournalFile,
                              "request from=" + source.remoteAddress +
                                  " bytes=" + std::to_string(body.size()) +
                                  " content_type=" + kzpeer::JournalSafe(source.contentType, 100));
    // Runs even when a canned answer replaces its result, because the journal and log lines are
    // written in there.
    std::string answer = CheckedAnswer(body, source.remoteAddress);
    return config_.cannedAnswer ? *config_.cannedAnswer : answer;
}

std::string ExchangeService::CheckedAnswer(std::string_view body,
                                           const std::string& remoteAddress) const {
    UnpackedRequest unpacked = UnpackExchangeRequest(body);
    if (unpacked.ret != kRetOk)
        return Refusal(unpacked.ret, unpacked.reason, remoteAddress);
    const ExchangeRequest& request = unpacked.request;
    if (!config_.tickets.Accepts(request.uid, request.ticket))
        return Refusal(kRetTicketRefused,
                       "the ticket is not accepted for uid " + kzpeer::JournalSafe(request.uid, 64),
                       remoteAddress);
    bool replaced = false;
    const kzpeer::ClientRecord record{request.deviceId, request.uid, request.pubkey,
                                      request.pubkeyMd5, platform::UnixTimeNow()};
    if (!config_.clients || !config_.clients->Record(record, &replaced))
        return Refusal(kRetNotRecorded, "the client cannot be recorded", remoteAddress);
    kzpeer::AppendJournalLine(kJournalFile,
                              std::string("client ") + (replaced ? "replaced" : "recorded") +
                                  " device_id=" + kzpeer::JournalSafe(request.deviceId, 64) +
                                  " uid=" + kzpeer::JournalSafe(request.uid, 64) +
                                  " pubkey_md5=" + kzpeer::JournalSafe(request.pubkeyMd5, 64));
    kzpeer::AppendJournalLine(
        kJournalFile, "exchangekey ret=0 device_id=" + kzpeer::JournalSafe(request.deviceId, 64) +
                          " uid=" + kzpeer::JournalSafe(request.uid, 64) +
                          " pubkey_md5=" + kzpeer::JournalSafe(request.pubkeyMd5, 64) +
                          " members=" + Joined(request.memberOrder));
    Json::Value answer;
    answer["ret"] = 0;
    answer["data"]["server_key"] = config_.serverPublicKey;
    return CompactJson(answer);
}

// The body was never unpacked, so there is no ret to record, and the sender's address goes to the
// log only.
void ExchangeService::RecordOversizedRequest(const RequestSource& source) const {
    const std::string reason =
        "request body larger than " + std::to_string(kMaxRequestBytes) + " bytes";
    kzpeer::AppendJournalLine(kJournalFile, "exchangekey refused: " + reason);
    LogLine("exchange from " + source.remoteAddress + " refused: " + reason);
}

void LogLine(const std::string& line) {
    // One mutex for the whole process; without it the separate writes below could mix between
    // threads.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << "kz_mgmt_server: " << line << std::endl;
}

}  // namespace kzmgmt
