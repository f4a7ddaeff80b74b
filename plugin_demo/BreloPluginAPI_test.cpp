// Tests of the native build of the demo plug-in, loaded the way the stand-in host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host.hpp"

namespace {

namespace fs = std::filesystem;
using brelo_standin::LoadedPlugin;
using brelo_standin::PluginExports;
using brelo_standin::PluginLoadError;

// The hooks share one function type, so tests can call all four in a loop.
std::vector<BreloEventHook> hooks_of(const PluginExports& plugin) {
    return {plugin.on_resource_event, plugin.on_controller_event, plugin.on_tasker_event,
            plugin.on_context_event};
}

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string. If it fails, the constructor throws and the destructor does not run, so nothing
        // is removed.
        std::string pattern = (fs::temp_directory_path() / "brelo_plugin_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // A copy would remove the same folder a second time, possibly while the first owner still uses
    // it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        // With an error code, remove_all reports a file system failure there instead of throwing
        // out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

bool is_loaded(const char* soname) {
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does
    // not load it. A handle obtained this way still adds a reference, which must be given back or
    // the library would stay loaded.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

TEST(BreloPluginDemo, AnswersBothVersionQueriesWithConstants) {
    const LoadedPlugin plugin = LoadedPlugin::load(PLUGIN_PATH);
    const PluginExports& exports = plugin.exports();

    const char* version = exports.get_plugin_version();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::strlen(version), 6u);
    EXPECT_STREQ(version, "v1.0.1");
    // Comparing the pointers, not the text, checks that repeated calls give the same address.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exports.get_plugin_version(), version);
        EXPECT_EQ(exports.get_api_version(), 1);
    }
}

TEST(BreloPluginDemo, VersionTextIsReadOnly) {
    const LoadedPlugin plugin = LoadedPlugin::load(PLUGIN_PATH);
    const char* version = plugin.exports().get_plugin_version();
    // The write runs in a child process, so the crash it must cause does not end the test program.
    // volatile keeps the compiler from dropping the store, and the empty pattern accepts whatever
    // the child prints.
    EXPECT_DEATH(*const_cast<volatile char*>(version) = 'x', "");
}

TEST(BreloPluginDemo, HooksReturnWithoutReadingTheirArguments) {
    const LoadedPlugin plugin = LoadedPlugin::load(PLUGIN_PATH);
    const PluginExports& exports = plugin.exports();
    const char* version = exports.get_plugin_version();

    // Pointers that must never be followed: reading through any of them would crash.
    void* bad = reinterpret_cast<void*>(std::uintptr_t{8});
    // Addresses 8 and 16 lie in the first page, which is normally unmapped.
    const char* bad_text = reinterpret_cast<const char*>(std::uintptr_t{16});
    int source = 0;
    struct Arguments {
        void* source;
        const char* message;
        const char* details_json;
        void* user_data;
    };
    // The three rows cover null pointers, ordinary valid arguments and pointers that cannot be
    // read.
    const Arguments cases[] = {
        {nullptr, nullptr, nullptr, nullptr},
        {&source, "resource.loaded", R"({"path":"resource"})", &source},
        {bad, bad_text, bad_text, bad},
    };
    for (BreloEventHook hook : hooks_of(exports)) {
        for (const Arguments& a : cases) {
            hook(a.source, a.message, a.details_json, a.user_data);
        }
    }
    // The second row passed the address of source as both object and user data, so a hook that
    // wrote through either would show here.
    EXPECT_EQ(source, 0);
    EXPECT_EQ(exports.get_plugin_version(), version);
    EXPECT_EQ(exports.get_api_version(), 1);
}

TEST(BreloPluginDemo, ServesManyThreadsAtOnce) {
    const LoadedPlugin plugin = LoadedPlugin::load(PLUGIN_PATH);
    const PluginExports& exports = plugin.exports();
    const char* version = exports.get_plugin_version();

    std::atomic<int> wrong{0};
    // Start gate: the threads spin until go is set, so that their calls overlap instead of running
    // one after another as each thread is created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            // Each thread makes 20000 rounds of two queries and four hooks, so the eight threads
            // make 640000 hook calls in total.
            for (int i = 0; i < 20000; ++i) {
                if (exports.get_plugin_version() != version || exports.get_api_version() != 1) {
                    ++wrong;
                }
                for (BreloEventHook hook : hooks_of(exports)) {
                    hook(nullptr, "event", "{}", nullptr);
                }
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Read after the joins, when no thread can still add to the count.
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_STREQ(version, "v1.0.1");
}

TEST(BreloPluginDemo, BringsTheFrameworkLibrariesAlong) {
    // Without these checks the test would prove nothing: a library already in the process would
    // seem to have come with the plug-in.
    ASSERT_FALSE(is_loaded("libBreloUtils.so"));
    ASSERT_FALSE(is_loaded("libBreloFramework.so"));
    {
        const LoadedPlugin plugin = LoadedPlugin::load(PLUGIN_PATH);
        EXPECT_TRUE(is_loaded("libBreloUtils.so"));
        EXPECT_TRUE(is_loaded("libBreloFramework.so"));
    }
    // The inner scope has ended, so the plug-in's destructor has closed its handle.
    EXPECT_FALSE(is_loaded("libBreloFramework.so")) << "unloaded with the plug-in";
}

// The plug-in copied into a folder of its own with some of the framework's libraries beside it.
struct FolderCase {
    const char* name;
    bool with_utils;
    bool with_framework;
    const char* missing;  // the library the loader must name, or nullptr when loading succeeds
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.name;
}

class PluginFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(PluginFolder, NeedsBothFrameworkLibrariesBesideIt) {
    const FolderCase& c = GetParam();
    const TempFolder folder;
    fs::copy_file(PLUGIN_PATH, folder.path() / "libBreloPluginDemo.so");
    if (c.with_utils) {
        fs::copy_file(UTILS_PATH, folder.path() / "libBreloUtils.so");
    }
    if (c.with_framework) {
        fs::copy_file(FRAMEWORK_PATH, folder.path() / "libBreloFramework.so");
    }
    const std::string path = (folder.path() / "libBreloPluginDemo.so").string();

    if (c.missing == nullptr) {
        // Declared after folder, so the library is unloaded before its folder is removed.
        const LoadedPlugin plugin = LoadedPlugin::load(path);
        EXPECT_STREQ(plugin.exports().get_plugin_version(), "v1.0.1");
        return;
    }
    try {
        // FAIL returns from the test and throws nothing, so the handler below sees only the
        // loader's exception.
        LoadedPlugin::load(path);
        FAIL() << "loaded without " << c.missing;
    } catch (const PluginLoadError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("cannot load plug-in '" + path + "'"), std::string::npos) << message;
        // Only parts of the message are matched, since the loader adds wording of its own around
        // them.
        EXPECT_NE(message.find(std::string(c.missing) + ": cannot open shared object file"),
                  std::string::npos)
            << message;
    }
}

// The loader stops at the first library it cannot open, so the case with neither expects only
// libBreloUtils.so. The case name ends the test's name, as in
// NeedsBothFrameworkLibrariesBesideIt/Both.
INSTANTIATE_TEST_SUITE_P(
    Libraries, PluginFolder,
    testing::Values(FolderCase{"Both", true, true, nullptr},
                    FolderCase{"WithoutFramework", true, false, "libBreloFramework.so"},
                    FolderCase{"WithoutUtils", false, true, "libBreloUtils.so"},
                    FolderCase{"WithNeither", false, false, "libBreloUtils.so"}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST(PluginHost, RejectsLibrariesWithoutTheirOwnExports) {
    struct Case {
        const char* path;
        const char* missing;
    };
    // The first library has none of the six functions; the second defines only GetPluginVersion
    // itself.
    const Case cases[] = {
        {UTILS_PATH,
         "GetPluginVersion, GetApiVersion, OnResourceEvent, OnControllerEvent, OnTaskerEvent, "
         "OnContextEvent"},
        // Its dependency, the demo plug-in, defines the other five: they are not its own.
        {PARTIAL_PLUGIN_PATH,
         "GetApiVersion, OnResourceEvent, OnControllerEvent, OnTaskerEvent, OnContextEvent"},
    };
    for (const Case& c : cases) {
        try {
            LoadedPlugin::load(c.path);
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const PluginLoadError& e) {
            // The whole text is compared, so the order of the missing names and the separator
            // between them are checked too.
            EXPECT_EQ(std::string(e.what()),
                      std::string("plug-in '") + c.path + "' does not export " + c.missing);
        }
    }
}

}  // namespace
