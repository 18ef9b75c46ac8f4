#include "korvane/reader/error_stack.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace korvane::reader_detail {

namespace {

// Called by the library when an API call fails, in place of its own printing to stderr. Must
// not throw across the C boundary.
herr_t recordStack(hid_t stack, void* target) {
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* memory = open_memstream(&text, &length);
    if (memory == nullptr) {
        return 0;
    }
    H5Eprint2(stack, memory);
    std::fclose(memory);
    const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    try {
        static_cast<std::string*>(target)->assign(text, length);
    } catch (...) {
        static_cast<std::string*>(target)->clear();
    }
    return 0;
}

}  // namespace

ScopedErrorCapture::ScopedErrorCapture(std::string& lastStack) {
    if (H5Eget_auto2(H5E_DEFAULT, &previous_, &previousData_) >= 0) {
        installed_ = H5Eset_auto2(H5E_DEFAULT, &recordStack, &lastStack) >= 0;
    }
}

ScopedErrorCapture::~ScopedErrorCapture() {
    if (installed_) {
        H5Eset_auto2(H5E_DEFAULT, previous_, previousData_);
    }
}

void printErrorStack(const std::string& stack, const std::string& fallback) {
    if (stack.empty()) {
        std::cerr << fallback << std::endl;
    } else {
        std::cerr << stack << std::flush;
    }
}

}  // namespace korvane::reader_detail
