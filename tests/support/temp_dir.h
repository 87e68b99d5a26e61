// A temporary folder for one test, removed with everything left in it when the test is done.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

class TempDir {
 public:
  // A new folder under the system's temporary folder; throws when none can be made.
  TempDir();
  // Removes the folder and what is in it, folders a test made unwritable included.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of a file in the folder.
  std::string file(const std::string& name) const;
  // Writes the bytes into a file of the folder, replacing what it held; returns its path.
  std::string write(const std::string& name, const std::string& bytes) const;
  // Lets every user enter and read the folder, for a child that gives up root.
  void open_to_others() const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
