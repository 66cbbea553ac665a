#include "plugin/ReportReference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A heap report component that frees itself with its last reference, so that a use after the
// release is a use after free that the sanitizers see.
class CountedReport final : public IKzReport {
  public:
    CountedReport(std::atomic<int>* live, std::atomic<int>* reports)
        : live_(live), reports_(reports) {
        ++*live_;
    }
    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID&, void**) override {
        return E_NOINTERFACE;
    }
    platform::RefCount KZ_STDCALL AddRef() override {
        return static_cast<platform::RefCount>(++references_);
    }
    platform::RefCount KZ_STDCALL Release() override {
        int count = --references_;
        if (count == 0) {
            delete this;
        }
        return static_cast<platform::RefCount>(count);
    }
    platform::HRESULT KZ_STDCALL Report(std::int32_t id, const char*) override {
        lastId_ = id;
        ++*reports_;
        return 0;
    }
    std::int32_t lastId() const { return lastId_; }
    int references() const { return references_; }

  private:
    ~CountedReport() { --*live_; }

    std::atomic<int> references_{1};
    std::atomic<int>* live_;
    std::atomic<int>* reports_;
    std::atomic<std::int32_t> lastId_{0};
};

TEST(ReportReference, HoldsOneReferenceToTheLatestComponent) {
    std::atomic<int> live{0};
    std::atomic<int> reports{0};
    {
        CReportReference reference;
        EXPECT_FALSE(reference.Report(7722, "nobody listens"));

        auto* first = new CountedReport(&live, &reports);
        reference.Replace(first);
        reference.Replace(first);
        EXPECT_EQ(first->references(), 2);
        EXPECT_TRUE(reference.Report(7722, "line"));
        EXPECT_EQ(first->lastId(), 7722);

        auto* second = new CountedReport(&live, &reports);
        reference.Replace(second);
        EXPECT_EQ(first->references(), 1);
        EXPECT_EQ(second->references(), 2);
        first->Release();
        second->Release();
        EXPECT_EQ(live.load(), 1);
    }
    // The holder gives its reference back when it goes.
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(reports.load(), 1);
}

TEST(ReportReference, ReplacementWhileReportersRunNeverUsesAReleasedComponent) {
    std::atomic<int> live{0};
    std::atomic<int> reports{0};
    CReportReference reference;
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i) {
        reporters.emplace_back([&] {
            while (!stop.load()) {
                reference.Report(7722, "sdk line");
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        auto* report = new CountedReport(&live, &reports);
        reference.Replace(report);
        // Let the reporters get going before the replacements race them.
        while (i == 0 && reports.load() == 0) {
            std::this_thread::yield();
        }
        // Only the holder's reference keeps it alive now: the next replacement frees it.
        report->Release();
    }
    stop.store(true);
    for (auto& t : reporters) {
        t.join();
    }
    reference.Replace(nullptr);
    EXPECT_EQ(live.load(), 0);
}

}  // namespace
