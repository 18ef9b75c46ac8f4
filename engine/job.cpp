#include "engine/job.hpp"

#include <system_error>

#include "engine/workers.hpp"

namespace korvane::engine {

BackgroundJob::BackgroundJob(std::function<void(const Control&)> work) {
    control_.progress = [this](const char* stage, std::int64_t done, std::int64_t total) { push(stage, done, total); };
    try {
        thread_ = std::thread([this, work = std::move(work)] {
            std::exception_ptr failure;
            try {
                work(control_);
            } catch (...) {
                failure = std::current_exception();
            }
            const std::lock_guard<std::mutex> guard(lock_);
            failure_ = failure;
            finished_ = true;
            changed_.notify_all();
        });
    } catch (const std::system_error& e) {
        throw ThreadStartError(e);  // one line, as a failure of the work would be
    }
}

BackgroundJob::~BackgroundJob() {
    cancel();
    if (thread_.joinable()) thread_.join();
}

void BackgroundJob::push(const char* stage, std::int64_t done, std::int64_t total) {
    const std::lock_guard<std::mutex> guard(lock_);
    // Workers report their counts side by side, so a smaller count can arrive after a larger
    // one; a stage's count never goes back, so such a late report says nothing new.
    std::int64_t& most = highest_[stage];
    if (done < most) return;
    most = done;
    if (!pending_.empty() && pending_.back().stage == stage) {
        pending_.back().done = done;
        pending_.back().total = total;
    } else {
        pending_.push_back({stage, done, total});
    }
    changed_.notify_all();
}

std::vector<ProgressReport> BackgroundJob::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, timeout, [this] { return finished_ || !pending_.empty(); });
    std::vector<ProgressReport> reports;
    reports.swap(pending_);
    return reports;
}

bool BackgroundJob::finished() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return finished_;
}

void BackgroundJob::cancel() { control_.cancelled.store(true, std::memory_order_relaxed); }

void BackgroundJob::join() {
    if (thread_.joinable()) thread_.join();
    std::exception_ptr failure;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        failure = failure_;
        // Cleared once taken, so a second join returns quietly.
        failure_ = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace korvane::engine
