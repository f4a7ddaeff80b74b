/*
 * Writes files and folders below one root by passing path components to the platform's open root,
 * which the constructor opens once. Content is pulled from the caller's source through one shared
 * buffer, so a source must not call back into the same TargetFolder.
 */
#include "fs/target_folder.hpp"

#include <stdexcept>
#include <vector>

#include "base/lexical_path.hpp"
#include "fs/target_folder_platform.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = 256 * 1024;

}  // namespace

namespace target_io {

fs::path path_below(const fs::path& root, std::span<const std::string> components) {
    fs::path path = root;
    for (const auto& c : components) {
        // Appending an absolute path would replace everything built so far, so components must be
        // plain names.
        path /= path_from_utf8(c);
    }
    return path;
}

std::string about(const char* action, const fs::path& path) {
    std::string text(action);
    text += " '";
    text += path_to_utf8(path);
    text += '\'';
    return text;
}

}  // namespace target_io

struct TargetFolder::Impl {
    fs::path root;
    std::unique_ptr<target_io::OpenRoot> folder;
    std::vector<char> buffer;
};

TargetFolder::TargetFolder(const fs::path& root) : impl_(std::make_unique<Impl>()) {
    impl_->root = root;
    impl_->folder = target_io::open_root(root);
}

TargetFolder::~TargetFolder() = default;

fs::path TargetFolder::path_of(std::span<const std::string> components) const {
    return target_io::path_below(impl_->root, components);
}

void TargetFolder::make_folders(std::span<const std::string> components) {
    impl_->folder->make_folders(components);
}

bool TargetFolder::write_file(std::span<const std::string> components, const ChunkSource& source) {
    // Checked first, since size() - 1 would wrap around on an empty span.
    if (components.empty()) {
        throw std::invalid_argument("no file name");
    }
    // {"sub", "a.txt"} splits into folder {"sub"} and name "a.txt". Stays outside the try: if
    // creation throws, there is no file to discard.
    const std::unique_ptr<target_io::OpenFile> file =
        impl_->folder->create_file(components.first(components.size() - 1), components.back());
    try {
        if (impl_->buffer.empty()) {
            impl_->buffer.resize(WRITE_BUFFER_SIZE);
        }
        for (;;) {
            const std::size_t n = source(impl_->buffer.data(), impl_->buffer.size());
            if (n == 0) {
                break;
            }
            file->write(impl_->buffer.data(), n);
        }
        // Inside the try, so that a failed close also removes the file.
        return file->close();
    } catch (...) {
        file->discard();
        throw;
    }
}

}  // namespace updater
