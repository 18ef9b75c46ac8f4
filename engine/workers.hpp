#pragma once

#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/source.hpp"
#include "korvane/workers/workers.hpp"

namespace korvane::engine {

// A worker thread could not be started (no address space left for its stack, or a limit on
// the number of processes): the work is refused in one line, never ended by std::terminate.
class ThreadStartError : public BudgetError {
public:
    ThreadStartError(unsigned started, unsigned wanted, const std::system_error& cause)
        : BudgetError("could not start worker thread " + std::to_string(started + 1) + " of " +
                      std::to_string(wanted) + " (" + cause.code().message() +
                      "): too little address space or too many processes for this many workers") {}
    explicit ThreadStartError(const std::system_error& cause)
        : BudgetError("could not start the engine's thread (" + cause.code().message() +
                      "): too little address space or too many processes") {}
};

// The engine's pools report a thread that could not start as a ThreadStartError; `abandon` as
// workers::StartPolicy has it.
inline workers::StartPolicy threadStartPolicy(std::function<void(unsigned k)> abandon = {}) {
    return {[](unsigned k, unsigned n, const std::system_error& cause) {
                return std::make_exception_ptr(ThreadStartError(k, n, cause));
            },
            std::move(abandon)};
}

}  // namespace korvane::engine
