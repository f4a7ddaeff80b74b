// The Windows layer of the platform seams, run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "extraction_io.hpp"
#include "instance_lock.hpp"
#include "lexical_path.hpp"
#include "process_info.hpp"
#include "process_launch.hpp"
#include "root_transaction.hpp"
#include "scoped_state.hpp"
#include "sha256.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"
#include "update_journal.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

fs::path this_program() {
    std::wstring name(32768, L'\0');
    name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    return name;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? std::optional<std::string>(value) : std::nullopt;
}

// Waits (at most two minutes, so that a lost child cannot hang the run) for `path` to appear.
std::string wait_for_file(const fs::path& path) {
    for (int i = 0; i < 2400 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(path) ? test_support::read_file(path) : "(no answer)";
}

// A child started by this test program with an explicit command line, every inheritable handle
// passed on; the process is ended and waited for when the scope ends.
class Child {
  public:
    explicit Child(const fs::path& program, const std::wstring& arguments) {
        std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                    nullptr, nullptr, &startup, &info_) != 0;
        if (started_) {
            ::CloseHandle(info_.hThread);
        }
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    long long pid() const { return started_ ? static_cast<long long>(info_.dwProcessId) : -1; }
    bool running() const {
        DWORD status = 0;
        return started_ && ::GetExitCodeProcess(info_.hProcess, &status) && status == STILL_ACTIVE;
    }
    void end() {
        if (started_) {
            ::TerminateProcess(info_.hProcess, 1);
            ::WaitForSingleObject(info_.hProcess, 60000);
            ::CloseHandle(info_.hProcess);
            started_ = false;
        }
    }

  private:
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

// Not registered with CTest: the child that the tests below start from this same program. With
// HALVEX_PROBE_HANDLE and HALVEX_PROBE_RESULT it writes into the result file whether the handle
// of that value is open in this process; with HALVEX_PROBE_HOLD it keeps running for two minutes
// at most (its parent ends it sooner).
TEST(WindowsLaunchProbe, ReportsOrHolds) {
    const auto handle = env("HALVEX_PROBE_HANDLE");
    const auto result = env("HALVEX_PROBE_RESULT");
    if (handle && result) {
        DWORD flags = 0;
        const bool open =
            ::GetHandleInformation(reinterpret_cast<HANDLE>(std::stoull(*handle)), &flags) != 0;
        test_support::write_file(*result + ".part", open ? "open" : "closed");
        fs::rename(*result + ".part", *result);
    } else if (env("HALVEX_PROBE_HOLD")) {
        std::this_thread::sleep_for(std::chrono::minutes(2));
    } else {
        GTEST_SKIP() << "a helper of WindowsLaunch and WindowsRunningProgram only";
    }
}

TEST(WindowsProcessInfo, ThisProcessWasCreatedMomentsAgo) {
    const auto self = find_process(current_process_id());
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(self->is_running());
    EXPECT_LE(self->create_time(), now + 1);
    EXPECT_GT(self->create_time(), now - 3600);
    EXPECT_TRUE(pid_exists(current_process_id()));
}

TEST(WindowsProcessInfo, AnUnusedIdentifierIsNoSuchProcess) {
    const long long unused = 0x7FFFFFF0;
    EXPECT_THROW(find_process(unused), NoSuchProcess);
    EXPECT_THROW(find_process(-1), NoSuchProcess);
    EXPECT_FALSE(pid_exists(unused));
}

// Another process, seen through its own handle: created after this one, running until it ends;
// the handle keeps the ended process's identifier from passing to a new process.
TEST(WindowsProcessInfo, AnotherProcessIsRunningUntilItEnds) {
    ScopedEnv hold("HALVEX_PROBE_HOLD", "1");
    Child child(this_program(), L"--gtest_filter=WindowsLaunchProbe.*");
    ASSERT_TRUE(child.running());
    const auto other = find_process(child.pid());
    EXPECT_EQ(other->pid(), child.pid());
    EXPECT_TRUE(other->is_running());
    EXPECT_TRUE(pid_exists(child.pid()));
    EXPECT_GE(other->create_time(), find_process(current_process_id())->create_time());
    const double created = other->create_time();
    child.end();
    EXPECT_FALSE(other->is_running());
    EXPECT_EQ(other->create_time(), created);
}

TEST(WindowsLockFile, AnEmptyFileGetsAZeroAndItsFirstByteIsHeldByOneHandle) {
    TempDir dir;
    const fs::path path = dir.path() / "halvex.lock";
    const LockFileHandle first = lock_file::open(path);
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(first), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    ASSERT_TRUE(lock_file::try_lock(first));
    EXPECT_EQ(test_support::read_file(path), "0");

    const LockFileHandle second = lock_file::open(path);
    EXPECT_FALSE(lock_file::try_lock(second));
    lock_file::unlock_and_close(first);
    EXPECT_TRUE(lock_file::try_lock(second));
    lock_file::unlock_and_close(second);
    EXPECT_EQ(test_support::read_file(path), "0");
}

TEST(WindowsSha256, DigestsKnownInputs) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(WindowsLaunch, AMissingProgramIsAFailure) {
    TempDir dir;
    test_support::ScopedCurrentDir here(dir.path());
    EXPECT_EQ(*halvex_launch_program(), ".\\Halvex.exe");
    EXPECT_THROW(spawn_detached({*halvex_launch_program(), "-d"}), std::system_error);
}

// The updater passes on the standard handles only: an inheritable handle of its own (here an
// event) is closed in the child, while a plain start that inherits every handle shows it open.
TEST(WindowsLaunch, OnlyTheStandardHandlesAreInherited) {
    TempDir dir;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ScopedEnv handle("HALVEX_PROBE_HANDLE",
                     std::to_string(reinterpret_cast<std::uintptr_t>(event)));
    const std::wstring filter = L"--gtest_filter=WindowsLaunchProbe.*";
    {
        ScopedEnv result("HALVEX_PROBE_RESULT", path_to_utf8(dir.path() / "plain"));
        Child plain(this_program(), filter);
        EXPECT_EQ(wait_for_file(dir.path() / "plain"), "open");
    }
    {
        ScopedEnv result("HALVEX_PROBE_RESULT", path_to_utf8(dir.path() / "launched"));
        spawn_detached({path_to_utf8(this_program()), "--gtest_filter=WindowsLaunchProbe.*"});
        EXPECT_EQ(wait_for_file(dir.path() / "launched"), "closed");
    }
    ::CloseHandle(event);
}

// A running program's file is renamed aside and replaced; the aside file is deleted at once
// when Windows allows it, else by the finishing step of a later run, which the journal names.
TEST(WindowsRunningProgram, IsReplacedThroughTheRootTransaction) {
    TempDir root_dir, source_dir;
    const fs::path root = root_dir.path();
    fs::copy_file(this_program(), root / "Halvex.exe");
    test_support::write_file(source_dir.path() / "Halvex.exe", "new program");
    ScopedEnv hold("HALVEX_PROBE_HOLD", "1");
    Child running(root / "Halvex.exe", L"--gtest_filter=WindowsLaunchProbe.*");
    ASSERT_TRUE(running.running());

    const TreeCopyPlan plan = _plan_tree_copy(source_dir.path(), root);
    {
        RootTransaction copy(root, plan.entries);
        for (std::size_t i = 0; i < plan.entries.size(); ++i) {
            if (plan.entries[i].folder) {
                copy.make_folder(i);
            } else {
                copy.put_file(i, plan.source / path_from_utf8(plan.entries[i].rel));
            }
        }
        copy.commit();
    }
    EXPECT_TRUE(running.running());
    EXPECT_EQ(test_support::read_file(root / "Halvex.exe"), "new program");

    const fs::path journal = UpdateJournal::file_path(root);
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root)) {
            if (entry.path().filename() != "Halvex.exe" && entry.path().filename() != "update") {
                names.push_back(path_to_utf8(entry.path().filename()));
            }
        }
        return names;
    };
    RecordProperty("aside_deleted_at_commit", fs::exists(journal) ? "no" : "yes");
    if (fs::exists(journal)) {  // the aside file is still in use
        const JournalRecord record = journal_from_text(test_support::read_file(journal));
        EXPECT_TRUE(record.committed);
        EXPECT_EQ(leftovers().size(), 1u);
        running.end();
        EXPECT_TRUE(_finish_copy(root, record.copy_tag, record.copy_entries));
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST(WindowsTempDir, TheStandardFolderIsTheUsersOwnWhateverTempAndTmpSay) {
    TempDir dir;
    const fs::path standard = temp_folder::standard_temp_dir();
    EXPECT_TRUE(standard.is_absolute());
    EXPECT_EQ(standard.filename(), "Temp");
    ScopedEnv tmpdir("TMPDIR", std::nullopt), temp("TEMP", path_to_utf8(dir.path())),
        tmp("TMP", path_to_utf8(dir.path()));
    EXPECT_EQ(temp_folder::standard_temp_dir(), standard);
    EXPECT_EQ(system_temp_dir(), dir.path());
}

// Names outside the ANSI code page reach the file system as they are and come back the same.
TEST(WindowsFileNames, ChineseNamesRoundTrip) {
    TempDir dir;
    TargetFolder target(dir.path());
    const std::vector<std::string> components = {"资源", "中文文件.txt"};
    target.write_file(components, [done = false](char* buffer, std::size_t) mutable {
        if (done) {
            return std::size_t{0};
        }
        done = true;
        buffer[0] = 'x';
        return std::size_t{1};
    });
    EXPECT_TRUE(
        fs::is_regular_file(dir.path() / L"\u8d44\u6e90" / L"\u4e2d\u6587\u6587\u4ef6.txt"));
    EXPECT_EQ(path_to_utf8(fs::directory_iterator(dir.path())->path().filename()), "资源");
}

TEST(WindowsFileNames, NamesWindowsCannotHoldAreRefusedBeforeAnythingIsCreated) {
    const std::vector<std::vector<std::string>> cases = {
        {"CON"},   {"aux.txt"},      {"sub", "Nul"}, {"com1", "file"},
        {"name."}, {"dir ", "file"}, {"a:b"},        {"a?"},
    };
    for (const auto& components : cases) {
        TempDir dir;
        TargetFolder target(dir.path());
        EXPECT_THROW(
            target.write_file(components, [](char*, std::size_t) { return std::size_t{0}; }),
            std::system_error)
            << components.back();
        EXPECT_TRUE(fs::is_empty(dir.path())) << components.back();
    }
}

}  // namespace
}  // namespace updater
