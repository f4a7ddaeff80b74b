/*
 * Takes, holds and drops the single-instance lock by way of the platform's lock_file functions;
 * the stored handle is what marks the lock as held.
 */
#include "system/instance_lock.hpp"

#include "system/sha256.hpp"
#include "system/temp_dir.hpp"

namespace updater {

namespace fs = std::filesystem;

SingleInstanceLock::SingleInstanceLock(std::string key) : lock_key(std::move(key)) {}

SingleInstanceLock::~SingleInstanceLock() {
    if (_fp) {
        lock_file::close_quietly(*_fp);
    }
}

fs::path SingleInstanceLock::_make_lock_path(const std::string& key) {
    const std::string h = sha256_hex(key).substr(0, 16);
    return system_temp_dir() / ("halvex_single_instance_" + h + ".lock");
}

bool SingleInstanceLock::acquire() {
    if (_fp) {
        return true;
    }
    lock_path = _make_lock_path(lock_key);
    fs::create_directories(lock_path->parent_path());
    // Clears the reason left by an earlier attempt, so refusal() speaks only of this one.
    refusal_.reset();
    LockFileHandle file;
    try {
        file = lock_file::open(*lock_path);
    } catch (const LockFileRefused& e) {
        refusal_ = e.what();
        return false;
    }
    if (!lock_file::try_lock(file)) {
        lock_file::close_quietly(file);
        return false;
    }
    _fp = file;
    return true;
}

void SingleInstanceLock::release() {
    if (!_fp) {
        return;
    }
    // The handle is forgotten before the call that may throw; otherwise the destructor would close
    // the same handle a second time.
    const LockFileHandle file = *_fp;
    _fp.reset();
    lock_file::unlock_and_close(file);
}

}  // namespace updater
