/*
 * Guards the held pointer and the taking of references with one lock, but calls the component's
 * Report and gives references back outside that lock, except in the destructor, which takes none.
 */
#include "plugin/ReportReference.h"

#include <utility>

CReportReference::~CReportReference() {
    if (report_ != nullptr) {
        report_->Release();
    }
}

void CReportReference::Replace(IKzReport* report) {
    IKzReport* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (report_ == report) {
            return;
        }
        if (report != nullptr) {
            report->AddRef();
        }
        old = std::exchange(report_, report);
    }
    // Released after the lock is gone: a last Release runs the component's own clean-up, and a
    // call from there back into this object would deadlock on the non-recursive mutex.
    if (old != nullptr) {
        old->Release();
    }
}

IKzReport* CReportReference::Acquire() {
    std::lock_guard<std::mutex> guard(lock_);
    if (report_ != nullptr) {
        report_->AddRef();
    }
    return report_;
}

bool CReportReference::Report(std::int32_t id, const char* text) {
    IKzReport* report = Acquire();
    if (report == nullptr) {
        return false;
    }
    report->Report(id, text);
    report->Release();
    return true;
}
