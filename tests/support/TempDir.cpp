/*
 * Creates a uniquely named directory with mkdtemp and deletes the tree in the destructor.
 * Construction throws when the directory can't be made, while cleanup ignores errors, because a
 * destructor must not throw. Before deleting, it restores the owner's rights, without which
 * entries in a locked directory couldn't be listed or removed.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testsupport {

TempDir::TempDir(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
    // zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Permissions may have been taken away by a test; give them back first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The increment descends only after this body has run, so a directory gets its rights back
        // before it is opened. Links are left out because permissions() follows them and could
        // change a directory outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The iterator visits entries below path_ but not path_ itself.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    // Binary mode writes the content byte for byte and an existing file is replaced; the stream
    // closes on return, so the caller can read the file at once.
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

}  // namespace testsupport
