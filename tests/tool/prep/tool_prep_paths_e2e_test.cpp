// End-to-end output paths of the prepare tool: refusals before work, links, special files, long names, a failing standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixture_pipeline.h"
#include "fixtures/fixture_run.h"

namespace {

namespace fs = std::filesystem;

// Runs the built prepare tool as a separate process inside temporary folders and checks its exit
// code, its printed lines and the files it leaves. PathsTest lays out a small configuration and a
// source with two models, and its Run varies only the log path and the model base path.
// RefusalTest sends a table of clashing paths through that and compares the folder before and
// after. The other tests cover runs that succeed on unusual paths, stop halfway or cannot print.
// Across them, exit code 0 stands for success, 1 for a run with an error and 2 for a fatal stop.
const char kExe[] = TRELVOX_PREPARE_EXE;

const char kCfg[] =
    "pack_array: { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
    "              packet_max_bone_cnt: 0 vertex_dist_score_array: }\n";


// GoogleTest builds a new fixture object for each test and each table row, so every one starts in
// a fresh folder with just the two input files.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing tool shows as this
    // message and not as a string of failed runs.
    ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
    TestWriteFile(dir.Sub("in.cfg"), kCfg);
    // The slash in "props/box" makes the tool need a folder below the model base folder; several
    // refusal rows depend on that.
    TestWriteFile(dir.Sub("in.src"), qel_TestGridSource({"crate", "props/box"}, 1, 1, 1, qel_SNK_TEXT));
  }
  // The tool runs with the temporary folder as its working directory, so relative paths resolve
  // there and the messages can be compared with the paths exactly as given.
  qel_TestRunResult Run(const std::string& log, const std::string& base) {
    return TestRun(kExe, {"-quiet", "1", "in.src", log, base, "in.cfg"}, dir.GetPath());
  }

  // Serves both as the tool's working directory and as the root of the snapshots, whose keys are
  // paths relative to it.
  qel_TestTempDir dir;
};

struct RefusalCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  std::function<void(const qel_TestTempDir&)> make;  // what is in the way, or none
  const char* log;
  const char* base;
  const char* fatal;  // the exact fatal line
};

// GoogleTest finds this by argument lookup in the same namespace and prints the row's name on a
// failure in place of its raw bytes.
void PrintTo(const RefusalCase& k, std::ostream* os) { *os << k.name; }

// PathsTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class RefusalTest : public PathsTest, public ::testing::WithParamInterface<RefusalCase> {};

// Outputs that cannot all be written are refused before any work: the fatal line names the
// paths and their roles, exit code 2, and no file is written or changed.
TEST_P(RefusalTest, IsFatalBeforeAnyFileIsWritten) {
  const RefusalCase& k = GetParam();
  // The obstacle has to be in place before the snapshot, or it would itself count as a change made
  // by the tool.
  if (k.make) k.make(dir);
  const std::map<std::string, std::string> before = TestSnapshotFiles(dir.GetPath());
  qel_TestRunResult r = Run(k.log, k.base);
  EXPECT_EQ(r.exit_code, 2);
  // The whole list is compared, so an extra line fails too. These three lines are expected
  // although Run passes -quiet 1.
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{k.fatal, "Prepare: 1 error.", "Prepare: Aborted."}));
  // The maps hold file contents by name, so a new, missing or altered file breaks equality.
  // EXPECT_TRUE keeps a failure from printing all those bytes.
  EXPECT_TRUE(TestSnapshotFiles(dir.GetPath()) == before);
}

// create_directories returns false when the folder already exists, so a row must name a new one.
// The ASSERT leaves only this helper, not the calling test.
void MakeDir(const qel_TestTempDir& d, const char* name) { ASSERT_TRUE(fs::create_directories(d.Sub(name))); }

// The expected lines follow from how paths are derived. Base "out/m.mdl" is the master file, and
// without its suffix it is the model base folder "out/m". Model "props/box" then owns
// "out/m/props/box.mdl" and "out/m/props/box$0.mdl" and needs "out/m/props" as a folder. Paths are
// compared by what they lead to, not by spelling: "./out//x/../m.mdl" equals "out/m.mdl", and
// "lnk" equals it although the link's target does not exist yet. The messages still quote each
// path as the user typed it.
INSTANTIATE_TEST_SUITE_P(
    Paths, RefusalTest,
    ::testing::Values(
        RefusalCase{"base_without_suffix", nullptr, "log.txt", "out/m",
                    "Prepare: fatal: The model base path \"out/m\" has no suffix: the model base folder and the master "
                    "model file would both be \"out/m\". Give it a suffix, such as \"out/m.mdl\". "
                    "[tool/prep/tool_prep.base_without_suffix]"},
        RefusalCase{"base_is_a_folder", nullptr, "log.txt", "out/",
                    "Prepare: fatal: The model base path \"out/\" has no suffix: the model base folder and the master "
                    "model file would both be \"out\". Give it a suffix, such as \"out.mdl\". "
                    "[tool/prep/tool_prep.base_without_suffix]"},
        RefusalCase{"log_is_master", nullptr, "out/m.mdl", "out/m.mdl",
                    "Prepare: fatal: The log file \"out/m.mdl\" and the master model file \"out/m.mdl\" are the same "
                    "path. [tool/prep/tool_prep.path_collision]"},
        RefusalCase{"log_is_master_spelled_otherwise", nullptr, "./out//x/../m.mdl", "out/m.mdl",
                    "Prepare: fatal: The log file \"./out//x/../m.mdl\" and the master model file \"out/m.mdl\" are the "
                    "same path. [tool/prep/tool_prep.path_collision]"},
        RefusalCase{"log_links_to_master",
                    [](const qel_TestTempDir& d) { ASSERT_EQ(symlink("out/m.mdl", d.Sub("lnk").c_str()), 0); }, "lnk",
                    "out/m.mdl",
                    "Prepare: fatal: The log file \"lnk\" and the master model file \"out/m.mdl\" are the same path. "
                    "[tool/prep/tool_prep.path_collision]"},
        RefusalCase{"log_is_base_folder", nullptr, "out/m", "out/m.mdl",
                    "Prepare: fatal: The log file \"out/m\" and the model base folder \"out/m\" are the same path. "
                    "[tool/prep/tool_prep.path_collision]"},
        RefusalCase{"log_is_above_the_master", nullptr, "out", "out/m.mdl",
                    "Prepare: fatal: The log file \"out\" is a file, but the master model file \"out/m.mdl\" needs it "
                    "as a folder. [tool/prep/tool_prep.path_collision]"},
        RefusalCase{"log_is_a_model_file", nullptr, "out/m/crate.mdl", "out/m.mdl",
                    "Prepare: fatal: The log file \"out/m/crate.mdl\" and a file of model \"crate\" "
                    "(\"out/m/crate.mdl\") name the same file. [tool/prep/tool_prep.path_collision]"},
        RefusalCase{"log_is_a_variant_file", nullptr, "out/m/props/box$0.mdl", "out/m.mdl",
                    "Prepare: fatal: The log file \"out/m/props/box$0.mdl\" and a file of model \"props/box\" "
                    "(\"out/m/props/box$0.mdl\") name the same file. [tool/prep/tool_prep.path_collision]"},
        RefusalCase{"log_is_a_model_folder", nullptr, "out/m/props", "out/m.mdl",
                    "Prepare: fatal: The log file \"out/m/props\" is a file, but model \"props/box\" needs it as a "
                    "folder. [tool/prep/tool_prep.path_collision]"},
        RefusalCase{"model_file_links_to_the_source",
                    [](const qel_TestTempDir& d) {
                      MakeDir(d, "out/m");
                      // A relative link target is resolved from the link's own folder, so two
                      // steps up from out/m reach in.src. The folder must exist before the link
                      // can be made.
                      ASSERT_EQ(symlink("../../in.src", d.Sub("out/m/crate.mdl").c_str()), 0);
                    },
                    "log.txt", "out/m.mdl",
                    "Prepare: fatal: The source file \"in.src\" and a file of model \"crate\" "
                    "(\"out/m/crate.mdl\") name the same file. [tool/prep/tool_prep.path_collision]"},
        RefusalCase{"log_is_the_source", nullptr, "in.src", "out/m.mdl",
                    "Prepare: fatal: The log file \"in.src\" and the source file \"in.src\" are the same path. "
                    "[tool/prep/tool_prep.path_collision]"},
        RefusalCase{"master_is_the_configuration", nullptr, "log.txt", "./in.cfg",
                    "Prepare: fatal: The master model file \"./in.cfg\" and the configuration file \"in.cfg\" are the "
                    "same path. [tool/prep/tool_prep.path_collision]"},
        RefusalCase{"log_is_a_directory", [](const qel_TestTempDir& d) { MakeDir(d, "logs"); }, "logs", "out/m.mdl",
                    "Prepare: fatal: The log file \"logs\" is a directory; a file must go there. "
                    "[tool/prep/tool_prep.path_is_dir]"},
        RefusalCase{"master_is_a_directory", [](const qel_TestTempDir& d) { MakeDir(d, "out/m.mdl"); }, "log.txt",
                    "out/m.mdl",
                    "Prepare: fatal: The master model file \"out/m.mdl\" is a directory; a file must go there. "
                    "[tool/prep/tool_prep.path_is_dir]"},
        RefusalCase{"base_folder_is_a_file", [](const qel_TestTempDir& d) { TestWriteFile(d.Sub("out/m"), "x"); },
                    "log.txt", "out/m.mdl",
                    "Prepare: fatal: The model base folder \"out/m\" is a file; a folder must go there. "
                    "[tool/prep/tool_prep.path_not_dir]"},
        RefusalCase{"model_file_is_a_directory", [](const qel_TestTempDir& d) { MakeDir(d, "out/m/props/box.mdl"); },
                    "log.txt", "out/m.mdl",
                    "Prepare: fatal: The model file \"out/m/props/box.mdl\" of model \"props/box\" is a directory; a "
                    "file must go there. [tool/prep/tool_prep.path_is_dir]"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Log paths next to the model files that name none of them run as usual.
TEST_F(PathsTest, LogBesideTheModelFilesIsWritten) {
  // Each name just misses a rule: "$x" is no number, "$01" is not how index 0 is written,
  // "props.log" is not the folder "props", and "box.mdl" lies directly in out/m while the model's
  // file lies in out/m/props.
  for (const char* log : {"out/m/crate$x.mdl", "out/m/crate$01.mdl", "out/m/crate.mdl.log", "out/m/props.log",
                          "out/m/box.mdl", "out/m.mdl.log"}) {
    SCOPED_TRACE(log);
    // A new folder for each name, so that model files of an earlier pass cannot satisfy the counts
    // below.
    qel_TestTempDir own;
    TestWriteFile(own.Sub("in.cfg"), kCfg);
    TestWriteFile(own.Sub("in.src"), TestReadFile(dir.Sub("in.src")));
    qel_TestRunResult r = TestRun(kExe, {"-quiet", "1", "in.src", log, "out/m.mdl", "in.cfg"}, own.GetPath());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::map<std::string, std::string> files = TestSnapshotFiles(own.GetPath());
    for (const char* name : {"out/m.mdl", "out/m/crate.mdl", "out/m/crate$0.mdl", "out/m/props/box.mdl",
                             "out/m/props/box$0.mdl"}) {
      EXPECT_EQ(files.count(name), 1u) << name;
    }
    // rfind with position 0 tests only the beginning. If the log is absent, operator[] yields an
    // empty string and the check fails without throwing.
    EXPECT_EQ(files[log].rfind("model_array:", 0), 0u);
  }
}

// Output paths that are links are written through and stay links; a FIFO and a device get
// the bytes in place and stay what they are.
TEST_F(PathsTest, LinksAreWrittenThroughAndSpecialFilesInPlace) {
  // This run on ordinary paths is the reference: the runs below read the same input, so they must
  // give the same log and model bytes.
  qel_TestRunResult plain = Run("log.txt", "out/m.mdl");
  ASSERT_EQ(plain.exit_code, 0) << plain.out;
  const std::string log = TestReadFile(dir.Sub("log.txt"));

  ASSERT_TRUE(fs::create_directories(dir.Sub("real")));
  // Both links point at files that do not exist yet, so the tool has to create the targets and not
  // merely overwrite them.
  ASSERT_EQ(symlink("real/log.txt", dir.Sub("log_link").c_str()), 0);
  ASSERT_EQ(symlink("real/master.mdl", dir.Sub("master_link.mdl").c_str()), 0);
  qel_TestRunResult linked = Run("log_link", "master_link.mdl");
  EXPECT_EQ(linked.exit_code, 0) << linked.out;
  EXPECT_TRUE(fs::is_symlink(dir.Sub("log_link")));
  EXPECT_TRUE(fs::is_symlink(dir.Sub("master_link.mdl")));
  EXPECT_EQ(TestReadFile(dir.Sub("real/log.txt")), log);
  EXPECT_TRUE(fs::is_regular_file(dir.Sub("real/master.mdl")));
  // The model folder is named after the link, "master_link", not after the file the link leads to,
  // "real/master.mdl".
  EXPECT_EQ(TestReadFile(dir.Sub("master_link/crate.mdl")), TestReadFile(dir.Sub("out/m/crate.mdl")));

  // the reading end open first, so that the tool never waits and a fault cannot hang; the
  // log fits the pipe's buffer
  ASSERT_LT(log.size(), size_t(1) << 16);
  const std::string fifo = dir.Sub("log.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int read_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_fd, 0);
  qel_TestRunResult piped = Run("log.fifo", "out/m.mdl");
  // The buffer holds 65536 bytes and the log was checked to be shorter, so one read after the tool
  // has ended can take all of it.
  std::string got(1 << 16, '\0');
  ssize_t n = read(read_fd, got.data(), got.size());
  close(read_fd);
  // read returns -1 on failure; cast to size_t that would be a huge length, so it becomes an empty
  // string and the comparison below reports it.
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(piped.exit_code, 0) << piped.out;
  EXPECT_EQ(got, log);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // a null device of the test's own, so that a fault replaces no node of the system
  const std::string dev = dir.Sub("null");
  // The skip ends the test, so this part comes last: the link and FIFO checks have run by then. On
  // Linux, major 1 and minor 3 is the null device.
  if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "no device nodes without root";
  qel_TestRunResult nulled = Run("null", "out/m.mdl");
  EXPECT_EQ(nulled.exit_code, 0) << nulled.out;
  struct stat st;
  // lstat looks at the node itself, so a link put in its place would not pass for the device.
  ASSERT_EQ(lstat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// A model whose longest file name (its variant file) is 255 bytes, the file system's limit:
// every file is written, and the next model too.
TEST_F(PathsTest, LongestModelFileNamesAreWritten) {
  // "$0.mdl" takes 6 bytes, leaving 249 for the name; "name.mdl" is then 253 bytes and the variant
  // file exactly 255. A temporary name made by appending to the final one would no longer fit.
  const std::string name(255 - std::string("$0.mdl").size(), 'n');
  TestWriteFile(dir.Sub("in.src"), qel_TestGridSource({name, "after"}, 1, 1, 1, qel_SNK_TEXT));
  qel_TestRunResult r = Run("log.txt", "out/m.mdl");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::map<std::string, std::string> files = TestSnapshotFiles(dir.GetPath());
  for (const std::string& file : {"out/m/" + name + ".mdl", "out/m/" + name + "$0.mdl", std::string("out/m/after.mdl"),
                                  std::string("out/m.mdl"), std::string("log.txt")}) {
    EXPECT_EQ(files.count(file), 1u) << file;
  }
}

// A run that fails at a later model's file (a directory where its variant file must go)
// still commits the files of the model before it, whole, but not the log or the master
// file; no temporary file stays.
TEST_F(PathsTest, AbortedRunKeepsTheModelFilesClosedBeforeIt) {
  TestWriteFile(dir.Sub("in.src"), qel_TestGridSource({"a", "b"}, 2, 1, 1, qel_SNK_TEXT));
  // An undisturbed run of the same source supplies the bytes that the aborted run's files are
  // compared with.
  ASSERT_EQ(Run("log.txt", "out/m.mdl").exit_code, 0);
  const std::map<std::string, std::string> clean = TestSnapshotFiles(dir.GetPath());

  qel_TestTempDir own;
  TestWriteFile(own.Sub("in.cfg"), kCfg);
  TestWriteFile(own.Sub("in.src"), clean.at("in.src"));
  // The folder is not empty and carries the name of model b's variant file. This run is not
  // refused up front: model a is finished before the fatal error.
  ASSERT_TRUE(fs::create_directories(own.Sub("out/m/b$0.mdl/x")));
  qel_TestRunResult r = TestRun(kExe, {"-quiet", "1", "in.src", "log.txt", "out/m.mdl", "in.cfg"}, own.GetPath());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"Prepare: fatal: Cannot create \"out/m/b$0.mdl\": it is a directory. "
                                                 "[util/util_file.create_failed]",
                                                 "Prepare: 1 error.", "Prepare: Aborted."}));
  const std::map<std::string, std::string> after = TestSnapshotFiles(own.GetPath());
  // The map yields its names in byte order, and '$' sorts before '.', hence "a$0.mdl" before
  // "a.mdl". "out/m/b.mdl" must be missing too, although only b's variant file was blocked.
  EXPECT_EQ((std::vector<std::string>{"in.cfg", "in.src", "out/m/a$0.mdl", "out/m/a.mdl"}), [&] {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : after) names.push_back(name);
    return names;
  }());
  for (const char* name : {"out/m/a$0.mdl", "out/m/a.mdl"}) {
    // count is tested first because at throws for a missing name, which would end the loop before
    // the second file is checked.
    EXPECT_TRUE(after.count(name) && after.at(name) == clean.at(name)) << name;
  }
}

// the tool with its standard output on a full device
qel_TestRunResult RunIntoFull(const std::vector<std::string>& args, const std::string& cwd) {
  // After the script, the first argument becomes $0 and the rest "$@", so "sh" fills $0 and the
  // tool's path starts the command. The exec replaces the shell, so the exit code is the tool's
  // own. Writes to /dev/full fail with "no space left".
  std::vector<std::string> sh_args{"-c", "exec \"$@\" >/dev/full", "sh", kExe};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return TestRun("/bin/sh", sh_args, cwd);
}

// A standard output that refuses the reports is an error exit whose reason goes to standard
// error; the run's files are written, but not the master file of a run without errors.
TEST_F(PathsTest, RefusedStandardOutputIsAnErrorExit) {
  const std::string line =
      "Prepare: error: Cannot write the standard output: No space left on device. [util/util_stdio.write_failed]\n";
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    // A new folder for each pass, so the counts below see only this run's files.
    qel_TestTempDir own;
    TestWriteFile(own.Sub("in.cfg"), kCfg);
    TestWriteFile(own.Sub("in.src"), TestReadFile(dir.Sub("in.src")));
    qel_TestRunResult r =
        RunIntoFull({"-quiet", quiet ? "1" : "0", "in.src", "log.txt", "out/m.mdl", "in.cfg"}, own.GetPath());
    // The code is 1 and not 2: the run goes on to its end and commits the log, and only the master
    // file is held back.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, line);
    std::map<std::string, std::string> files = TestSnapshotFiles(own.GetPath());
    EXPECT_EQ(files.count("out/m/crate.mdl"), 1u);
    EXPECT_EQ(files.count("log.txt"), 1u);
    EXPECT_EQ(files.count("out/m.mdl"), 0u);
  }
  // These calls have nothing to do but print, so the failed write alone must turn them into
  // errors.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"--version"}, {"-h"}}) {
    // The first argument list is empty, so args[0] must not be read for it.
    SCOPED_TRACE(args.empty() ? "usage" : args[0]);
    qel_TestRunResult r = RunIntoFull(args, dir.GetPath());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, line);
  }
}

}  // namespace
