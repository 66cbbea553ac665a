/*
 * Controls who reaches the protected port by building nft commands as text and running the program
 * once for each. SetUp must succeed before Open, because Open adds elements to the set that SetUp
 * creates; the kernel removes them again when their timeout ends. Run is the common path: it
 * splits the command, waits for the child to end and turns a failure into one line of text.
 */
#include "NftAccess.h"

#include <vector>

#include "platform/child_process.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace kzgateway {
namespace {

constexpr const char* kTable = "inet kz_gateway";

// Splits at spaces, and repeated spaces give no empty words. There is no quoting, so an argument
// that contains a space cannot be passed this way.
std::vector<std::wstring> Words(const std::string& command) {
    std::vector<std::wstring> words;
    std::size_t start = 0;
    while (start < command.size()) {
        std::size_t end = command.find(' ', start);
        if (end == std::string::npos)
            end = command.size();
        if (end > start)
            words.push_back(platform::Utf8ToWide(command.substr(start, end - start)));
        start = end + 1;
    }
    return words;
}

// Four numbers from 0 to 255 without leading zeros, joined by dots: the form the socket layer
// writes. Anything else could change the meaning of nft's command.
bool IsDottedIpv4(const std::string& address) {
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part runs to the end of the text, so a fifth number fails the digit test at its
        // dot. At most three digits per part also keeps value at 999 or below.
        std::size_t end = part < 3 ? address.find('.', start) : address.size();
        if (end == std::string::npos || end == start || end - start > 3)
            return false;
        int value = 0;
        for (std::size_t i = start; i < end; ++i) {
            if (address[i] < '0' || address[i] > '9')
                return false;
            value = value * 10 + (address[i] - '0');
        }
        // "0" passes; "256" and "007" do not.
        if (value > 255 || (address[start] == '0' && end - start > 1))
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool NftAccess::Run(const std::string& command, std::string* error) {
    if (!platform::DirectoryExists(scratch_) && !platform::MakeDirectories(scratch_)) {
        *error = "cannot make " + platform::WideToUtf8(scratch_);
        return false;
    }
    // The names are fixed, so two runs sharing a scratch folder must not overlap.
    const std::wstring out = platform::JoinPath(scratch_, L"kz_gateway-nft.out");
    const std::wstring err = platform::JoinPath(scratch_, L"kz_gateway-nft.err");
    std::unique_ptr<platform::ChildProcess> child =
        platform::ChildProcess::Start(platform::Utf8ToWide(program_), Words(command), out, err);
    if (!child) {
        *error =
            "cannot run " + program_ + ": " + platform::WideToUtf8(platform::DescribeLastError());
        return false;
    }
    const int code = child->Wait();
    if (code == 0)
        return true;
    // The error file only adds detail: if it cannot be read, the message still carries the command
    // and the exit code. Trailing line ends go and the text is cut at 200 bytes to keep the
    // message short.
    std::string text = platform::ReadWholeFile(err).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    *error = "nft " + command + ": exit " + std::to_string(code) +
             (text.empty() ? "" : ": " + text.substr(0, 200));
    return false;
}

bool NftAccess::SetUp(std::uint16_t protectedPort, std::string* error) {
    std::string ignored;
    // A table left from an earlier run would keep its old rules and addresses. On a first run
    // there is none and nft fails, so the result is ignored.
    Run(std::string("delete table ") + kTable, &ignored);
    const std::string port = std::to_string(protectedPort);
    // The order matters: the set must exist before a rule names @allowed, and accept must precede
    // drop because rules are tried in turn. The && stops at the first failure, whose text stays in
    // *error. The rules look at each packet's source and not at connection state, so established
    // connections stall too once their address times out.
    return Run(std::string("add table ") + kTable, error) &&
           Run(std::string("add set ") + kTable + " allowed { type ipv4_addr ; flags timeout ; }",
               error) &&
           Run(std::string("add chain ") + kTable +
                   " input { type filter hook input priority 0 ; policy accept ; }",
               error) &&
           Run(std::string("add rule ") + kTable + " input tcp dport " + port +
                   " ip saddr @allowed accept",
               error) &&
           Run(std::string("add rule ") + kTable + " input tcp dport " + port + " drop", error);
}

// The address becomes part of the command text, hence the check first. With 30 seconds the element
// ends in "timeout 30s".
bool NftAccess::Open(const std::string& address, std::uint32_t seconds, std::string* error) {
    if (!IsDottedIpv4(address)) {
        *error = "not an IPv4 address";
        return false;
    }
    return Run(std::string("add element ") + kTable + " allowed { " + address + " timeout " +
                   std::to_string(seconds) + "s }",
               error);
}

void NftAccess::TearDown() {
    std::string ignored;
    Run(std::string("delete table ") + kTable, &ignored);
}

}  // namespace kzgateway
