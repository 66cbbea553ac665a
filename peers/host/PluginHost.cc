/*
 * Plays the host side of the plug-in interface: it loads a module, obtains its plug-in object,
 * passes calls to it and records what the plug-in calls in return. Reports travel from a
 * HostReport to the ReportJournal, which is shared by pointer and so stays valid for components
 * that outlive the host. LoadPlugin comes first; until it has produced an object, the driving
 * calls answer E_POINTER. The host's lock_ covers the failures, recorded calls and subscriptions,
 * but not the module, export and plug-in pointers, so loading, driving and releasing must not
 * overlap between threads.
 */
#include "host/PluginHost.h"

#include <algorithm>
#include <utility>

#include "platform/com_ref.h"

namespace kzhost {
namespace {

// CreateComponent's answer for a component the host does not make (REGDB_E_CLASSNOTREG).
constexpr platform::HRESULT kClassNotRegistered = static_cast<platform::HRESULT>(0x80040154u);

// The host's report component: every report goes to the host's journal, which also follows the
// component's reference count.
class HostReport final : public platform::RefCounted<HostReport, IKzReport> {
  public:
    // The first reference is taken through the class's own AddRef, so the journal counts it too.
    // It belongs to whoever receives the pointer from CreateComponent.
    explicit HostReport(std::shared_ptr<ReportJournal> journal) : journal_(std::move(journal)) {
        AddRef();
    }

    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID& iid, void** object) override {
        return platform::QueryInterfaceOf(static_cast<IKzReport*>(this), platform::IID_IUnknown,
                                          iid, object);
    }
    platform::RefCount KZ_STDCALL AddRef() override {
        journal_->ChangeReferences(1);
        return RefCounted::AddRef();
    }
    platform::RefCount KZ_STDCALL Release() override {
        // The journal comes first: the base's Release may destroy the object, and journal_ with
        // it.
        journal_->ChangeReferences(-1);
        return RefCounted::Release();
    }
    platform::HRESULT KZ_STDCALL Report(std::int32_t id, const char* text) override {
        journal_->Add(id, text);
        return S_OK;
    }

  private:
    // The destructor is private so that only the reference count can end the object's life; the
    // base needs this access to do so.
    friend class platform::RefCounted<HostReport, IKzReport>;
    ~HostReport() = default;

    std::shared_ptr<ReportJournal> journal_;
};

}  // namespace

void ReportJournal::Add(std::int32_t id, const char* text) {
    {
        // The inner scope frees the lock before the notification, so a woken waiter does not run
        // straight into it.
        std::lock_guard<std::mutex> guard(lock_);
        // A null text is stored as an empty one, since a std::string must not be built from null.
        lines_.push_back({id, text != nullptr ? text : ""});
    }
    changed_.notify_all();
}

std::vector<ReportLine> ReportJournal::Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

bool ReportJournal::WaitFor(const std::function<bool(const ReportLine&)>& predicate,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    // Lines that arrived before the call count as well, so a report cannot be missed by waiting
    // late. The predicate runs with the lock held and must not call the journal, which would
    // deadlock.
    return changed_.wait_for(guard, timeout,
                             [&] { return std::any_of(lines_.begin(), lines_.end(), predicate); });
}

std::int32_t ReportJournal::LiveReferences() const {
    std::lock_guard<std::mutex> guard(lock_);
    return references_;
}

void ReportJournal::ChangeReferences(std::int32_t delta) {
    std::lock_guard<std::mutex> guard(lock_);
    references_ += delta;
}

PluginHost::PluginHost(HostFailures failures) : failures_(failures) {}

PluginHost::~PluginHost() {
    ReleasePlugin();
}

platform::HRESULT KZ_STDCALL PluginHost::QueryInterface(const platform::GUID& iid, void** object) {
    return platform::QueryInterfaceOf(static_cast<IKzPluginHost*>(this), platform::IID_IUnknown,
                                      iid, object);
}

platform::HRESULT KZ_STDCALL PluginHost::CreateComponent(const platform::GUID* component,
                                                         void** object) {
    if (component == nullptr || object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!(*component == CLSID_KzReport)) {
        return kClassNotRegistered;
    }
    HostFailures failures;
    {
        // Works on a copy, so the lock is not held while the component is created.
        std::lock_guard<std::mutex> guard(lock_);
        failures = failures_;
    }
    if (failures.createComponent != S_OK) {
        return failures.createComponent;
    }
    if (!failures.nullReport) {
        *object = static_cast<IKzReport*>(new HostReport(reports_));
    }
    return S_OK;
}

platform::HRESULT KZ_STDCALL PluginHost::RegisterPolicy(std::int32_t policy, IKzPlugin* plugin) {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the configured failure is applied, so a refused call shows up in PolicyCalls
    // but not in Subscriptions. The plug-in pointer is kept without a reference and is good for
    // comparison only.
    policyCalls_.push_back({PolicyCall::kRegister, policy, plugin});
    if (failures_.registerPolicy != S_OK) {
        return failures_.registerPolicy;
    }
    subscriptions_.push_back(policy);
    return S_OK;
}

platform::HRESULT KZ_STDCALL PluginHost::UnregisterPolicy(std::int32_t policy, IKzPlugin* plugin) {
    std::lock_guard<std::mutex> guard(lock_);
    policyCalls_.push_back({PolicyCall::kUnregister, policy, plugin});
    // Removes one entry at most: a policy registered twice stays subscribed after one call. An
    // unknown policy also gets S_OK.
    auto found = std::find(subscriptions_.begin(), subscriptions_.end(), policy);
    if (found != subscriptions_.end()) {
        subscriptions_.erase(found);
    }
    return S_OK;
}

platform::HRESULT PluginHost::LoadPlugin(const std::wstring& path) {
    // Drops the previous plug-in and module first, so at most one is held.
    UnloadPlugin();
    module_ = platform::LoadModule(path);
    if (module_ == nullptr) {
        return E_FAIL;
    }
    export_ =
        reinterpret_cast<PFN_KzGetInterface>(platform::GetModuleExport(module_, "KzGetInterface"));
    if (export_ == nullptr) {
        return E_FAIL;
    }
    void* object = nullptr;
    platform::HRESULT hr = export_(&IID_IKzPlugin, &object);
    // The reference that the export hands out is kept here and given back by ReleasePlugin.
    plugin_ = static_cast<IKzPlugin*>(object);
    return hr;
}

platform::HRESULT PluginHost::StartPlugin() {
    // Called without lock_, because the plug-in may call RegisterPolicy from inside Start and the
    // mutex is not recursive.
    return plugin_ != nullptr ? plugin_->Start(this) : E_POINTER;
}

platform::HRESULT PluginHost::StopPlugin(bool withHost) {
    return plugin_ != nullptr ? plugin_->Stop(withHost ? this : nullptr) : E_POINTER;
}

platform::HRESULT PluginHost::DeliverPolicy(std::int32_t policy, const char* text,
                                            std::int32_t length) {
    return plugin_ != nullptr ? plugin_->OnCallback(policy, text, length) : E_POINTER;
}

void PluginHost::ReleasePlugin() {
    // The member is cleared before Release, so a second call does nothing and the reference is
    // given back once.
    if (IKzPlugin* plugin = std::exchange(plugin_, nullptr)) {
        plugin->Release();
    }
}

void PluginHost::UnloadPlugin() {
    // The object goes before its module, since the code of its Release lives there.
    ReleasePlugin();
    export_ = nullptr;
    platform::UnloadModule(std::exchange(module_, nullptr));
}

void PluginHost::SetFailures(const HostFailures& failures) {
    // Applies to host calls that take the lock after this one; a CreateComponent that already has
    // its copy finishes with the old settings.
    std::lock_guard<std::mutex> guard(lock_);
    failures_ = failures;
}

std::vector<PolicyCall> PluginHost::PolicyCalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return policyCalls_;
}

std::vector<std::int32_t> PluginHost::Subscriptions() const {
    std::lock_guard<std::mutex> guard(lock_);
    return subscriptions_;
}

}  // namespace kzhost
