// Collects the log records of one logger subtree for a test's lifetime.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vornlib/vornlib/log.h"

// The constructor sets the logger to Debug and attaches a handler that appends each record it
// receives to a vector; the accessors read that vector under the same mutex, so other threads may
// log meanwhile. The destructor detaches the handler and puts the earlier level back.
class LogCapture {
  public:
    explicit LogCapture(const std::string& name) : logger_(vornlog::getLogger(name)) {
        handler_ = std::make_shared<vornlog::FunctionHandler>([this](const vornlog::Record& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
        previous_ = logger_.level();
        logger_.setLevel(vornlog::Level::Debug);
        logger_.addHandler(handler_);
    }
    ~LogCapture() {
        // The handler's lambda holds a bare pointer to this object, so it has to leave the logger
        // before the mutex and the records are destroyed.
        logger_.removeHandler(handler_);
        logger_.setLevel(previous_);
    }
    std::vector<std::string> messages(vornlog::Level level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return records_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  private:
    vornlog::Logger& logger_;
    std::shared_ptr<vornlog::FunctionHandler> handler_;
    vornlog::Level previous_;
    mutable std::mutex mutex_;
    std::vector<vornlog::Record> records_;
};
