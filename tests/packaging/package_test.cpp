// The two Debian packages: their files at their paths, their dependencies, the configuration
// marked as a conffile and the maintainer scripts, read with dpkg-deb, and lintian's verdict; then
// both unpacked into a temporary root, where smdhost runs with its own plug-in directory and
// library, accepts the example configuration, and the unit and the man pages pass their checkers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// The one version the tests accept: deb() looks for it in the file names, and the control tests
// expect it in the Version field and in smdhost's dependency on the plug-in.
const std::string kVersion = PACKAGE_VERSION;

// Gives each command started through it the same 60000 ms.
test_support::Result run(const std::vector<std::string>& argv) {
  return test_support::run(argv, std::chrono::milliseconds(60000));
}

// The package file of that name, as the package_build test made it.
std::string deb(const std::string& package) {
  // The iteration order is unspecified, so if two files match, for instance for two architectures,
  // either may be returned.
  for (const auto& entry : fs::directory_iterator(PACKAGES_DIR)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 matches at the start of the name only. The underscore after the
    // version matters: with version 1.2, smdhost_1.2_amd64.deb is taken and
    // smdhost_1.2.1_amd64.deb is not. The architecture is left open.
    if (name.rfind(package + "_" + kVersion + "_", 0) == 0 && entry.path().extension() == ".deb") {
      return entry.path().string();
    }
  }
  // ADD_FAILURE marks the test as failed but does not end it, so the caller goes on with an empty
  // path and its dpkg-deb command gets that as its argument.
  ADD_FAILURE() << "no " << package << " package in " << PACKAGES_DIR;
  return {};
}

// Asked for a single field, dpkg-deb prints the bare value and a newline. The newline is cut so
// that callers can compare exactly: in "smdhost\n" the last other character is at 6, so 7
// characters are kept. With nothing but newlines, npos + 1 wraps to 0 and the result is empty.
std::string field(const std::string& package, const std::string& name) {
  const test_support::Result r = run({DPKG_DEB, "--field", deb(package), name});
  EXPECT_TRUE(r.exited(0)) << r.how() << r.err;
  return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
}

// "libc6 (>= 2.34), adduser" -> {"libc6 (>= 2.34)", "adduser"}
std::set<std::string> depends(const std::string& package) {
  std::set<std::string> found;
  std::istringstream in(field(package, "Depends"));
  // An empty field gives no items and so an empty set. Alternatives such as "a | b" hold no comma
  // and stay one item.
  for (std::string item; std::getline(in, item, ',');) {
    found.insert(item.substr(item.find_first_not_of(' ')));
  }
  return found;
}

// Cuts each dependency at its first space, so "libc6 (>= 2.34)" becomes "libc6". Without a space,
// find gives npos and the whole text is kept. Two constraints on one package fall together into
// one name, which is why callers can expect a count of 1.
std::set<std::string> names(const std::set<std::string>& dependencies) {
  std::set<std::string> found;
  for (const std::string& d : dependencies) found.insert(d.substr(0, d.find(' ')));
  return found;
}

// A file that cannot be opened gives an empty string, not an exception, so a missing file shows up
// in the caller's comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parameter of PackageContents: one package and its complete listing.
struct Contents {
  std::string package;
  // Mode and path of each entry, as dpkg-deb --contents lists them.
  std::vector<std::string> entries;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Contents. It keeps failure messages to the package name instead of a dump of the object.
void PrintTo(const Contents& contents, std::ostream* out) { *out << contents.package; }

class PackageContents : public testing::TestWithParam<Contents> {};

TEST_P(PackageContents, HoldsItsFilesAtTheirPathsOwnedByRoot) {
  const test_support::Result r = run({DPKG_DEB, "--contents", deb(GetParam().package)});
  ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
  std::vector<std::string> entries;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    // Reading by whitespace takes the listing's columns in order: "-rw-r--r-- root/root 1234
    // 2024-03-01 10:00 ./etc/smd/smdhost.json" is kept as "-rw-r--r-- ./etc/smd/smdhost.json".
    // Size and date are read only to reach the path.
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    entries.push_back(mode + " " + path);
  }
  // The whole lists are compared, so an extra file, a missing one, a changed mode and a changed
  // order all fail.
  EXPECT_EQ(entries, GetParam().entries);
}

// Each list is in the order of the archive, directories before what they hold. A file added to a
// package needs its line here, at the right place.
INSTANTIATE_TEST_SUITE_P(
    Packages, PackageContents,
    testing::Values(
        Contents{"tq580-plugin",
                 {"drwxr-xr-x ./usr/", "drwxr-xr-x ./usr/lib/", "drwxr-xr-x ./usr/lib/smd/",
                  "drwxr-xr-x ./usr/lib/smd/plugins/", "-rw-r--r-- ./usr/lib/smd/plugins/tq580.so",
                  "drwxr-xr-x ./usr/share/", "drwxr-xr-x ./usr/share/doc/",
                  "drwxr-xr-x ./usr/share/doc/tq580-plugin/",
                  "-rw-r--r-- ./usr/share/doc/tq580-plugin/README.md.gz",
                  "-rw-r--r-- ./usr/share/doc/tq580-plugin/changelog.Debian.gz",
                  "-rw-r--r-- ./usr/share/doc/tq580-plugin/copyright",
                  "drwxr-xr-x ./usr/share/lintian/", "drwxr-xr-x ./usr/share/lintian/overrides/",
                  "-rw-r--r-- ./usr/share/lintian/overrides/tq580-plugin"}},
        Contents{"smdhost",
                 {"drwxr-xr-x ./etc/",
                  "drwxr-xr-x ./etc/smd/",
                  "-rw-r--r-- ./etc/smd/smdhost.json",
                  "drwxr-xr-x ./usr/",
                  "drwxr-xr-x ./usr/bin/",
                  "-rwxr-xr-x ./usr/bin/smdhost",
                  "-rwxr-xr-x ./usr/bin/tq580-sim",
                  "drwxr-xr-x ./usr/lib/",
                  "drwxr-xr-x ./usr/lib/smd/",
                  "-rw-r--r-- ./usr/lib/smd/libsmdframework.so",
                  "drwxr-xr-x ./usr/lib/smd/plugins/",
                  "drwxr-xr-x ./usr/lib/systemd/",
                  "drwxr-xr-x ./usr/lib/systemd/system/",
                  "-rw-r--r-- ./usr/lib/systemd/system/smdhost.service",
                  "drwxr-xr-x ./usr/share/",
                  "drwxr-xr-x ./usr/share/doc/",
                  "drwxr-xr-x ./usr/share/doc/smdhost/",
                  "-rw-r--r-- ./usr/share/doc/smdhost/README.md.gz",
                  "-rw-r--r-- ./usr/share/doc/smdhost/changelog.Debian.gz",
                  "-rw-r--r-- ./usr/share/doc/smdhost/copyright",
                  "drwxr-xr-x ./usr/share/lintian/",
                  "drwxr-xr-x ./usr/share/lintian/overrides/",
                  "-rw-r--r-- ./usr/share/lintian/overrides/smdhost",
                  "drwxr-xr-x ./usr/share/man/",
                  "drwxr-xr-x ./usr/share/man/man1/",
                  "-rw-r--r-- ./usr/share/man/man1/smdhost.1.gz",
                  "-rw-r--r-- ./usr/share/man/man1/tq580-sim.1.gz",
                  "drwxr-xr-x ./var/",
                  "drwxr-xr-x ./var/lib/",
                  "drwxr-xr-x ./var/lib/smd/"}}),
    [](const testing::TestParamInfo<Contents>& param) {
      // GoogleTest allows only letters, digits and underscores in these names, so the hyphen of
      // tq580-plugin cannot be used. Names must also be unique: a third package would need a
      // branch of its own.
      return param.param.package == "smdhost" ? std::string("smdhost") : std::string("plugin");
    });

TEST(PackageControl, SmdhostDependsOnThePluginAndItsRuntimeLibraries) {
  EXPECT_EQ(field("smdhost", "Package"), "smdhost");
  EXPECT_EQ(field("smdhost", "Version"), kVersion);
  const std::set<std::string> found = depends("smdhost");
  // The plug-in is tied to exactly this version, so dpkg does not accept a host and a plug-in of
  // different versions together.
  EXPECT_EQ(found.count("tq580-plugin (= " + kVersion + ")"), 1u);
  // libjs-chart.js: the status page's Chart.js is read from it, not linked
  const std::set<std::string> wanted{"adduser",     "libc6",        "libjsoncpp25",
                                     "libmodbus5",  "libsqlite3-0", "libstdc++6",
                                     "libsystemd0", "tq580-plugin", "libjs-chart.js"};
  // Only the wanted names are looked up: further dependencies pass, and the library versions are
  // left open.
  for (const std::string& name : wanted) EXPECT_EQ(names(found).count(name), 1u) << name;
}

TEST(PackageControl, ThePluginDependsOnTheCAndCxxRuntimesAlone) {
  EXPECT_EQ(field("tq580-plugin", "Package"), "tq580-plugin");
  const std::set<std::string> runtimes{"libc6", "libgcc-s1", "libstdc++6"};
  const std::set<std::string> found = names(depends("tq580-plugin"));
  // The loop below checks only what it finds, so an empty list would pass it unnoticed. The check
  // runs the other way from the one for smdhost: nothing outside the runtimes may appear, but one
  // of them may be absent.
  EXPECT_FALSE(found.empty());
  for (const std::string& name : found) EXPECT_EQ(runtimes.count(name), 1u) << name;
}

TEST(PackageControl, ConfigurationIsAConffileAndTheScriptsPassShellcheck) {
  const TempDir control;
  const test_support::Result r =
      run({DPKG_DEB, "--control", deb("smdhost"), control.path().string()});
  ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
  // The exact text makes the example configuration the only conffile. Being one, it keeps an
  // administrator's changes when dpkg upgrades the package.
  EXPECT_EQ(read_file(control.path() / "conffiles"), "/etc/smd/smdhost.json\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const fs::path path = control.path() / script;
    // This has to come first: the status of a missing file carries perms::unknown, which has every
    // permission bit set and would pass the check for the execute bit.
    ASSERT_TRUE(fs::exists(path)) << script;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << script;
    const test_support::Result checked = run({SHELLCHECK, path.string()});
    EXPECT_TRUE(checked.exited(0)) << script << ": " << checked.out << checked.err;
  }
  const std::string postinst = read_file(control.path() / "postinst");
  // With two names, adduser adds an existing user to an existing group. Here smd joins dialout,
  // the group that owns the serial ports on Debian.
  EXPECT_NE(postinst.find("adduser --quiet smd dialout"), std::string::npos) << postinst;

  // A directory of its own, because the conffiles and postinst of smdhost in the first one would
  // make the two checks below fail.
  const TempDir plugin_control;
  ASSERT_TRUE(
      run({DPKG_DEB, "--control", deb("tq580-plugin"), plugin_control.path().string()}).exited(0));
  EXPECT_FALSE(fs::exists(plugin_control.path() / "conffiles"));
  EXPECT_FALSE(fs::exists(plugin_control.path() / "postinst"));
}

// lintian with every tag shown, infos included: no error and no warning, and the binaries carry
// Debian's hardening (its missing parts are infos). A sanitized build leaves fortify to the
// sanitizers.
TEST(PackageLint, LintianFindsNoErrorOrWarningAndTheBinariesAreHardened) {
  // The low display level is what brings the hardening infos into the output. They do not affect
  // the exit code, since --fail-on names errors and warnings only, so the loop below has to look
  // for them.
  const test_support::Result r =
      run({LINTIAN, "--info", "--display-level", ">=pedantic", "--fail-on", "error,warning",
           deb("tq580-plugin"), deb("smdhost")});
  EXPECT_TRUE(r.exited(0)) << r.how() << "\n" << r.out << r.err;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
    // Just this one tag is excused under AddressSanitizer; any other hardening tag still fails
    // there.
    const bool sanitizers_fortify =
        test_support::kUnderAddressSanitizer &&
        line.find("hardening-no-fortify-functions") != std::string::npos;
    if (!sanitizers_fortify) {
      EXPECT_EQ(line.find("hardening-"), std::string::npos) << line;
    }
  }
}

TEST(PackageLint, TheMaintainerIsTheConfiguredOne) {
  for (const char* package : {"tq580-plugin", "smdhost"}) {
    EXPECT_EQ(field(package, "Maintainer"), PACKAGE_MAINTAINER) << package;
  }
}

// Both packages unpacked into one temporary root, as an installation would lay them out.
class Installed : public testing::Test {
 protected:
  // Runs once before the first test of the suite, so all its tests share one tree and see what
  // another has written into it.
  static void SetUpTestSuite() {
    root_ = new TempDir;
    for (const char* package : {"tq580-plugin", "smdhost"}) {
      const test_support::Result r =
          run({DPKG_DEB, "--extract", deb(package), root_->path().string()});
      ASSERT_TRUE(r.exited(0)) << package << ": " << r.how() << r.err;
    }
  }
  // The pointer is cleared so that it does not dangle once the tree is gone; a repeated run sets
  // it again.
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // The path must be relative. An absolute one replaces the root when joined with /, so
  // "/usr/bin/smdhost" would name the system's own program.
  static std::string in_root(const std::string& path) { return (root_->path() / path).string(); }

  // Static because the suite's setup and teardown are static; it is valid only between the two.
  static TempDir* root_;
};

TempDir* Installed::root_ = nullptr;

// Counts a line only if the prefix is at its very start; the comparison adds 1 or 0.
int count_lines_starting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

TEST_F(Installed, SmdhostPollsTheBuiltInSimulatorWithItsPluginDirectory) {
  const TempDir work;
  const std::string config = (work.path() / "c.json").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before smdhost reads it.
  std::ofstream(config) << R"({"lines": {"sim": {"port": "sim", "timeout_ms": 200}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                 "poll_interval_ms": 10}]})";
  const std::string smdhost = in_root("usr/bin/smdhost");
  // named, and found from the program's own folder
  for (const auto& plugin_args : std::vector<std::vector<std::string>>{
           {"--plugin-dir", in_root("usr/lib/smd/plugins")}, {}}) {
    std::vector<std::string> argv{smdhost, "--config", config, "--cycles", "2", "--json"};
    // The second round adds nothing here, so smdhost has to find the directory itself.
    argv.insert(argv.end(), plugin_args.begin(), plugin_args.end());
    const test_support::Result r = run(argv);
    EXPECT_TRUE(r.exited(0)) << r.how() << r.err;
    // One device polled for two cycles gives two records.
    EXPECT_EQ(count_lines_starting(r.out, R"({"event":"record")"), 2) << r.out;
    // Any message on stderr fails the test, even when the exit code is 0.
    EXPECT_EQ(r.err, "");
  }
  const test_support::Result sim = run({in_root("usr/bin/tq580-sim"), "--version"});
  EXPECT_TRUE(sim.exited(0)) << sim.how() << sim.err;
}

TEST_F(Installed, CheckAcceptsTheExampleConfiguration) {
  const std::string example = in_root("etc/smd/smdhost.json");
  const test_support::Result r = run({in_root("usr/bin/smdhost"), "--check", "--config", example});
  EXPECT_TRUE(r.exited(0)) << r.how() << r.err;
  // The counts come from the packaged example, so a device or line added to it changes this text
  // too.
  EXPECT_EQ(r.out, "smdhost: " + example + ": ok: 2 devices on 1 line\n");
}

TEST_F(Installed, UnitPassesSystemdAnalyzeVerify) {
  const std::string analyze = SYSTEMD_ANALYZE;
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  // The root needs the targets the unit is ordered against, from the system's systemd.
  const fs::path units = in_root("usr/lib/systemd/system");
  for (const auto& entry : fs::directory_iterator("/lib/systemd/system")) {
    if (entry.path().extension() == ".target") {
      // Targets already in the tree are skipped, as fs::copy would otherwise throw on them. Links
      // are followed, so a target that is a symlink arrives as a regular file.
      fs::copy(entry.path(), units / entry.path().filename(), fs::copy_options::skip_existing);
    }
  }
  // --man=no: man would look for smdhost(1) outside the root; the man page has its own test.
  const test_support::Result r =
      run({analyze, "verify", "--man=no", "--root=" + root_->path().string(), "smdhost.service"});
  EXPECT_TRUE(r.exited(0)) << r.how() << r.err;
  // A remark on either stream fails the test, whatever the exit code.
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(Installed, ManPagesRenderWithoutWarnings) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> pages{
      {"smdhost.1.gz",
       {"SMDHOST(1)", "--plugin-dir", "--check", "/etc/smd/smdhost.json", "/usr/lib/smd/plugins",
        "WATCHDOG=1", "/usr/share/doc/smdhost/README.md.gz"}},
      {"tq580-sim.1.gz", {"TQ580-SIM(1)", "--fault", "--link", "port_gone"}}};
  for (const auto& [page, texts] : pages) {
    // The -l option formats the given file instead of searching the installed pages. The warnings
    // go to stderr, which is why that must be empty.
    const test_support::Result r = run(
        {MAN_PROGRAM, "--warnings", "-E", "UTF-8", "-l", in_root("usr/share/man/man1/" + page)});
    EXPECT_TRUE(r.exited(0)) << page << ": " << r.how() << r.err;
    EXPECT_EQ(r.err, "") << page;
    for (const std::string& text : texts) {
      // The search is in the rendered text, so a phrase that the layout breaks across two lines is
      // not found.
      EXPECT_NE(r.out.find(text), std::string::npos) << page << ": " << text;
    }
  }
  // where the man page sends its reader is in the package
  EXPECT_TRUE(fs::exists(in_root("usr/share/doc/smdhost/README.md.gz")));
}

}  // namespace
