// Making, filling and removing a test's temporary folder.
#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace test_support {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so after success the pattern itself is the folder's
  // path.
  std::string pattern = (fs::temp_directory_path() / "tq580-test.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern + ": " +
                             std::system_category().message(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Each folder (not a link to one elsewhere) is opened up before the walk goes into it.
  std::error_code walk;
  // The error_code overloads keep a failed step from throwing out of the destructor.
  fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, walk);
  for (; !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::directory) {
      // This must come before it.increment, which is what descends into the folder; remove_all
      // also needs write permission on a folder to delete its entries.
      fs::permissions(it->path(), fs::perms::owner_all, ignored);
    }
  }
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return (path_ / name).string(); }

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
  // The stream is a temporary, closed at the end of this statement, so the bytes are written out
  // before the caller gets the path.
  std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << bytes;
  return file(name);
}

void TempDir::open_to_others() const {
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace test_support
