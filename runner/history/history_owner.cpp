// Root is refused a history in another user's folder rather than making its files there owned by
// that user: the folder's owner can put a link at any name in it (the database, its log, its lock
// file) that root's open would follow into a file anywhere, and a file root made there would be
// root's, which the service running as that user could not write afterwards.
#include "runner/history/history_owner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace {

// The user's name, or empty when the system knows no user of that id.
std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return entry.pw_name;
}

}  // namespace

std::string refusal_as_root(const std::string& path) {
  if (::geteuid() != 0) return {};
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat st {};
  // a folder that cannot be looked at is told of by the open
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return {};
  const std::string name = user_name(st.st_uid);
  const std::string as_that_user = name.empty() ? "setpriv --reuid=" + std::to_string(st.st_uid) +
                                                      " --regid=" + std::to_string(st.st_gid) +
                                                      " --clear-groups -- smdhost ..."
                                                : "runuser -u " + name + " -- smdhost ...";
  return "its folder " + folder + " belongs to " +
         (name.empty() ? "the user id " + std::to_string(st.st_uid) : "the user " + name) +
         ", and smdhost runs as root, which makes and writes no file there; run smdhost as that "
         "user: " +
         as_that_user;
}
