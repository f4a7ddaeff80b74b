// The full update and the mirror hotfix are not part of this build yet. A package that asks for
// one of them is refused: the driver then reports the failure and the package stays for a later
// updater.
#include "log.hpp"
#include "strategies.hpp"

namespace updater {
namespace {

bool refuse(const char* what) {
    update_logger->error("此版本的更新程序尚不支持{}，更新包保留待后续处理", what);
    return false;
}

}  // namespace

bool perform_full_update(const std::filesystem::path&, const std::filesystem::path&, Json&) {
    return refuse("全量更新");
}

bool apply_mirror_hotfix(const std::filesystem::path&) {
    return refuse("镜像热更新");
}

}  // namespace updater
