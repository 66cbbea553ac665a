// Named objects as the system holds them: their security descriptors, a mapping made by a
// program outside the layer, and a maker frozen or killed while it initialises.
#include <windows.h>
// After <windows.h>:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/named_object.h"
#include "support/TempMachineRoot.h"

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Owned = std::unique_ptr<void, HandleCloser>;

const platform::ObjectSecurity kShared{platform::kSharedObjectSecurity};

// The cases run under the default machine root, where the system's name of an object is the
// name given, and use names of this process's own.
class DefaultRootTest : public testing::Test {
  protected:
    void SetUp() override { ::SetEnvironmentVariableW(L"KZ_ROOT", nullptr); }
};

std::wstring Unique(const std::wstring& name) {
    return name + L"-" + std::to_wstring(::GetCurrentProcessId());
}

// The DACL of a kernel object: empty for a null one, else its allowed entries.
using Entries = std::vector<std::pair<std::wstring, std::uint32_t>>;
std::optional<Entries> DaclOf(HANDLE object) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    std::optional<Entries> entries;
    if (dacl != nullptr)
        entries.emplace();  // present: a DACL without entries shuts everyone out
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        LPWSTR sid = nullptr;
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            ::ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
            entries->emplace_back(sid, allowed->Mask);
            ::LocalFree(sid);
        }
    }
    ::LocalFree(descriptor);
    return entries;
}

// The mandatory label of a kernel object in the system's string form.
std::wstring LabelOf(HANDLE object) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    LPWSTR text = nullptr;
    std::wstring result;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, LABEL_SECURITY_INFORMATION, &text, nullptr)) {
        result = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return result;
}

// Wine keeps no mandatory labels: its objects take the DACL of a descriptor and drop the label.
bool RunsUnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(DefaultRootTest, SharedObjectsCarryTheDescribedDaclAndLabel) {
    // Everyone and all application packages where the system has them (8 and later), else a
    // null DACL: either way every account may open the object.
    const std::optional<platform::SecurityDescriptorRecord> record =
        platform::DescribeSecurity(kShared);
    ASSERT_TRUE(record);
    std::optional<Entries> expected;
    if (record->dacl) {
        expected.emplace();
        for (const platform::AccessAllowedEntry& entry : *record->dacl)
            expected->emplace_back(entry.sid, entry.mask);
    }
    const std::wstring event_name = Unique(L"SecuredEvent");
    const std::wstring mapping_name = Unique(L"SecuredMapping");
    auto event =
        platform::CreateNamedEvent(event_name, platform::EventReset::kAuto, false, &kShared);
    auto mapping = platform::CreateNamedMapping(mapping_name, 4096, &kShared);
    ASSERT_TRUE(event && mapping);
    Owned event_handle(::OpenEventW(READ_CONTROL | EVENT_MODIFY_STATE, FALSE, event_name.c_str()));
    Owned mapping_handle(
        ::OpenFileMappingW(READ_CONTROL | FILE_MAP_WRITE, FALSE, mapping_name.c_str()));
    ASSERT_TRUE(event_handle && mapping_handle) << "opened for writing";
    for (HANDLE object : {event_handle.get(), mapping_handle.get()}) {
        EXPECT_EQ(DaclOf(object), expected);
        if (!RunsUnderWine()) {
            EXPECT_EQ(LabelOf(object), platform::kLowIntegrityLabel);
        }
    }
}

TEST_F(DefaultRootTest, NullSecurityLeavesTheDefaultDescriptor) {
    const std::wstring name = Unique(L"DefaultEvent");
    auto event = platform::CreateNamedEvent(name, platform::EventReset::kAuto, false, nullptr);
    ASSERT_NE(event, nullptr);
    Owned handle(::OpenEventW(READ_CONTROL, FALSE, name.c_str()));
    Owned native(::CreateEventW(nullptr, FALSE, FALSE, Unique(L"NativeEvent").c_str()));
    ASSERT_TRUE(handle && native);
    EXPECT_EQ(DaclOf(handle.get()), DaclOf(native.get())) << "what the system gives by default";
}

TEST_F(DefaultRootTest, AMappingMadeOutsideTheLayerIsInitialisedAfreshByACreator) {
    const std::wstring name = Unique(L"Foreign");
    Owned foreign(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()));
    ASSERT_TRUE(foreign);
    void* foreign_view = ::MapViewOfFile(foreign.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(foreign_view, nullptr);
    std::memset(foreign_view, 0x77, 4096);

    EXPECT_EQ(platform::OpenNamedMapping(name), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);

    auto mapping = platform::CreateNamedMapping(
        name, 4096, &kShared, [](std::uint8_t* bytes, std::size_t) { bytes[0] = 1; });
    ASSERT_NE(mapping, nullptr);
    EXPECT_FALSE(mapping->AlreadyExisted());
    const auto* seen = static_cast<const std::uint8_t*>(foreign_view);
    EXPECT_EQ(seen[0], 1) << "the same object, initialised";
    EXPECT_EQ(seen[1], 0) << "zero-filled before";
    EXPECT_NE(platform::OpenNamedMapping(name), nullptr) << "whole now";
    ::UnmapViewOfFile(foreign_view);
}

// argv: the mapping's name, the name of an event to set once it initialises. Creates the mapping
// and never finishes its initialisation.
KZ_TEST_CHILD(freeze_in_initialiser) {
    const std::wstring name(argv[0], argv[0] + std::strlen(argv[0]));
    const std::wstring started(argv[1], argv[1] + std::strlen(argv[1]));
    platform::CreateNamedMapping(name, 4096, &kShared, [&](std::uint8_t* bytes, std::size_t) {
        bytes[0] = 0x66;
        Owned event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, started.c_str()));
        ::SetEvent(event.get());
        ::Sleep(INFINITE);
    });
    return 1;
}

TEST_F(DefaultRootTest, AFrozenMakerTimesOthersOutAndAKilledOneLeavesNoHalfMadeMapping) {
    const std::wstring name = Unique(L"Frozen");
    const std::wstring started = Unique(L"FrozenStarted");
    Owned started_event(::CreateEventW(nullptr, TRUE, FALSE, started.c_str()));
    std::wstring command = L"\"" + kztest::SelfExecutable().wstring() +
                           L"\" --kz-child=freeze_in_initialiser " + name + L" " + started;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &child));
    Owned process(child.hProcess);
    Owned thread(child.hThread);
    ASSERT_EQ(::WaitForSingleObject(started_event.get(), 60000), WAIT_OBJECT_0);

    EXPECT_EQ(platform::OpenNamedMapping(name), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorTimeout);
    EXPECT_EQ(platform::CreateNamedMapping(name, 4096, &kShared), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorTimeout);

    ASSERT_TRUE(::TerminateProcess(process.get(), 9));
    ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
    auto mapping = platform::CreateNamedMapping(name, 4096, &kShared);
    ASSERT_NE(mapping, nullptr);
    EXPECT_FALSE(mapping->AlreadyExisted());
    EXPECT_EQ(mapping->MapView()->data()[0], 0) << "nothing of the killed maker's bytes";
}

}  // namespace
