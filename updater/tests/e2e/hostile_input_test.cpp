// End-to-end: the real HalvexUpdater against a hostile environment and hostile input: a console
// that has gone away, metadata that is nested without end or counts past any limit, files that
// are not files, and archives whose members share data or inflate beyond reason.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>

#include "support/installation.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Installation;
using test_support::read_file;
using test_support::write_file;
using test_support::write_zip;

TEST(HostileEnvironment, ALostConsoleNeverStopsTheUpdate) {
    Installation inst;
    write_zip(inst.new_version() / "pkg.zip", {{"a.txt", "new"}, {"b/c.txt", "new too"}});
    test_support::TempDir io;
    test_support::ChildSetup setup;
    setup.cwd = inst.root();
    for (const auto& [name, value] : inst.env()) {
        setup.env[name] = value;
    }
    setup.stderr_path = io.path() / "err";
#ifdef _WIN32
    // The harness opens the program's output by name: a named pipe, whose reading end goes as
    // soon as the updater holds the writing end. Every write after that fails.
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\halvex_lost_console_" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE reader = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND,
                                             PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    setup.stdout_path = pipe_name;
    test_support::ChildProcess updater({HALVEX_UPDATER_BIN, "-update"}, setup);
    ::CloseHandle(reader);
    const int status = updater.wait();
#else
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);  // the reader is gone before the updater writes its first line
    setup.stdout_fd = ends[1];
    const int status = test_support::ChildProcess({HALVEX_UPDATER_BIN, "-update"}, setup).wait();
    ::close(ends[1]);
#endif

    EXPECT_EQ(status, 0) << read_file(io.path() / "err");
    EXPECT_EQ(read_file(inst.root() / "a.txt"), "new");
    EXPECT_EQ(read_file(inst.root() / "b" / "c.txt"), "new too");
    EXPECT_TRUE(fs::exists(inst.update_back() / "pkg.zip"));
    EXPECT_TRUE(inst.temp_leftovers().empty());
    // The log has every record, to the restart.
    const std::string log = inst.log();
    for (const std::string& record :
         {std::string("INFO [解压] 解压完成，共成功解压 2/2 个文件"),
          std::string("INFO 更新文件处理成功，准备备份包并重启主程序"),
          "INFO 重启/启动 Halvex 进程: " + updater::halvex_launch_program().value()}) {
        EXPECT_NE(log.find(record), std::string::npos) << record;
    }
    const auto starts = inst.starts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["sigpipe_ignored"], false)
        << "the restarted main application gets the default broken-pipe signal back";
}

// A count of attempts that no run could have written is still counted: one below 0 counts as 0
// (the package is applied), one too large to count counts as beyond the limit of attempts (the
// package is dropped). A count at the limit stays there when raised: it never wraps round to a
// small or negative number.
TEST(HostileInput, AttemptsThatNoRunWroteAreCountedAndTheRaiseSaturates) {
    const struct {
        const char* attempts;
        const char* raised;
        bool applied;
    } cases[] = {
        {"-1", "1", true},
        {"-9223372036854775808", "1", true},
        {"-0.5", "1.0", true},
        {"1.5", "2.5", true},
        {"9223372036854775807", "9007199254740992", false},
        {"18446744073709551615", "9007199254740992", false},
        {"18446744073709551616", "9.007199254740992e+15", false},
        {"9007199254740993", "9007199254740992", false},
        {"1e300", "9.007199254740992e+15", false},
        {"9007199254740992", "9007199254740992", false},
        {"9007199254740991", "9007199254740992", false},
        {"9.007199254740992e15", "9.007199254740992e+15", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        Installation inst;
        write_zip(inst.new_version() / "pkg.zip", {{"f.txt", "new"}});
        const std::string metadata =
            std::string(R"({"source": "other", "attempts": )") + c.attempts + "}";
        write_file(inst.new_version() / "update_metadata.json", metadata);
        const auto result = inst.run_updater({"-update"});
        EXPECT_NE(inst.log().find(std::string("INFO 读取更新信息：metadata={\"source\":\"other\","
                                              "\"attempts\":") +
                                  c.raised + "}"),
                  std::string::npos)
            << inst.log();
        EXPECT_FALSE(fs::exists(inst.new_version() / "pkg.zip"));
        if (c.applied) {
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            EXPECT_EQ(read_file(inst.root() / "f.txt"), "new");
            EXPECT_EQ(inst.starts(1).size(), 1u);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "更新尝试次数超过限制，已清理旧更新包\n");
            EXPECT_FALSE(fs::exists(inst.root() / "f.txt"));
        }
    }
}

// A metadata file nested a million levels deep (2 MB) counts as unreadable, as text that is not
// JSON does: one ERROR record, no attempt counted, the package applied by validated extraction,
// and the file retired beside it. Nothing on the way (the DEBUG record of the record read
// included) recurses into it.
TEST(HostileInput, MetadataNestedAMillionLevelsDeepIsUnreadable) {
    Installation inst;
    write_zip(inst.new_version() / "pkg.zip", {{"f.txt", "new"}});
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    write_file(inst.new_version() / "update_metadata.json", deep);
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(inst.root() / "f.txt"), "new");
    EXPECT_NE(inst.log().find("ERROR 读取更新元数据失败: JSON nested deeper than 512 levels\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("检测到更新包: pkg.zip 来源: unknown 模式: full 版本: \n"),
              std::string::npos);
    EXPECT_EQ(read_file(inst.update_back() / "pkg.zip.metadata.json"), deep);
    EXPECT_EQ(inst.starts(1).size(), 1u);
}

// The bomb of a small package that lists one member forty times: refused when the archive is
// opened, before anything is written, at the cost of one countdown (not one per member). The
// validated extraction then takes its fatal path: package and metadata deleted, Halvex started.
TEST(HostileInputSlow, AnArchiveListingOneMembersDataManyTimesCostsOneFailure) {
    Installation inst;
    const fs::path pkg = inst.new_version() / "bomb.zip";
    std::string data;
    for (int i = 0; data.size() < 64 * 1024; ++i) {
        data += std::to_string(i * 7919 % 10007) + ",";  // compresses, but not by much
    }
    std::vector<test_support::FixtureMember> members;
    std::vector<std::string> sharing;
    for (int i = 0; i < 40; ++i) {
        members.push_back({"m" + std::to_string(i) + ".bin", data});
        if (i > 0) {
            sharing.push_back(members.back().name);
        }
    }
    write_zip(pkg, members);
    test_support::share_member_data(pkg, "m0.bin", sharing);

    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "更新文件处理失败\n");
    EXPECT_NE(
        result.out.find("[解压] ✗ 严重错误: 解压过程出错: members 'm0.bin' and 'm1.bin' share "
                        "data in the archive: archive refused\n"),
        std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("正在解压"), std::string::npos) << "no member was written";
    size_t countdowns = 0;
    for (auto at = result.out.find("[解压] 等待5秒后继续..."); at != std::string::npos;
         at = result.out.find("[解压] 等待5秒后继续...", at + 1)) {
        ++countdowns;
    }
    EXPECT_EQ(countdowns, 1u);
    EXPECT_FALSE(fs::exists(inst.root() / "m0.bin"));
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_TRUE(inst.temp_leftovers().empty());
    EXPECT_EQ(inst.starts(1).size(), 1u);
}

}  // namespace
