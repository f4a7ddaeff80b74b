// Test helpers that change process-wide state for one test and put it back: environment
// variables, the working directory, the updater's log (captured in memory), standard output and
// error (captured), the clock seam (virtual time) and the run-time options.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "system/clock.hpp"
#include "system/log.hpp"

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
#ifdef _WIN32
        // An empty value removes the variable there.
        ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
#endif
    }
    std::string name_;
    std::optional<std::string> old_;
};

// Makes `folder` the system's temporary folder for the scope: TMPDIR on POSIX, and TMP and TEMP,
// which GetTempPathW reads, on Windows.
class ScopedTempFolder {
  public:
    explicit ScopedTempFolder(const std::filesystem::path& folder)
        : tmpdir_("TMPDIR", folder.string()),
          tmp_("TMP", folder.string()),
          temp_("TEMP", folder.string()) {}

  private:
    ScopedEnv tmpdir_, tmp_, temp_;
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

// What the updater prints on standard output (or standard error) while the object lives;
// take() ends the capture. Ended unread when the scope ends first, for example by a failure.
class StreamCapture {
  public:
    enum Stream { out, err };
    explicit StreamCapture(Stream stream = out) : stream_(stream) {
        if (stream_ == out) {
            testing::internal::CaptureStdout();
        } else {
            testing::internal::CaptureStderr();
        }
    }
    ~StreamCapture() {
        if (!taken_) {
            take();
        }
    }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string take() {
        taken_ = true;
        if (stream_ == out) {
            std::fflush(stdout);
            return testing::internal::GetCapturedStdout();
        }
        std::fflush(stderr);
        return testing::internal::GetCapturedStderr();
    }

  private:
    Stream stream_;
    bool taken_ = false;
};

using StdoutCapture = StreamCapture;

// The lines of `text`, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines that `action` prints on standard output.
template <class F>
std::vector<std::string> console_of(F&& action) {
    StdoutCapture capture;
    action();
    return lines_of(capture.take());
}

// Virtual time for the clock seam while the object lives: the monotonic clock stands still
// except when the code under test sleeps, and a sleep moves it on at once by the time asked
// for. Every sleep is recorded; `on_sleep`, when set, runs after each one with their number.
class VirtualClock {
  public:
    VirtualClock() {
        updater::set_clock(
            {[this] { return now_; },
             [this](double seconds) {
                 sleeps.push_back(seconds);
                 if (seconds > 0) {
                     now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
                 }
                 if (on_sleep) {
                     on_sleep(sleeps.size());
                 }
             }});
    }
    ~VirtualClock() { updater::set_clock({}); }
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // Virtual seconds since the object was made.
    double elapsed() const { return std::chrono::duration<double>(now_ - start_).count(); }

    std::vector<double> sleeps;
    std::function<void(size_t count)> on_sleep;

  private:
    const updater::SteadyTime start_{std::chrono::hours(1)};
    updater::SteadyTime now_ = start_;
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
