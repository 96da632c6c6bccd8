// The set-up scripts: the demo never deletes a directory it did not make, and a package
// that cannot be installed stops a script with one line that names it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "testutil.h"

using namespace velktest;

namespace {

std::string Script(const std::string &name) { return Example("../scripts/" + name); }

TEST(Scripts, TheDemoRefusesADirectoryItDidNotMake) {
  TempDir dir;
  mkdir((dir / "mine").c_str(), 0755);
  WriteFile(dir / "mine/keep.txt", "precious\n");
  WriteFile(dir / "plain", "a file\n");
  for (const char *target : {"mine", "plain"}) {
    SCOPED_TRACE(target);
    // A relative name is taken from where the demo is started.
    RunResult r = velktest::Run({"/bin/bash", Script("demo"), target}, "", dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "demo: " + dir.path + "/" + target +
                         " is not an empty directory made by the demo; give a new or empty directory\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFile(dir / "mine/keep.txt"), "precious\n");
  EXPECT_EQ(ReadFile(dir / "plain"), "a file\n");
}

TEST(Scripts, APackageThatCannotBeInstalledIsNamedInOneLine) {
  TempDir dir;
  // An apt-get that fails as it does without root.
  mkdir((dir / "bin").c_str(), 0755);
  WriteFile(dir / "bin/apt-get",
            "#!/bin/sh\necho 'W: chmod 0700 of directory failed' >&2\n"
            "echo 'E: Could not open lock file - open (13: Permission denied)' >&2\nexit 100\n");
  chmod((dir / "bin/apt-get").c_str(), 0755);
  std::string cmd = "PATH=" + Quote(dir / "bin") + ":$PATH; . " + Quote(Script("install-missing.sh")) +
                    "; install_missing cmake ninja-build; echo not reached";
  RunResult r = velktest::Run({"/bin/bash", "-c", cmd, "test"}, "", dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "test: cannot install the missing packages cmake ninja-build (E: Could not open lock file - "
            "open (13: Permission denied)); install them with 'apt-get install --no-install-recommends "
            "cmake ninja-build' as root, then run test again\n");

  // Nothing missing: nothing to do.
  cmd = ". " + Quote(Script("install-missing.sh")) + "; install_missing; echo done";
  r = velktest::Run({"/bin/bash", "-c", cmd, "test"}, "", dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
}

}  // namespace
