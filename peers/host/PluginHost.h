// The client's plug-in host as a peer: loads a plug-in module by path, creates its report
// component, keeps the policy subscriptions, and drives the plug-in (start, stop, deliver a
// policy). Everything the plug-in does to the host is recorded for tests and tools; failures
// of the host's calls can be configured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/PluginInterfaces.h"
#include "platform/com_ref.h"
#include "platform/module.h"

namespace kzhost {

// What the host does wrong on purpose.
struct HostFailures {
    platform::HRESULT createComponent = S_OK;  // non-zero: CreateComponent refuses
    platform::HRESULT registerPolicy = S_OK;   // non-zero: RegisterPolicy refuses
    bool nullReport = false;  // CreateComponent succeeds but hands out no component
};

struct ReportLine {
    std::int32_t id;
    std::string text;
};

struct PolicyCall {
    enum Kind { kRegister, kUnregister } kind;
    std::int32_t policy;
    IKzPlugin* plugin;
};

// The reports received by every report component of one host; report components may outlive
// the host, so they share it.
class ReportJournal {
  public:
    void Add(std::int32_t id, const char* text);
    std::vector<ReportLine> Lines() const;
    // Waits until some line satisfies the predicate; false after the timeout.
    bool WaitFor(const std::function<bool(const ReportLine&)>& predicate,
                 std::chrono::milliseconds timeout) const;
    // Reference count of each report component handed out, summed over the live ones.
    std::int32_t LiveReferences() const;
    void ChangeReferences(std::int32_t delta);

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<ReportLine> lines_;
    std::int32_t references_ = 0;
};

// The host is owned by its creator; its reference count is only kept.
class PluginHost final
    : public platform::RefCounted<PluginHost, IKzPluginHost, platform::LastRelease::kKeeps> {
  public:
    explicit PluginHost(HostFailures failures = {});
    // Releases the plug-in object; the module stays loaded, as in the client.
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override;
    platform::HRESULT KZ_STDCALL CreateComponent(const platform::GUID* component,
                                                 void** object) override;
    platform::HRESULT KZ_STDCALL RegisterPolicy(std::int32_t policy, IKzPlugin* plugin) override;
    platform::HRESULT KZ_STDCALL UnregisterPolicy(std::int32_t policy, IKzPlugin* plugin) override;

    // Loads the module and asks its KzGetInterface for the plug-in object. Returns the export's
    // result, or E_FAIL when the module or its export cannot be had.
    platform::HRESULT LoadPlugin(const std::wstring& path);
    // The module's export, for asking it directly; null before LoadPlugin.
    PFN_KzGetInterface Export() const { return export_; }
    IKzPlugin* Plugin() const { return plugin_; }

    platform::HRESULT StartPlugin();
    // withHost false passes a null host, as a host that is going away does.
    platform::HRESULT StopPlugin(bool withHost = true);
    platform::HRESULT DeliverPolicy(std::int32_t policy, const char* text, std::int32_t length);
    // Releases the plug-in object.
    void ReleasePlugin();
    // Releases the plug-in object and unloads its module, as a host that shuts down does.
    void UnloadPlugin();

    void SetFailures(const HostFailures& failures);
    std::vector<PolicyCall> PolicyCalls() const;
    // Policies with a subscription in force.
    std::vector<std::int32_t> Subscriptions() const;
    const std::shared_ptr<ReportJournal>& Reports() const { return reports_; }

  private:
    mutable std::mutex lock_;
    HostFailures failures_;
    std::vector<PolicyCall> policyCalls_;
    std::vector<std::int32_t> subscriptions_;
    std::shared_ptr<ReportJournal> reports_ = std::make_shared<ReportJournal>();
    platform::ModuleHandle module_ = nullptr;
    PFN_KzGetInterface export_ = nullptr;
    IKzPlugin* plugin_ = nullptr;
};

}  // namespace kzhost
