#pragma once

#include <H5Cpp.h>

#include <string>

namespace korvane::reader_detail {

// The library clears its error stack on entry to every API call, and the destructors of the
// owning handles make such calls while an exception unwinds: by the time a handler runs, the
// stack of the failed call is gone. While an instance lives, the library's automatic report is
// replaced by a copy of the failing call's stack into `lastStack`, for the handler to print
// after its own prefix. Construct and destroy it under hdf5Mutex(); the previous report
// function is restored on destruction.
class ScopedErrorCapture {
public:
    explicit ScopedErrorCapture(std::string& lastStack);
    ~ScopedErrorCapture();
    ScopedErrorCapture(const ScopedErrorCapture&) = delete;
    ScopedErrorCapture& operator=(const ScopedErrorCapture&) = delete;

private:
    H5E_auto2_t previous_ = nullptr;
    void* previousData_ = nullptr;
    bool installed_ = false;
};

// Writes a captured stack to standard error after everything already written there. An empty
// capture (a failure of the C++ layer that no library call reported) gives `fallback` and a
// line end instead, so the next line does not run on.
void printErrorStack(const std::string& stack, const std::string& fallback);

}  // namespace korvane::reader_detail
