// Loading a plug-in directory: every *.so in it, in name order, and nothing else; a directory
// that cannot be read or holds no plug-in is refused with one line naming it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner/device/plugins.h"
#include "runner_support.h"

namespace {

using runner_test::TempDir;

// Builds plug-in directories in a temporary place and checks what PluginSet::load_dir makes of
// them. The good one mixes links to two real plug-ins with a text file, a name that has .so in its
// middle and a directory named like a module; types() must then list just the two. The refusals
// run from a table, each with a fresh PluginSet and the whole message of its PluginError.
TEST(PluginDir, LoadsEveryModuleOfTheDirectoryAndNothingElse) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("plugins"));
  std::filesystem::create_symlink(TQ580_PLUGIN, dir.file("plugins/tq580.so"));
  std::filesystem::create_symlink(OTHER_PLUGIN, dir.file("plugins/other.so"));
  dir.write("plugins/README", "not a plug-in\n");
  dir.write("plugins/tq580.so.orig", "not a plug-in either\n");
  // The name ends in .so, so this entry has to be left out for being a directory.
  std::filesystem::create_directory(dir.file("plugins/old.so"));
  PluginSet plugins;
  plugins.load_dir(dir.file("plugins"));
  EXPECT_EQ(plugins.types(), (std::vector<std::string>{"other", "tq580"}));
}

TEST(PluginDir, RefusesADirectoryItCannotUse) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("empty"));
  std::filesystem::create_directory(dir.file("broken"));
  dir.write("broken/a.so", "not a module\n");
  struct Case {
    std::string dir;
    std::string message;
  };
  const std::vector<Case> cases{
      {dir.file("missing"), "smdhost: cannot read the plug-in directory " + dir.file("missing") +
                                ": No such file or directory"},
      {dir.file("empty"),
       "smdhost: no plug-in (*.so) in the plug-in directory " + dir.file("empty")},
      {dir.file("broken"),
       "smdhost: plug-in " + dir.file("broken/a.so") + " is truncated or not a shared object"},
  };
  for (const Case& c : cases) {
    PluginSet plugins;
    try {
      plugins.load_dir(c.dir);
      // Reached only when load_dir returns without throwing.
      ADD_FAILURE() << c.dir << " was taken";
    } catch (const PluginError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
