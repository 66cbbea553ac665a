// The HTTPS library's servers file: hostile bytes, a file the input describes or no file, and a
// logical name looked up in it. A server found has an https URL of a host or more, without a
// trailing '/', blanks or control characters, and an absolute CA file. For a described file the
// result, the URL and the CA file are those the file calls for: a missing file, a file that is
// no object, no entry of that name, an entry without a string "url" and a non-empty string
// "ca_file" or with a URL that is no such https URL (after its trailing '/'s are dropped) each
// have their result; a relative CA file is taken from the library's folder.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "HttpsSettings.h"
#include "JsonText.h"
#include "ServersFile.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace {

using kzfuzz::FuzzInput;
using namespace kzhttps;

constexpr int kValueDepth = 2;
constexpr int kMaxEntries = 3;
constexpr std::string_view kScheme = "https://";

const std::wstring& Folder() {
    static const std::wstring folder = [] {
        const std::wstring path = platform::JoinPath(platform::TempDir(), L"httpsmgr");
        KZ_FUZZ_CHECK(platform::MakeDirectories(path));
        return path;
    }();
    return folder;
}

std::string Pick(FuzzInput& input, const std::vector<std::string>& choices, std::size_t anyLength) {
    const std::uint8_t choice = input.Byte();
    if (choice >= 0xE0)
        return kzfuzz::AnyString(input, anyLength);
    return choices[choice % choices.size()];
}

Json::Value Url(FuzzInput& input) {
    std::string url = Pick(input, {"https://", "http://", "HTTPS://", "https:/", ""}, 8);
    url += Pick(input, {"127.0.0.1:8443", "localhost", "", "a b", "x\ty", "h\x7F", "h\x01"}, 8);
    url += Pick(input, {"", "/", "//", "/api", "/api/"}, 4);
    return Json::Value(url);
}

Json::Value CaFile(FuzzInput& input) {
    return Json::Value(
        Pick(input, {"certs/ca.pem", "/etc/kz/ca.pem", "", "//ca.pem", "ca.pem/"}, 8));
}

Json::Value Entry(FuzzInput& input) {
    if (input.Byte() % 8 == 0)
        return kzfuzz::AnyNonString(input, kValueDepth);
    Json::Value entry(Json::objectValue);
    kzfuzz::AddAnyMembers(input, entry, 1, kValueDepth);
    if (!kzfuzz::OmitOrMistype(input, entry, "url", kValueDepth))
        entry["url"] = Url(input);
    if (!kzfuzz::OmitOrMistype(input, entry, "ca_file", kValueDepth))
        entry["ca_file"] = CaFile(input);
    return entry;
}

const std::vector<std::string> kNames = {"internalsvr", "othersvr", ""};

Json::Value DescribedFile(FuzzInput& input) {
    if (input.Byte() % 16 == 0)
        return kzfuzz::AnyValue(input, kValueDepth);
    Json::Value file(Json::objectValue);
    for (int n = input.Byte() % (kMaxEntries + 1); n > 0; --n) {
        const std::string name = Pick(input, kNames, 6);
        file[name] = Entry(input);
    }
    return file;
}

bool HasControlOrSpace(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\x7F')
            return true;
    }
    return false;
}

// What the file calls for when the name is looked up in it.
ServerLookup Expected(const Json::Value& file, const std::string& name) {
    ServerLookup expected;
    expected.result = kServersFileInvalid;
    if (!file.isObject())
        return expected;
    const Json::Value* entry = file.find(name.data(), name.data() + name.size());
    if (entry == nullptr) {
        expected.result = kServerNotFound;
        return expected;
    }
    const Json::Value* url = kzfuzz::FindMember(*entry, "url");
    const Json::Value* caFile = kzfuzz::FindMember(*entry, "ca_file");
    if (url == nullptr || !url->isString() || caFile == nullptr || !caFile->isString() ||
        caFile->asString().empty()) {
        return expected;
    }
    std::string base = url->asString();
    base.erase(base.find_last_not_of('/') + 1);
    if (!base.starts_with(kScheme) || base.size() == kScheme.size() || HasControlOrSpace(base))
        return expected;
    const std::string ca = caFile->asString();
    expected.result = S_OK;
    expected.entry.baseUrl = base;
    expected.entry.caFile = ca.front() == '/' ? ca : platform::WideToUtf8(Folder()) + "/" + ca;
    return expected;
}

void CheckFound(const ServerEntry& entry) {
    const std::string& url = entry.baseUrl;
    KZ_FUZZ_CHECK(url.starts_with(kScheme) && url.size() > kScheme.size());
    KZ_FUZZ_CHECK(url.back() != '/' && !HasControlOrSpace(url));
    // Absolute is all the lookup promises: "/" itself is such a path, and the post's opening of
    // the file is what refuses a folder.
    KZ_FUZZ_CHECK(!entry.caFile.empty() && entry.caFile.front() == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kzfuzz::UseScratchMachineRoot();
    const std::wstring file = platform::JoinPath(Folder(), kServersFileName);
    FuzzInput input(data, size);
    const std::uint8_t mode = input.Byte() % 8;
    if (mode == 0) {
        platform::RemoveFile(file);
        KZ_FUZZ_CHECK(FindServer(Folder(), "internalsvr").result == kServersFileMissing);
        return 0;
    }
    if (mode == 1) {
        const std::string name = Pick(input, kNames, 12);
        KZ_FUZZ_CHECK(platform::WriteWholeFile(file, std::string(input.Bytes(size))));
        const ServerLookup found = FindServer(Folder(), name);
        KZ_FUZZ_CHECK(found.result == S_OK ? found.reason.empty() : !found.reason.empty());
        if (found.result == S_OK)
            CheckFound(found.entry);
        else
            KZ_FUZZ_CHECK(found.result == kServersFileInvalid || found.result == kServerNotFound);
        return 0;
    }
    const Json::Value servers = DescribedFile(input);
    const std::string name = Pick(input, kNames, 12);
    const std::string text = kzfuzz::WriteJsonText(input, servers);
    kzfuzz::NoteCase("looking up \"" + name + "\" in " + text);
    KZ_FUZZ_CHECK(platform::WriteWholeFile(file, text));
    const ServerLookup found = FindServer(Folder(), name);
    const ServerLookup expected = Expected(servers, name);
    KZ_FUZZ_CHECK(found.result == expected.result);
    if (found.result == S_OK) {
        CheckFound(found.entry);
        KZ_FUZZ_CHECK(found.entry.baseUrl == expected.entry.baseUrl);
        KZ_FUZZ_CHECK(found.entry.caFile == expected.entry.caFile);
    }
    return 0;
}
