// The main application's single-instance lock. The main application holds it while it runs; the
// updater takes it to learn that no instance runs any more, and keeps it until it exits.
//
// Lock file: "halvex_single_instance_{h}.lock" in the system's temporary folder, {h} the first
// 16 lower-case hexadecimal digits of the SHA-256 digest of the instance key's UTF-8 bytes. The
// file is never truncated and never deleted. POSIX: an exclusive non-blocking flock on the whole
// file (empty file). Windows: a non-blocking lock of the byte at offset 0 (the file holds "0").
// The open file is never inherited by programs this process starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace updater {

// The open lock file: a file descriptor on POSIX systems, a HANDLE on Windows.
using LockFileHandle = std::intptr_t;

// The lock file is a symbolic link (on Windows a reparse point) or not a regular file. The lock
// file's folder is shared by every user, so such a file may have been planted to make this
// process create or lock a file elsewhere: it is never followed, and the lock counts as one that
// cannot be taken.
class LockFileRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The module's one lock class. Unlike the module's other private helpers its name has no leading
// underscore: a name that begins with an underscore and a capital letter is reserved to the
// compiler and the standard library in every scope of C++.
class SingleInstanceLock {
  public:
    explicit SingleInstanceLock(std::string key);
    // Closing the file drops the lock.
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Full path of the lock file for `key`.
    static std::filesystem::path _make_lock_path(const std::string& key);

    // True if this process now holds the lock, false if it could not be taken (held by another
    // process, a lock file that is a link or not a regular file, or any other locking failure).
    // Throws when the folder cannot be created or the file cannot be opened.
    bool acquire();

    // Why the last acquire refused the lock file (LockFileRefused), or nothing.
    const std::optional<std::string>& refusal() const { return refusal_; }

    // Drops the lock if held. The file is forgotten even when unlocking or closing fails; such a
    // failure is then thrown.
    void release();

    bool held() const { return _fp.has_value(); }

    const std::string lock_key;  // the instance key (UTF-8), fixed at construction
    std::optional<std::filesystem::path> lock_path;  // recomputed at every acquire

  private:
    std::optional<LockFileHandle> _fp;  // present exactly while the lock is held
    std::optional<std::string> refusal_;
};

namespace lock_file {

// Platform part of the lock (instance_lock_<platform>.cpp).

// Opens (creating, never truncating) the lock file for reading and appending, not inheritable,
// without following a link. Throws LockFileRefused for a link or a file that is not a regular
// file, std::system_error for other failures.
LockFileHandle open(const std::filesystem::path& path);

// Takes the lock without blocking; false on any failure.
bool try_lock(LockFileHandle file);

// Unlocks and closes; closes also when unlocking fails. Throws std::system_error on failure.
void unlock_and_close(LockFileHandle file);

// Closes, ignoring failures.
void close_quietly(LockFileHandle file) noexcept;

}  // namespace lock_file

}  // namespace updater
