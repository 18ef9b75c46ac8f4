#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/source.hpp"

namespace korvane::engine {

struct ProgressReport {
    std::string stage;
    std::int64_t done = 0;
    std::int64_t total = 0;
};

// Runs one long operation on a thread of its own, so that the caller's thread stays free to
// watch for interrupts and to hand progress on. Reports of one stage that follow each other are
// merged into the latest, so a slow watcher never falls behind.
class BackgroundJob {
public:
    explicit BackgroundJob(std::function<void(const Control&)> work);
    ~BackgroundJob();  // stops the work and waits for it
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // Waits until the work ends, a report arrives or `timeout` passes; returns the reports not
    // yet taken.
    std::vector<ProgressReport> wait(std::chrono::milliseconds timeout);
    bool finished() const;
    void cancel();
    // Waits for the end; rethrows the work's failure, if any.
    void join();

private:
    void push(const char* stage, std::int64_t done, std::int64_t total);

    Control control_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ProgressReport> pending_;
    std::map<std::string, std::int64_t> highest_;  // the largest count reported for each stage
    bool finished_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace korvane::engine
