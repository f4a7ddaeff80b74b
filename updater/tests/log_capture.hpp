// Captures the records of update_logger for the length of a test.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>

#include <mutex>
#include <string>
#include <vector>

#include "log.hpp"

namespace test_support {

// Swaps the shared logger's sinks for one in-memory sink while a LogCapture lives, so a test can
// run code that logs and read the records back; destruction restores the saved sinks and level.
// StdoutCapture collects printed text instead and hands it over through take(). Both change
// process-wide state, so nested LogCaptures must end in reverse order.
struct LogRecord {
    std::string level;  // DEBUG, INFO, WARNING, ERROR
    std::string message;
};

class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        saved_ = updater::update_logger->sinks();
        updater::update_logger->sinks() = {sink_};
        saved_level_ = updater::update_logger->level();
        // A stricter level would drop debug records before they reach the sink.
        updater::update_logger->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        updater::update_logger->sinks() = saved_;
        updater::update_logger->set_level(saved_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Refers to the sink's live vector, so further logging can invalidate iterators into it.
    const std::vector<LogRecord>& records() const { return sink_->records; }

    // The records of one level, messages only.
    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& r : sink_->records) {
            if (r.level == level)
                out.push_back(r.message);
        }
        return out;
    }

  private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::vector<LogRecord> records;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // Indexed by spdlog's level number: trace (0) and debug (1) both give DEBUG, warn (3)
            // gives WARNING.
            static const char* names[] = {"DEBUG", "DEBUG",    "INFO", "WARNING",
                                          "ERROR", "CRITICAL", "OFF"};
            records.push_back(
                {names[msg.level], std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
    std::vector<spdlog::sink_ptr> saved_;
    spdlog::level::level_enum saved_level_;
};

// Captures what the updater prints on standard output during a test.
class StdoutCapture {
  public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    // Fetching the text also ends the capture, so call this once per object.
    std::string take() {
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

}  // namespace test_support
