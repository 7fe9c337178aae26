// Killed runs of the prepare tool: whatever the moment of a SIGKILL, every output is the previous whole version or the new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixture_pipeline.h"
#include "fixtures/fixture_run.h"

namespace {

const char kExe[] = TRELVOX_PREPARE_EXE;

const char kCfg[] =
    "optimize: 1\n"
    "pack_array: { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
    "              packet_max_bone_cnt: 0 vertex_dist_score_array: 0.75 0.5 }\n";
// more files than one commit batch holds, so that commits happen inside a run, not only at its end
constexpr int kModelCnt = 100;
const std::vector<std::string> kModelNames = [] {
  std::vector<std::string> names;
  for (int i = 0; i < kModelCnt; ++i) names.push_back("m" + std::to_string(i));
  return names;
}();
// a run is grown until it takes this long, so that the kills fall inside it
constexpr double kMinRunSeconds = 0.5;
// the grid's side in quads is doubled up to this (the sanitizer build is slower: less)
constexpr int kMaxQuads = TRELVOX_SANITIZED ? 160 : 640;
// kill moments as fractions of a whole run
const double kKillFractionArray[] = {0.02, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 0.99};

bool IsTempName(const std::string& path) { return path.find(".tmp") != std::string::npos; }

std::vector<std::string> TempNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : TestListFiles(dir)) {
    if (IsTempName(name)) names.push_back(name);
  }
  return names;
}

// whether the folder's file system has unnamed files, with which a killed run leaves nothing
bool HasUnnamedFiles(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// the outputs below the directory (inputs and temporary files left out) with their bytes
std::map<std::string, std::string> Outputs(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : TestListFiles(dir)) {
    if (name == "in.src" || name == "in.cfg" || IsTempName(name)) continue;
    files[name] = TestReadFile(dir + "/" + name);
  }
  return files;
}

// Starts the tool on the usual arguments in dir, its output discarded; the process id.
pid_t Spawn(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(kExe, kExe, "-quiet", "1", "in.src", "log.txt", "out/m.mdl", "in.cfg", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// the wait status of the process
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

double RunSeconds(const std::string& dir) {
  auto start = std::chrono::steady_clock::now();
  int status = Reap(Spawn(dir));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs with a new source are killed at several moments over a folder that holds the
// outputs of an old source. After each kill every output is byte for byte the old whole
// version or the new whole version, and the runtime files read as chunk files. A killed
// run leaves at most the one temporary file it was naming where the file system has
// unnamed files (elsewhere it may leave more, which never take an output's name); a later
// complete run writes every output whole and leaves no temporary file at all.
TEST(KillTest, EveryOutputIsTheOldOrTheNewWholeVersion) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";

  // the new version, grown until a run lasts long enough to be killed inside
  qel_TestTempDir new_dir;
  TestWriteFile(new_dir.Sub("in.cfg"), kCfg);
  int quads = 2;
  double seconds = 0;
  for (;;) {
    TestWriteFile(new_dir.Sub("in.src"), qel_TestGridSource(kModelNames, quads, quads, 2, qel_SNK_TEXT));
    seconds = RunSeconds(new_dir.GetPath());
    if (seconds >= kMinRunSeconds || quads >= kMaxQuads) break;
    quads *= 2;
  }
  const std::map<std::string, std::string> new_files = Outputs(new_dir.GetPath());
  ASSERT_EQ(new_files.size(), 2 + 2 * kModelNames.size());

  // the old version in the folder the kills happen in
  qel_TestTempDir dir;
  TestWriteFile(dir.Sub("in.cfg"), kCfg);
  TestWriteFile(dir.Sub("in.src"), qel_TestGridSource(kModelNames, quads, quads, 1, qel_SNK_TEXT));
  RunSeconds(dir.GetPath());
  const std::map<std::string, std::string> old_files = Outputs(dir.GetPath());
  ASSERT_EQ(old_files.size(), new_files.size());
  TestWriteFile(dir.Sub("in.src"), TestReadFile(new_dir.Sub("in.src")));

  int new_cnt = 0;
  // after a kill (or the end of the run): every output old or new, whole
  auto check = [&] {
    // with unnamed files a temporary has a name only between its link and its rename at
    // commit: a kill that falls there leaves that one, which the next run removes
    if (HasUnnamedFiles(dir.GetPath())) {
      EXPECT_LE(TempNames(dir.GetPath()).size(), 1u);
    }

    std::map<std::string, std::string> now = Outputs(dir.GetPath());
    EXPECT_EQ(now.size(), old_files.size());
    for (const auto& [name, bytes] : now) {
      SCOPED_TRACE(name);
      auto old_it = old_files.find(name);
      auto new_it = new_files.find(name);
      ASSERT_TRUE(old_it != old_files.end() && new_it != new_files.end()) << "not an output";
      const bool is_old = bytes == old_it->second;
      const bool is_new = bytes == new_it->second;
      EXPECT_TRUE(is_old || is_new) << bytes.size() << " bytes, neither version";
      if (is_new && !is_old) ++new_cnt;
      if (name != "out/m.mdl") {
        EXPECT_TRUE(TestReadChunkFile(dir.Sub(name)));
      }
    }
  };
  for (double fraction : kKillFractionArray) {
    SCOPED_TRACE(fraction);
    pid_t pid = Spawn(dir.GetPath());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * fraction));
    kill(pid, SIGKILL);
    Reap(pid);
    check();
  }
  {
    // and once right after the first file of the run is in place, however long the run
    // takes to get there: the kill falls between commits
    SCOPED_TRACE("after the first commit");
    const std::string first = dir.Sub("out/m/" + kModelNames[0] + ".mdl");
    struct stat before;
    ASSERT_EQ(stat(first.c_str(), &before), 0);
    pid_t pid = Spawn(dir.GetPath());
    for (;;) {
      struct stat now;
      if (stat(first.c_str(), &now) == 0 && now.st_ino != before.st_ino) break;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      Reap(pid);
    }
    check();
  }
  // the kills fell inside runs: some outputs were replaced before one
  EXPECT_GT(new_cnt, 0);

  // a complete run after the kills writes every output whole and leaves no temporary file
  RunSeconds(dir.GetPath());
  EXPECT_TRUE(Outputs(dir.GetPath()) == new_files);
  EXPECT_EQ(TempNames(dir.GetPath()), std::vector<std::string>{});
}

}  // namespace
