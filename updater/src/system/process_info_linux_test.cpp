#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "system/process_info.hpp"

namespace updater {
namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A child process that runs until told to end; its command name holds blanks and parentheses,
// as a process's name may.
class Child {
  public:
    // Returns once the child has set its name.
    Child() {
        int fds[2];
        int ready[2];
        if (::pipe(fds) != 0 || ::pipe(ready) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, "x) 1 2 (y", 0, 0, 0);
            (void)!::write(ready[1], "r", 1);
            char c;
            (void)!::read(fds[0], &c, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        ::close(ready[1]);
        release_ = fds[1];
        char c;
        const bool named = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (!named) {
            throw std::runtime_error("the child ended before it set its name");
        }
    }
    ~Child() {
        end();
        reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Ends the child and waits until it is a zombie (ended, not yet reaped).
    void end() {
        if (release_ < 0) {
            return;
        }
        ::close(release_);
        release_ = -1;
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    void reap() {
        if (!reaped_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
        }
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool reaped_ = false;
};

TEST(ProcessInfoLinux, FollowsAProcessFromStartThroughZombieToGone) {
    const double before = now_seconds();
    Child child;
    const double after = now_seconds();

    const auto process = find_process(child.pid());
    EXPECT_EQ(process->pid(), child.pid());
    // The boot time has whole seconds only, so allow a little on each side.
    EXPECT_GE(process->create_time(), before - 2.0);
    EXPECT_LE(process->create_time(), after + 2.0);
    EXPECT_TRUE(process->is_running());
    EXPECT_TRUE(pid_exists(child.pid()));

    child.end();  // now a zombie: it has ended
    EXPECT_FALSE(process->is_running());
    EXPECT_TRUE(pid_exists(child.pid()));
    EXPECT_EQ(find_process(child.pid())->create_time(), process->create_time());

    child.reap();
    EXPECT_FALSE(process->is_running());
    EXPECT_FALSE(pid_exists(child.pid()));
    EXPECT_THROW(find_process(child.pid()), NoSuchProcess);
}

TEST(ProcessInfoLinux, SameCreationTimeForTheSameProcessOnEveryLookUp) {
    const long long self = current_process_id();
    EXPECT_EQ(self, static_cast<long long>(::getpid()));
    const double first = find_process(self)->create_time();
    EXPECT_EQ(find_process(self)->create_time(), first);
    EXPECT_LT(first, now_seconds());
    EXPECT_TRUE(find_process(self)->is_running());
}

TEST(ProcessInfoLinux, IdentifiersThatNoProcessCanHave) {
    for (long long pid : {0LL, -1LL, 1LL << 40}) {
        EXPECT_THROW(find_process(pid), NoSuchProcess) << pid;
        EXPECT_FALSE(pid_exists(pid)) << pid;
    }
}

}  // namespace
}  // namespace updater
