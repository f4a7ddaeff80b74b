// End-to-end tests of the main application's process control: the program under test runs in a
// fresh installation root with its own temporary folder, beside the stand-in main application
// installed as Halvex. They check the console, the exit status, debug/updater.log and the starts
// that the stand-in records. On Windows the main application is Halvex.exe, started as
// ".\Halvex.exe"; which handles it inherited is checked by the launch's unit tests there.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base/lexical_path.hpp"
#include "base/text.hpp"
#include "support/child_process.hpp"
#include "support/installation.hpp"
#include "support/program_runner.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/tree_snapshot.hpp"
#include "support/tree_state.hpp"
#include "support/zip_fixture.hpp"
#include "system/instance_lock.hpp"
#include "system/process_launch.hpp"

#ifndef HALVEX_STANDIN_BIN
#error "the end-to-end tests need the stand-in main application (tools/halvex_standin)"
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ChildProcess;
using test_support::ChildSetup;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The program under test and the arguments that put it in the update flow. This is the
// real program in its "-update" form.
const std::string UPDATER = HALVEX_UPDATER_BIN;

// How the updater starts Halvex ("./Halvex", ".\Halvex.exe"), as the stand-in records it.
const std::string HALVEX = *updater::halvex_launch_program();

// The temporary folder of the programs under test, for this process too while it lives: TMPDIR
// on POSIX systems, TMP and TEMP on Windows (GetTempPathW reads TMP, then TEMP).
class TemporaryFolderIs {
  public:
    explicit TemporaryFolderIs(const fs::path& folder)
        : tmpdir_("TMPDIR", folder.string()), tmp_("TMP", folder.string()),
          temp_("TEMP", folder.string()) {}

  private:
    test_support::ScopedEnv tmpdir_, tmp_, temp_;
};

class ProcessControlE2E : public ::testing::Test {
  protected:
    ProcessControlE2E() {
        install_halvex(root);
        fs::create_directories(tmp);
    }

    static void install_halvex(const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(HALVEX_STANDIN_BIN, folder / updater::halvex_executable_name());
    }

    ChildSetup setup_in(const fs::path& cwd, const fs::path& record_file,
                        const std::string& name) const {
        ChildSetup setup;
        setup.cwd = cwd;
        setup.env = {{"TMPDIR", tmp.string()},
                     {"TEMP", tmp.string()},
                     {"TMP", tmp.string()},
                     {"HALVEX_STANDIN_RECORD", record_file.string()}};
        setup.stdout_path = dir.path() / (name + ".out");
        setup.stderr_path = dir.path() / (name + ".err");
        return setup;
    }

    // Runs the program under test in the installation root and waits for it.
    test_support::ProgramResult run_updater(const std::vector<std::string>& args,
                                            bool leak_fd5 = false) {
        ++runs;
        ChildSetup setup = setup_in(root, record, "updater" + std::to_string(runs));
#ifndef _WIN32
        if (leak_fd5) {
            setup.leaked_fd5 = dir.path() / "leaked";
        }
#else
        static_cast<void>(leak_fd5);
#endif
        std::vector<std::string> argv{UPDATER};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run_program(argv, setup);
    }

    // Starts the stand-in Halvex installed in `folder`, as a user would.
    std::unique_ptr<ChildProcess> start_halvex(const std::vector<std::string>& args,
                                               const fs::path& folder,
                                               const fs::path& record_file) {
        std::vector<std::string> argv{(folder / updater::halvex_executable_name()).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, setup_in(folder, record_file, "halvex"));
    }

    static std::vector<json> read_records(const fs::path& file) {
        return test_support::start_records(file, 0, std::chrono::seconds(0));
    }

    // Waits up to 20 s until `file` holds `count` start records.
    static std::vector<json> wait_for_records(const fs::path& file, size_t count) {
        return test_support::start_records(file, count, std::chrono::seconds(20));
    }

    // The log's process-control records as "LEVEL message", without their time stamps; the
    // records of the update flow around them are left out.
    std::vector<std::string> log_records() const {
        static const std::regex process_control(
            "^(DEBUG|INFO|WARNING|ERROR) (\\[步骤[01]\\]|重启/启动 Halvex 进程|启动Halvex程序失败|"
            "更新失败：)");
        std::vector<std::string> records;
        for (auto& record : test_support::log_records(root / "debug" / "updater.log")) {
            if (std::regex_search(record, process_control)) {
                records.push_back(std::move(record));
            }
        }
        return records;
    }

    // Waits until the Halvex that a run restarted has let go of the lock.
    void wait_until_lock_free() const {
        const TemporaryFolderIs temporary(tmp);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        updater::SingleInstanceLock lock(halvex_instance_key());
        while (!lock.acquire() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        lock.release();
    }

    // The log records written since the last call.
    std::vector<std::string> new_log_records() {
        auto records = log_records();
        records.erase(records.begin(), records.begin() + static_cast<long>(log_seen));
        log_seen += records.size();
        return records;
    }

    // The updater's instance key for the Halvex of the root.
    std::string halvex_instance_key() const {
        return updater::path_to_utf8(root / updater::halvex_executable_name());
    }

    std::string log_text() const { return test_support::read_file(root / "debug" / "updater.log"); }

    test_support::TempDir dir;
    // As getcwd reports it, which is where the updater's instance key begins.
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = base / "root";
    const fs::path tmp = base / "tmp";
    const fs::path record = dir.path() / "starts.jsonl";
    int runs = 0;
    size_t log_seen = 0;
};

class ProcessControlSlow : public ProcessControlE2E {};

std::string countdown() {
    std::string out;
    for (int sec = 5; sec >= 1; --sec) {
        out += fmt::format("  {}秒后重新检查...\n", sec);
    }
    return out;
}

// The stand-in holds the lock for the whole run: three checks with their countdowns (a timeout
// below 20 s), the final probe, and the end with status 1. Halvex is not started.
TEST_F(ProcessControlSlow, LockHeldThroughout) {
    auto halvex = start_halvex({"--hold", "120"}, root, record);
    const auto started = wait_for_records(record, 1);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(started[0]["lock"].get<bool>());

    const test_support::ProgramResult result = run_updater({"-update", "--shutdown-timeout", "1"});
    const std::string failure = "更新失败：经过3次检查后Halvex仍在运行，无法继续更新";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, failure + "\n");
    std::string expected = "[步骤1] 检查Halvex进程状态（最多检查3次）...\n";
    for (int i = 1; i <= 3; ++i) {
        expected += fmt::format("[步骤1] Halvex仍在运行（第{}/3次检查），5秒后重新检查...\n", i) +
                    countdown();
    }
    expected += failure + "\n";
    EXPECT_THAT(result.out, HasSubstr(expected));

    const auto log = log_records();
    std::vector<std::string> from_checks;
    bool in_checks = false;
    for (const auto& line : log) {
        in_checks = in_checks || line.find("[步骤1]") != std::string::npos;
        if (in_checks) {
            from_checks.push_back(line);
        }
    }
    EXPECT_THAT(from_checks,
                ElementsAre("INFO [步骤1] 检查Halvex进程状态（使用单实例锁检测，最多检查3次）...",
                            "WARNING [步骤1] Halvex仍在运行（第1/3次检查），5秒后重新检查...",
                            "WARNING [步骤1] Halvex仍在运行（第2/3次检查），5秒后重新检查...",
                            "WARNING [步骤1] Halvex仍在运行（第3/3次检查），5秒后重新检查...",
                            "ERROR [步骤1] " + failure, "ERROR " + failure));
    EXPECT_THAT(log_text(), Not(HasSubstr("[步骤0]")));

    EXPECT_EQ(halvex->terminate(), test_support::TERMINATED_STATUS)
        << "the stand-in held on until stopped";
    EXPECT_EQ(read_records(record).size(), 1u) << "Halvex was not started again";
}

// A run killed in the middle of its copy leaves its journal; the user starts Halvex again, which
// starts the updater. Undoing the interrupted update renames and deletes files of the
// installation, so it waits, as everything else does, until Halvex is gone: while the lock is
// held nothing under the root changes; once it is free the updater recovers and applies the
// package, which is still there.
TEST_F(ProcessControlSlow, AnInterruptedUpdateIsRecoveredOnlyOnceHalvexIsGone) {
    std::vector<test_support::FixtureMember> members;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "dir" + std::to_string(i % 20) + "/f" + std::to_string(i);
        members.push_back({name, "new " + name});
        if (i % 2 == 0) {
            test_support::write_file(root / name, "old " + name);
        }
    }
    const fs::path package = root / "update" / "new_version" / "pkg.zip";
    test_support::write_zip(package, members);
    const fs::path journal = root / "update" / "halvex_update_journal.json";

    // Killed as soon as its journal stands, that is, in the middle of its copy.
    ChildProcess killed({UPDATER, "-update"}, setup_in(root, record, "killed"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(journal) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    test_support::kill_process(killed.pid());
    ASSERT_EQ(killed.wait(), test_support::KILLED_STATUS);
    ASSERT_TRUE(fs::exists(journal)) << "the run ended before it could be killed";
    const auto interrupted = test_support::snapshot_tree(root, {"debug"});

    auto halvex = start_halvex({"--hold", "120"}, root, record);
    ASSERT_EQ(wait_for_records(record, 1).size(), 1u);
    ChildProcess waiting({UPDATER, "-update", "--shutdown-timeout", "60"},
                         setup_in(root, record, "waiting"));
    const fs::path out = dir.path() / "waiting.out";
    while (test_support::read_file(out).find("Halvex仍在运行（第1/") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(test_support::read_file(out).find("Halvex仍在运行（第1/"), std::string::npos);
    EXPECT_EQ(
        test_support::tree_difference(test_support::snapshot_tree(root, {"debug"}), interrupted),
        "");

    EXPECT_EQ(halvex->terminate(), test_support::TERMINATED_STATUS);
    EXPECT_EQ(waiting.wait(), 0) << test_support::read_file(out);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(package));
    EXPECT_TRUE(test_support::transaction_leftovers(root).empty());
    for (const auto& m : members) {
        EXPECT_EQ(test_support::read_file(root / m.name), m.content) << m.name;
    }
    EXPECT_THAT(log_text(), HasSubstr("上次更新"));  // the recovery's own record
}

// Without a usable parent identifier there is no wait; a free lock passes at once, even one whose
// file an earlier run left behind (its content stays), and Halvex is started from the
// installation root with "-d" exactly when the command line asked for direct run. It inherits
// standard input, output and error only, also when the updater itself inherited more.
TEST_F(ProcessControlE2E, NoParentFreeLockRestartsHalvex) {
    const fs::path lock_file = [&] {
        const TemporaryFolderIs temporary(tmp);
        return updater::SingleInstanceLock::_make_lock_path(halvex_instance_key());
    }();
    ASSERT_EQ(lock_file.parent_path(), tmp);
    const struct {
        std::vector<std::string> args;
        int max_checks;
        std::vector<std::string> halvex_argv;
    } cases[] = {
        {{"-update"}, 36, {HALVEX}},
        {{"-update", "--parent-pid", "0", "--wait-poll", "0.01"}, 36, {HALVEX}},
        {{"-update", "--parent-pid=-7", "-d"}, 36, {HALVEX, "-d"}},
        {{"-update", "--parent-pid", "-1", "--direct-run", "--wait-poll", "0.01"},
         36,
         {HALVEX, "-d"}},
        {{"-update", "--shutdown-timeout", "5"}, 3, {HALVEX}},
    };
    test_support::write_file(lock_file, "left behind\n");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const test_support::ProgramResult result = run_updater(c.args, /*leak_fd5=*/true);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_THAT(result.out,
                    HasSubstr(fmt::format("[步骤1] 检查Halvex进程状态（最多检查{}次）...\n"
                                          "[步骤1] Halvex进程未运行，可以继续更新\n",
                                          c.max_checks)));
        const auto starts = wait_for_records(record, i + 1);
        wait_until_lock_free();
        ASSERT_EQ(starts.size(), i + 1);
        const json& start = starts[i];
        EXPECT_EQ(start["argv"].get<std::vector<std::string>>(), c.halvex_argv);
        EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), root);
        EXPECT_EQ(start["fds"].get<std::vector<int>>(), (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(start["lock"].get<bool>()) << "the lock came free when the updater exited";
    }
    EXPECT_THAT(log_text(), Not(HasSubstr("[步骤0]")));
    EXPECT_THAT(log_records(), Contains("INFO 重启/启动 Halvex 进程: " + HALVEX + " -d"));
    EXPECT_EQ(test_support::read_file(lock_file), "left behind\n");
}

// The process that started the updater still runs (another Halvex, so that the lock is free):
// the wait ends at its deadline with an ERROR record and the lock checks follow; a creation time
// 0.001 s or more away from the process's own means another process took the identifier.
TEST_F(ProcessControlE2E, ParentStillRunningIsWaitedForByIdentifierAndCreationTime) {
    const fs::path other = base / "other";
    const fs::path other_record = base / "other.jsonl";
    install_halvex(other);
    auto parent = start_halvex({"--hold", "120"}, other, other_record);
    const auto started = wait_for_records(other_record, 1);
    ASSERT_EQ(started.size(), 1u);
    const long long pid = started[0]["pid"].get<long long>();
    const double created = started[0]["create_time"].get<double>();

    const std::string pid_text = std::to_string(pid);
    const std::string checks_begin =
        "INFO [步骤1] 检查Halvex进程状态（使用单实例锁检测，最多检查3次）...";
    const std::string passed = "INFO [步骤1] Halvex进程未运行，可以继续更新";
    const std::string timed_out =
        "ERROR [步骤0] 等待主程序退出失败: 等待主程序退出超时: pid=" + pid_text + " timeout=0.3s";
    const std::string reused =
        "WARNING [步骤0] 检测到 PID 可能已复用（create_time 不匹配），视为主程序已退出: pid=" +
        pid_text;
    const struct {
        std::optional<double> create_time;
        std::string outcome;
    } cases[] = {
        {created, timed_out},
        {std::nullopt, timed_out},
        {created + 0.002, reused},
        {created - 0.0011, reused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create_time ? fmt::format("{}", *c.create_time) : "no creation time");
        std::vector<std::string> args{"-update", "--parent-pid",    pid_text, "--shutdown-timeout",
                                      "0.3",     "--wait-poll=0.05"};
        if (c.create_time) {
            args.push_back("--parent-create-time=" + fmt::format("{}", *c.create_time));
        }
        const test_support::ProgramResult result = run_updater(args);
        EXPECT_EQ(result.status, 0);
        wait_for_records(record, static_cast<size_t>(runs));
        wait_until_lock_free();
        const std::string create_text =
            c.create_time ? updater::format_seconds(*c.create_time) : "None";
        EXPECT_THAT(
            new_log_records(),
            ElementsAre("INFO [步骤0] 等待主程序退出: pid=" + pid_text +
                            " create_time=" + create_text + " timeout=0.3s",
                        c.outcome, checks_begin, passed, "INFO 重启/启动 Halvex 进程: " + HALVEX));
    }
    EXPECT_EQ(parent->terminate(), test_support::TERMINATED_STATUS) << "the parent ran throughout";
}

// The whole launch contract: Halvex starts the updater with its identifier and creation time
// and exits; the updater waits for exactly that process (which is not reaped yet, a zombie, while
// the updater looks), takes the lock and starts Halvex again, with "-d" for direct run.
TEST_F(ProcessControlE2E, HalvexStartsTheUpdaterWhichWaitsForItAndRestartsIt) {
    auto halvex = start_halvex(
        {"--launch-updater", UPDATER, "--direct-run", "--updater-arg", "--wait-poll=0.02"}, root,
        record);
    const auto starts = wait_for_records(record, 2);  // Halvex is reaped only afterwards
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(halvex->wait(), 0);
    const long long pid = starts[0]["pid"].get<long long>();
    const double created = starts[0]["create_time"].get<double>();

    EXPECT_EQ(starts[1]["argv"].get<std::vector<std::string>>(),
              (std::vector<std::string>{HALVEX, "-d"}));
    EXPECT_EQ(starts[1]["fds"].get<std::vector<int>>(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(starts[1]["lock"].get<bool>());
    EXPECT_THAT(log_records(),
                ElementsAre(fmt::format("INFO [步骤0] 等待主程序退出: pid={} create_time={} "
                                        "timeout=180.0s",
                                        pid, updater::format_seconds(created)),
                            "INFO [步骤1] 检查Halvex进程状态（使用单实例锁检测，最多检查36次）...",
                            "INFO [步骤1] Halvex进程未运行，可以继续更新",
                            "INFO 重启/启动 Halvex 进程: " + HALVEX + " -d"));
}

}  // namespace
