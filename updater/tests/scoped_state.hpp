// Test helpers that change process-wide state for one test and put it back: environment
// variables, the working directory, the updater's log (captured in memory) and its run-time
// options.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log.hpp"
#include "runtime.hpp"

namespace test_support {

// Sets (or with nullopt, removes) an environment variable; restores the old value at the end.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

class ScopedCurrentDir {
  public:
    explicit ScopedCurrentDir(const std::filesystem::path& dir)
        : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCurrentDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

  private:
    std::filesystem::path old_;
};

// Records of the updater's log as "LEVEL message" (levels named as in the log file), captured
// in memory while the object lives.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        auto& logger = *updater::update_logger;
        old_sinks_ = logger.sinks();
        old_level_ = logger.level();
        logger.sinks() = {sink_};
        logger.set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        updater::update_logger->sinks() = old_sinks_;
        updater::update_logger->set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> records() const {
        std::lock_guard<std::mutex> guard(sink_->records_mutex);
        return sink_->records;
    }

    // The messages of the records of one level ("ERROR"), in order.
    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        const std::string prefix = level + " ";
        for (const auto& record : records()) {
            if (record.rfind(prefix, 0) == 0) {
                out.push_back(record.substr(prefix.size()));
            }
        }
        return out;
    }

  private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        std::mutex records_mutex;
        std::vector<std::string> records;

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            static const char* const NAMES[] = {"DEBUG", "DEBUG",    "INFO", "WARNING",
                                                "ERROR", "CRITICAL", "OFF"};
            std::lock_guard<std::mutex> guard(records_mutex);
            records.push_back(std::string(NAMES[msg.level]) + " " +
                              std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> sink_;
    std::vector<spdlog::sink_ptr> old_sinks_;
    spdlog::level::level_enum old_level_;
};

// What the updater prints on standard output while the object lives; take() ends the capture.
class StdoutCapture {
  public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    std::string take() {
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

// Run-time options and the direct-run list as a test sets them; the defaults come back at the end.
class ScopedRuntimeOptions {
  public:
    ScopedRuntimeOptions() = default;
    ~ScopedRuntimeOptions() {
        updater::RUNTIME_OPTS = updater::UpdaterRuntimeOptions{};
        updater::DIRECT_RUN_EXTRA_ARGS.clear();
    }
    ScopedRuntimeOptions(const ScopedRuntimeOptions&) = delete;
    ScopedRuntimeOptions& operator=(const ScopedRuntimeOptions&) = delete;
};

}  // namespace test_support
