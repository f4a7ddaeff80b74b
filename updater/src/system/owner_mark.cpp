#include "system/owner_mark.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/lexical_path.hpp"
#include "system/process_info.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Creation times are computed from clock ticks; the same process always gives the same value,
// and another process with the same identifier is created at least a tick later.
constexpr long long CREATE_TIME_TOLERANCE_MS = 5;

long long to_ms(double seconds) {
    return std::llround(seconds * 1000.0);
}

// Reads a decimal number at the start of `text` and drops it from `text`.
std::optional<long long> take_number(std::string_view& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value < 0) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

const OwnerMark& current_owner_mark() {
    // Computed again after a fork: a child is another process.
    static OwnerMark mark;
    const long long pid = current_process_id();
    if (mark.pid != pid) {
        mark.pid = pid;
        try {
            mark.create_ms = to_ms(find_process(pid)->create_time());
        } catch (const std::exception&) {
            mark.create_ms = 0;  // cannot be read: later runs then never take our work as stale
        }
    }
    return mark;
}

std::string owner_mark_text(const OwnerMark& mark) {
    // Built with fmt rather than `"p" + std::to_string(...)`, for which GCC 12 gives a false
    // -Wrestrict warning in optimised builds.
    return fmt::format("p{}t{}", mark.pid, mark.create_ms);
}

std::optional<OwnerMark> parse_owner_mark(std::string_view text) {
    if (!text.starts_with('p')) {
        return std::nullopt;
    }
    text.remove_prefix(1);
    const auto pid = take_number(text);
    if (!pid || !text.starts_with('t')) {
        return std::nullopt;
    }
    text.remove_prefix(1);
    const auto create_ms = take_number(text);
    if (!create_ms || *pid == 0 || !(text.empty() || text.starts_with('_'))) {
        return std::nullopt;
    }
    return OwnerMark{*pid, *create_ms};
}

bool owner_is_gone(const OwnerMark& mark) {
    if (!pid_exists(mark.pid)) {
        return true;
    }
    if (mark.create_ms == 0) {
        return false;  // its creation time was unknown: the identifier alone cannot tell
    }
    try {
        const auto process = find_process(mark.pid);
        if (!process->is_running()) {
            return true;  // ended, not yet reaped by its parent
        }
        return std::llabs(to_ms(process->create_time()) - mark.create_ms) >
               CREATE_TIME_TOLERANCE_MS;
    } catch (const NoSuchProcess&) {
        return true;
    } catch (const std::exception&) {
        return false;  // cannot tell: leave its work alone
    }
}

}  // namespace updater
