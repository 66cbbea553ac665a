// kzhost: loads a plug-in module by its full path as the client's plug-in host does, and drives
// it through one start and one stop (kzhost --help).
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "host/PluginHost.h"
#include "platform/error.h"
#include "platform/text.h"

namespace {

constexpr const char* kProgram = "kzhost";
// Not a plug-in's interface: KzGetInterface refuses it.
constexpr platform::GUID kForeignInterface = {
    0x6b7a686f, 0x7374, 0x4e6f, {0x9a, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

const kzcli::Program kCommandLine{
    kProgram,
    "[options] MODULE",
    "Loads the plug-in module MODULE (its full path, e.g. <install folder>/plugins/KzSPA.dll) as\n"
    "the client's plug-in host does, asks its KzGetInterface for the plug-in, starts it, stops it\n"
    "and unloads it. Each call and its result is printed. The exit code is 0 when every call\n"
    "answered as a plug-in must (Start as --expect-start says), 1 when one did not or the module\n"
    "could not be loaded.",
    {{"expect-start", '\0', "CODE",
      "the result that Start must give, decimal or 0x-hexadecimal (default 0);\n"
      "a plug-in whose SPA SDK is not installed gives 1"}},
    1,
    1};

std::string Hex(platform::HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, static_cast<std::uint32_t>(result));
    return text;
}

class Checks {
  public:
    // Prints the call's result; a result other than the expected one is a failure.
    void Result(const std::string& call, platform::HRESULT result, platform::HRESULT expected) {
        if (result == expected) {
            std::printf("%s: %s: %s\n", kProgram, call.c_str(), Hex(result).c_str());
        } else {
            Fail(call, Hex(result) + ", expected " + Hex(expected));
        }
    }
    void Expect(bool holds, const std::string& what, const std::string& otherwise) {
        if (holds) {
            std::printf("%s: %s\n", kProgram, what.c_str());
        } else {
            Fail(what, otherwise);
        }
    }
    int ExitCode() const { return failed_ ? kzcli::kExitFailed : kzcli::kExitOk; }

  private:
    void Fail(const std::string& what, const std::string& why) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), why.c_str());
        failed_ = true;
    }
    bool failed_ = false;
};

std::optional<platform::HRESULT> ReadResult(const std::string& text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::uint32_t value = 0;
    const std::string_view digits = hex ? std::string_view(text).substr(2) : std::string_view(text);
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return static_cast<platform::HRESULT>(value);
}

int Run(int argc, const char* const* argv) {
    const kzcli::ParseResult parsed = kzcli::ParseAndCheckRoot(kCommandLine, argc, argv);
    if (parsed.exitCode)
        return *parsed.exitCode;
    platform::HRESULT expectedStart = S_OK;
    if (const std::optional<std::string> given = parsed.line.Value("expect-start")) {
        const std::optional<platform::HRESULT> read = ReadResult(*given);
        if (!read) {
            return kzcli::UsageError(kProgram, "--expect-start " + *given,
                                     "expected a decimal or 0x-hexadecimal 32-bit number");
        }
        expectedStart = *read;
    }
    const std::string& module = parsed.line.Operands().front();

    kzhost::PluginHost host;
    const platform::HRESULT loaded = host.LoadPlugin(platform::Utf8ToWide(module));
    if (host.Export() == nullptr) {
        return kzcli::StartupFailure(kProgram, module,
                                     "cannot load it or find its KzGetInterface: " +
                                         platform::WideToUtf8(platform::DescribeLastError()));
    }
    Checks checks;
    checks.Result("KzGetInterface(IID_IKzPlugin)", loaded, S_OK);
    checks.Expect(host.Plugin() != nullptr, "KzGetInterface(IID_IKzPlugin) gave a plug-in",
                  "no object for S_OK");
    void* foreign = &host;
    checks.Result("KzGetInterface(another interface)", host.Export()(&kForeignInterface, &foreign),
                  E_NOINTERFACE);
    checks.Expect(foreign == &host, "KzGetInterface(another interface) left the object alone",
                  "it wrote the object of a refused call");
    if (host.Plugin() == nullptr)
        return checks.ExitCode();

    checks.Result("Start", host.StartPlugin(), expectedStart);
    checks.Result("Stop", host.StopPlugin(), S_OK);
    checks.Expect(host.Subscriptions().empty(), "Stop ended the policy subscriptions",
                  "a subscription is still in force");
    checks.Expect(host.Reports()->LiveReferences() == 0, "Stop released the report components",
                  std::to_string(host.Reports()->LiveReferences()) + " references still held");
    host.UnloadPlugin();
    std::printf("%s: unloaded %s\n", kProgram, module.c_str());
    return checks.ExitCode();
}

}  // namespace

#if defined(_WIN32)
// The arguments arrive in UTF-16 and are read as UTF-8, as on every other system.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    std::vector<const char*> pointers;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(platform::WideToUtf8(argv[i]));
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    return Run(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
    return Run(argc, argv);
}
#endif
