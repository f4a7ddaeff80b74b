/*
 * Turns an exception and the chain nested in it into text by recursion: append_trace writes one
 * failure, rethrows what is nested in it so that a handler can catch it, and calls itself on that.
 * error_type_name supplies the short type name that opens each entry.
 */
#include "base/error_trace.hpp"

#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace updater {

std::string error_type_name(const std::exception& e) {
    std::string name = typeid(e).name();
#if defined(__GNUG__)
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it
    // fails, the name stays mangled.
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) {
        name = demangled.get();
    }
#endif
    // std::throw_with_nested wraps the thrown type in a template of the library's own:
    // "std::_Nested_exception<std::runtime_error>" is named by what it wraps.
    if (const auto open = name.find('<'); open != std::string::npos) {
        const auto close = name.rfind('>');
        name = close != std::string::npos && close > open ? name.substr(open + 1, close - open - 1)
                                                          : name.substr(0, open);
    }
    // Must follow the unwrapping above: cut first, the nested wrapper's name would end up as
    // "runtime_error>".
    if (const auto colon = name.rfind("::"); colon != std::string::npos) {
        name.erase(0, colon + 2);
    }
    if (const auto blank = name.rfind(' '); blank != std::string::npos) {
        name.erase(0, blank + 1);  // "class std::..." on some compilers
    }
    return name;
}

namespace {

void append_trace(std::string& out, const std::exception& e) {
    out += error_type_name(e);
    out += ": ";
    out += e.what();
    try {
        // Returns quietly when nothing is nested in `e`, which ends the recursion.
        std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
        out += "\n  caused by ";
        append_trace(out, nested);
    } catch (...) {
        out += "\n  caused by a failure of unknown type";
    }
}

}  // namespace

std::string error_trace(const std::exception& e) {
    std::string out;
    append_trace(out, e);
    return out;
}

}  // namespace updater
