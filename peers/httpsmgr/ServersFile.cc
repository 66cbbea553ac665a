#include "ServersFile.h"

#include "HttpsSettings.h"
#include "StrictJson.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace kzhttps {
namespace {

// The object check comes first because JsonCpp's find does not accept strings, numbers or arrays;
// such a value simply has no members here.
const Json::Value* Member(const Json::Value& object, std::string_view name) {
    return object.isObject() ? object.find(name.data(), name.data() + name.size()) : nullptr;
}

ServerLookup Failure(platform::HRESULT result, std::string reason) {
    ServerLookup lookup;
    lookup.result = result;
    lookup.reason = std::move(reason);
    return lookup;
}

}  // namespace

bool HasControlOrSpace(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Compared as unsigned, so the bytes of non-ASCII UTF-8 text are not taken for control
        // characters.
        if (byte <= 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

ServerLookup FindServer(const std::wstring& folder, const std::string& name) {
    // Only a regular file is read: a pipe planted there would hold the post, and the login with
    // it, for good.
    std::optional<std::string> text = platform::ReadWholeFile(
        platform::JoinPath(folder, kServersFileName), platform::kFileRegularOnly);
    if (!text)
        return Failure(kServersFileMissing, "no servers file");
    Json::Value root;
    if (!kzpeer::ParseJsonObject(*text, root))
        return Failure(kServersFileInvalid, "the servers file is not a JSON object");
    const Json::Value* server = Member(root, name);
    if (server == nullptr)
        return Failure(kServerNotFound, "no such server");
    const Json::Value* url = Member(*server, "url");
    const Json::Value* caFile = Member(*server, "ca_file");
    if (url == nullptr || !url->isString() || caFile == nullptr || !caFile->isString() ||
        caFile->asString().empty()) {
        return Failure(kServersFileInvalid, "the server's entry lacks url or ca_file");
    }
    ServerLookup lookup;
    lookup.entry.baseUrl = url->asString();
    while (!lookup.entry.baseUrl.empty() && lookup.entry.baseUrl.back() == '/')
        lookup.entry.baseUrl.pop_back();
    constexpr std::string_view kScheme = "https://";
    if (lookup.entry.baseUrl.rfind(kScheme, 0) != 0 ||
        lookup.entry.baseUrl.size() <= kScheme.size() || HasControlOrSpace(lookup.entry.baseUrl)) {
        return Failure(kServersFileInvalid, "the server's url is not an https URL");
    }
    const std::wstring ca = platform::Utf8ToWide(caFile->asString());
    lookup.entry.caFile =
        platform::WideToUtf8(platform::IsAbsolutePath(ca) ? ca : platform::JoinPath(folder, ca));
    return lookup;
}

}  // namespace kzhttps
