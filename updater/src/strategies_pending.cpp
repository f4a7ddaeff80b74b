// The repository hotfix is not part of this build yet. A package that asks for it is refused:
// the driver then reports the failure and the package stays for a later updater.
#include "log.hpp"
#include "strategies.hpp"

namespace updater {
namespace {

bool refuse(const char* what) {
    update_logger->error("此版本的更新程序尚不支持{}，更新包保留待后续处理", what);
    return false;
}

}  // namespace

bool apply_github_hotfix(const std::filesystem::path&, const Json&) {
    return refuse("仓库热更新");
}

}  // namespace updater
