// The plug-in as the host sees it: the built KzSPA.dll, loaded by path.
#include <gtest/gtest.h>

#include "PluginTestSupport.h"

namespace {

using kztest::HasLine;
using kztest::LinesOf;
using kztest::PluginTest;

constexpr platform::HRESULT kHostRefusal = static_cast<platform::HRESULT>(0x80040201u);
constexpr std::int32_t kSpaPolicy = 151;

TEST_F(PluginTest, ExportHandsOutNewObjectsForThePluginInterfaceOnly) {
    LoadPlugin();
    PFN_KzGetInterface getInterface = host_.Export();

    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(getInterface(&platform::IID_IUnknown, &untouched), platform::E_NOINTERFACE);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(getInterface(&IID_IKzPlugin, nullptr), platform::E_INVALIDARG);

    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(getInterface(&IID_IKzPlugin, &first), platform::S_OK);
    ASSERT_EQ(getInterface(&IID_IKzPlugin, &second), platform::S_OK);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first, host_.Plugin());
    static_cast<IKzPlugin*>(first)->Release();
    static_cast<IKzPlugin*>(second)->Release();
}

TEST_F(PluginTest, QueryInterfaceAcceptsIUnknownAndThePluginInterfaceWithAReference) {
    LoadPlugin();
    IKzPlugin* plugin = host_.Plugin();
    void* object = nullptr;
    ASSERT_EQ(plugin->QueryInterface(platform::IID_IUnknown, &object), platform::S_OK);
    EXPECT_EQ(object, plugin);
    ASSERT_EQ(plugin->QueryInterface(IID_IKzPlugin, &object), platform::S_OK);
    EXPECT_EQ(object, plugin);
    // The host's reference and the two just added.
    EXPECT_EQ(plugin->AddRef(), 4u);
    object = plugin;
    EXPECT_EQ(plugin->QueryInterface(CLSID_KzReport, &object), platform::E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(plugin->Release(), 3u);
    EXPECT_EQ(plugin->Release(), 2u);
    EXPECT_EQ(plugin->Release(), 1u);
}

TEST_F(PluginTest, RefusedReportComponentEndsStartWithTheHostsCode) {
    LoadPlugin();
    host_.SetFailures({.createComponent = kHostRefusal});
    EXPECT_EQ(host_.StartPlugin(), kHostRefusal);
    auto log = PluginLog();
    EXPECT_TRUE(HasLine(log, "TRACE", "CSPAPlugin::Start", "spa plugin start."));
    EXPECT_TRUE(HasLine(log, "ERROR", "CSPAPlugin::Start", "create report fail"));
    EXPECT_TRUE(host_.PolicyCalls().empty());
}

TEST_F(PluginTest, RefusedSubscriptionKeepsTheReportComponentUntilStop) {
    LoadPlugin();
    host_.SetFailures({.registerPolicy = kHostRefusal});
    EXPECT_EQ(host_.StartPlugin(), kHostRefusal);
    EXPECT_TRUE(HasLine(PluginLog(), "ERROR", "CSPAPlugin::Start", "spa register policy[151] fail."));
    EXPECT_TRUE(LinesOf(PluginLog(), "CKzSPAImp::SPAInit").empty());
    EXPECT_EQ(host_.Reports()->LiveReferences(), 1);
    // A host going away passes no host: the component is released, nothing is unsubscribed.
    EXPECT_EQ(host_.StopPlugin(/*withHost=*/false), 0);
    EXPECT_EQ(host_.Reports()->LiveReferences(), 0);
    EXPECT_EQ(host_.PolicyCalls().size(), 1u);
}

TEST_F(PluginTest, MissingSdkFailsStartWithOneAndKeepsTheSubscription) {
    LoadPlugin();
    EXPECT_EQ(host_.StartPlugin(), 1);
    auto log = PluginLog();
    EXPECT_TRUE(HasLine(log, "TRACE", "CKzSPAImp::SPAInit", "SPAInit"));
    EXPECT_TRUE(HasLine(log, "ERROR", "CKzSPAImp::SPAInit", "load dll failed."));
    EXPECT_TRUE(HasLine(log, "ERROR", "CSPAPlugin::Start", "spa init fail"));
    EXPECT_EQ(host_.Subscriptions(), std::vector<std::int32_t>{kSpaPolicy});
    // SPAInit gave back the reference it was handed; the plug-in holds the component.
    EXPECT_EQ(host_.Reports()->LiveReferences(), 1);
    // The host may still deliver the policy.
    EXPECT_EQ(host_.DeliverPolicy(kSpaPolicy, "{}", 2), 0);
    EXPECT_EQ(host_.StopPlugin(), 0);
    EXPECT_TRUE(host_.Subscriptions().empty());
    EXPECT_EQ(host_.Reports()->LiveReferences(), 0);
}

TEST_F(PluginTest, StopBeforeStartOnlyUnsubscribes) {
    LoadPlugin();
    EXPECT_EQ(host_.StopPlugin(), 0);
    auto calls = host_.PolicyCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, kzhost::PolicyCall::kUnregister);
    EXPECT_EQ(calls[0].policy, kSpaPolicy);
    EXPECT_EQ(calls[0].plugin, host_.Plugin());
    EXPECT_TRUE(LinesOf(PluginLog(), "CKzSPAImp::SPAInit").empty());
}

TEST_F(PluginTest, OnCallbackAcceptsOnlyTheSpaPolicyAndSkipsEmptyDocuments) {
    LoadPlugin();
    const char document[] = "{\"not\":\"terminated\"}XYZ";
    struct Case {
        std::int32_t policy;
        const char* text;
        std::int32_t length;
    };
    const Case cases[] = {
        {150, document, 20},          // another policy
        {kSpaPolicy, nullptr, 20},    // no text
        {kSpaPolicy, document, 0},    // no length
        {kSpaPolicy, document, -1},   // a length that describes nothing
        {kSpaPolicy, document, 20},   // the document, without its terminator
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_.DeliverPolicy(c.policy, c.text, c.length), 0);
    }
    auto lines = LinesOf(PluginLog(), "CSPAPlugin::OnCallback");
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    EXPECT_EQ(lines[0].level, "TRACE");
    EXPECT_EQ(lines[0].message, "CSPAPlugin OnCallback Start");
    EXPECT_EQ(lines[1].level, "ERROR");
    EXPECT_EQ(lines[1].message, "spa plugin receive wrong policy[150]");
    for (std::size_t i = 2; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].message, "CSPAPlugin OnCallback Start");
    }
}

}  // namespace
