// End-to-end faults of the prepare tool: unwritable places, a full disk, broken sources, names that try to leave the output folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

const char kExe[] = TRELVOX_PREPARE_EXE;

const char kCfg[] =
    "pack_array: { kind_pat: \"visual\" usage_set: \"render\" packet_max_vert_cnt: 64 packet_max_tri_cnt: 126\n"
    "              packet_max_bone_cnt: 0 vertex_dist_score_array: }\n";


// every entry below the directory whose name has ".tmp" in it
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(".tmp") != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// the tool run by a shell that first sets a limit ("ulimit -f 8"); the arguments reach the
// tool as positional parameters, never through the shell's parsing
qel_TestRunResult RunLimited(const std::string& limit, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> sh_args{"-c", limit + "; exec \"$@\"", "sh", kExe};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return TestRun("/bin/sh", sh_args, cwd);
}

bool HasFatal(const qel_TestRunResult& r, const std::vector<std::string>& parts) {
  for (const std::string& line : r.Lines()) {
    if (line.rfind("Prepare: fatal: ", 0) != 0) continue;
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
      return true;
  }
  return false;
}

const std::vector<std::string> kStdArgs{"in.src", "log.txt", "out/m.mdl", "in.cfg"};

struct FaultCase {
  const char* name;
  // makes the fault in the directory after a clean run; names the files it changed or removed
  std::function<std::vector<std::string>(const qel_TestTempDir&)> make;
  std::vector<std::string> args;
  const char* limit;                // shell limit for the faulty run, or empty
  std::vector<std::string> fatal;   // parts of the fatal line: the path and the reason
  // the grids' quads on a side: from 160, a model's stages take pools of their own, which go
  // as its variants go to their files
  int quads = 40;
};

void PrintTo(const FaultCase& k, std::ostream* os) { *os << k.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

// A clean run, then the fault and a second run: the second ends with a fatal line naming the
// path and the reason, exit code 2, and leaves every file of the first run as it was and no
// temporary file.
TEST_P(FaultTest, AbortsClearlyAndLeavesTheEarlierFilesWhole) {
  const FaultCase& k = GetParam();
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  qel_TestTempDir dir;
  // the grid's runtime file is far above the file-size limit of the full-disk cases
  TestWriteFile(dir.Sub("in.src"), qel_TestGridSource({"a", "x/y"}, k.quads, k.quads, 2, qel_SNK_TEXT));
  TestWriteFile(dir.Sub("in.cfg"), kCfg);
  qel_TestRunResult first = TestRun(kExe, kStdArgs, dir.GetPath());
  ASSERT_EQ(first.exit_code, 0) << first.out;
  std::map<std::string, std::string> before = TestSnapshotFiles(dir.GetPath());
  ASSERT_TRUE(before.count("log.txt") && before.count("out/m.mdl") && before.count("out/m/a$0.mdl"));

  std::vector<std::string> changed = k.make(dir);
  std::vector<std::string> args = k.args.empty() ? kStdArgs : k.args;
  qel_TestRunResult r = *k.limit ? RunLimited(k.limit, args, dir.GetPath()) : TestRun(kExe, args, dir.GetPath());
  EXPECT_EQ(r.exit_code, 2) << r.out;
  ASSERT_FALSE(r.Lines().empty());
  EXPECT_EQ(r.Lines().back(), "Prepare: Aborted.");
  EXPECT_TRUE(HasFatal(r, k.fatal)) << r.out;

  std::map<std::string, std::string> after = TestSnapshotFiles(dir.GetPath());
  for (const auto& [name, bytes] : before) {
    if (std::find(changed.begin(), changed.end(), name) != changed.end()) continue;
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.count(name));
    EXPECT_TRUE(after[name] == bytes);
  }
  for (const auto& [name, bytes] : after) {
    EXPECT_TRUE(before.count(name) || std::find(changed.begin(), changed.end(), name) != changed.end())
        << "new file " << name;
  }
  EXPECT_EQ(TempFiles(dir.GetPath()), std::vector<std::string>());
}

std::vector<std::string> NoChange(const qel_TestTempDir&) { return {}; }

const FaultCase kFaultCases[] = {
    {"FileWhereAFolderMustGo",
     [](const qel_TestTempDir& d) {
       fs::remove_all(d.Sub("out/m/x"));
       TestWriteFile(d.Sub("out/m/x"), "not a folder");
       return std::vector<std::string>{"out/m/x/y$0.mdl", "out/m/x/y.mdl", "out/m/x"};
     },
     {}, "", {"\"out/m/x\"", "Not a directory"}},
    {"LogInAnUncreatablePlace",
     [](const qel_TestTempDir& d) {
       TestWriteFile(d.Sub("blocked"), "");
       return std::vector<std::string>{"blocked"};
     },
     {"in.src", "blocked/log.txt", "out/m.mdl", "in.cfg"}, "", {"\"blocked\"", "Not a directory"}},
    {"DiskFullText", NoChange, {}, "ulimit -f 16", {"\"out/m/a$0.mdl\"", "File too large"}},
    {"DiskFullBinary", NoChange, {"in.src", "log.txt", "out/m.mdl", "in.cfg", "-binary", "1"}, "ulimit -f 16",
     {"\"out/m/a$0.mdl\"", "File too large"}},
    {"DiskFullWhileWritingAsBuilt", NoChange, {}, "ulimit -f 16", {"\"out/m/a$0.mdl\"", "File too large"}, 160},
    {"SourceTruncatedMidFile",
     [](const qel_TestTempDir& d) {
       std::string src = TestReadFile(d.Sub("in.src"));
       TestWriteFile(d.Sub("in.src"), src.substr(0, src.size() / 2));
       return std::vector<std::string>{"in.src"};
     },
     {}, "", {"in.src:"}},
    {"SourceTruncatedBinary",
     [](const qel_TestTempDir& d) {
       std::string src = qel_TestGridSource({"a", "x/y"}, 40, 40, 2, qel_SNK_BINARY);
       TestWriteFile(d.Sub("in.src"), src.substr(0, src.size() - 7));
       return std::vector<std::string>{"in.src"};
     },
     {}, "", {"in.src"}},
    {"SourceIsADirectory",
     [](const qel_TestTempDir& d) {
       fs::remove(d.Sub("in.src"));
       fs::create_directory(d.Sub("in.src"));
       return std::vector<std::string>{"in.src"};
     },
     {}, "", {"\"in.src\"", "not a regular file"}},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A variant of v vertices, each with a key of its own (or, with shared_keys, v - 1 static
// vertices and one on v keys).
std::string OwnKeySource(int v, bool shared_keys) {
  std::string s = "format: \"trelvox_model_5\"\ndata: { model_array: { name: \"k\"\n"
                  "  model_variant_array: { kind_set: \"visual\" family_array: { mtl: \"m\" } vertex_array:\n";
  if (shared_keys) {
    s += "{ frame_array:";
    for (int i = 0; i < v; ++i) s += " { key: " + std::to_string(i) + " point: 0 0 " + std::to_string(i) + " }";
    s += " }\n";
  }
  for (int i = shared_keys ? 1 : 0; i < v; ++i) s += "{frame_array:{key:" + std::to_string(i) + " point: 1 2 3}}\n";
  return s + "  face_array: { family_idx: 0 vertex_idx_array: 0 1 2 } } } }\n";
}

// the binary form of the text with the 32-bit little-endian value at the first place where
// it is followed by the marker replaced
std::string PatchedBinary(const std::string& text, uint32_t old_value, const std::string& marker, uint32_t value) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("in", text);
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("out");
  qel_CUtilSnkWork::CopySeq(qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true).Get(),
                            qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), qel_SNK_BINARY).Get());
  std::string bytes = out->GetData();
  std::string le(4, '\0'), want(4, '\0');
  for (int i = 0; i < 4; ++i) {
    le[static_cast<size_t>(i)] = static_cast<char>((old_value >> (8 * i)) & 0xff);
    want[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  size_t at = bytes.find(le + marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no place to patch";
    return bytes;
  }
  return bytes.replace(at, 4, want);
}

// Files that would make the reader allocate far beyond their size fail at once with a clear
// message, inside a virtual-memory limit of a small multiple of the tool's own needs; files
// of the same shapes within the bounds run through.
TEST(BoundTest, HugeClaimsFailAtOnceWithinAMemoryLimit) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  if (TRELVOX_SANITIZED) GTEST_SKIP() << "the sanitizers reserve more virtual memory than the limit";
  struct Case {
    const char* name;
    std::string src;
    int exit_code;
    std::vector<std::string> out;  // parts of one line of standard output
  };
  std::string nested = "format: \"trelvox_model_5\"\ndata: ";
  for (int i = 0; i < 100000; ++i) nested += "{ k: ";
  const Case aCase[] = {
      {"a key of its own per vertex", OwnKeySource(20000, false), 2,
       {"Prepare: fatal: in.src: Too many frames: a variant with 20000 vertices on 20000 keys",
        "[tool/prepare/tool_prep_load.too_many_frames]"}},
      {"static vertices beside one on many keys", OwnKeySource(1000, true), 0, {"Prepare: Done."}},
      {"deep nesting", nested, 2, {"Prepare: fatal: in.src:", "256"}},
      {"a string length beyond the file",
       PatchedBinary("format: \"trelvox_model_5\" data: { model_array: { name: \"ABCDEFGH\" } }", 8, "ABCDEFGH",
                     0x7ffffff0u),
       2, {"Prepare: fatal: in.src:@"}},
      {"a value count beyond the file",
       PatchedBinary("format: \"trelvox_model_5\" data: { model_array: { range: 7.0 8.0 9.0 } }", 3,
                     std::string("\0\0\xe0\x40", 4), 0x40000000u),
       2, {"Prepare: fatal: in.src:@"}},
  };
  for (const Case& k : aCase) {
    SCOPED_TRACE(k.name);
    qel_TestTempDir dir;
    TestWriteFile(dir.Sub("in.src"), k.src);
    TestWriteFile(dir.Sub("in.cfg"), kCfg);
    qel_TestRunResult r = RunLimited("ulimit -v 262144", {"-quiet", "1", "in.src", "log.txt", "out/m.mdl", "in.cfg"},
                                     dir.GetPath());
    EXPECT_EQ(r.exit_code, k.exit_code) << r.out;
    const std::vector<std::string> aLine = r.Lines();
    EXPECT_TRUE(std::any_of(aLine.begin(), aLine.end(), [&](const std::string& line) {
      return std::all_of(k.out.begin(), k.out.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; });
    })) << r.out;
  }
}

// A model name that would leave the output folder is reported and nothing of it is written,
// inside the folder or beside it; long and non-ASCII names are written where they belong.
TEST(PathTest, NamesThatLeaveTheFolderAreRefusedAndOthersWritten) {
  ASSERT_STRNE(kExe, "") << "the prepare tool was not built";
  struct Name {
    std::string name;
    bool safe;
  };
  const std::string long_name(200, 'n');
  const std::vector<Name> aName = {
      {"..", false},    {"../x", false},  {"a/../../x", false}, {"/abs", false}, {"a\\b", false},
      {"c:x", false},   {"a/./b", false}, {"a//b", false},      {"a/", false},   {"tab\tname", false},
      {"nl\nname", false}, {"", false},   {long_name, true},    {"caf\xc3\xa9/\xe6\xa8\xa1\xe5\x9e\x8b", true},
      {"ok/name", true},
  };
  std::vector<std::string> names;
  for (const Name& n : aName) names.push_back(n.name);

  qel_TestTempDir root;
  const std::string work = root.Sub("work");
  fs::create_directories(work);
  TestWriteFile(work + "/in.src", qel_TestGridSource(names, 1, 1, 1, qel_SNK_TEXT));
  TestWriteFile(work + "/in.cfg", kCfg);
  qel_TestRunResult r = TestRun(kExe, {"in.src", "log.txt", "out/m.mdl", "in.cfg"}, work);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const std::vector<std::string> aLine = r.Lines();
  const auto bad_cnt = std::count_if(aLine.begin(), aLine.end(), [](const std::string& l) {
    return l.rfind("Prepare: error: ", 0) == 0 && l.find("[lib/stream/lib_stream_indiv.bad_name]") != std::string::npos;
  });
  EXPECT_EQ(bad_cnt, std::count_if(aName.begin(), aName.end(), [](const Name& n) { return !n.safe; })) << r.out;

  // nothing beside the working folder, nothing in it but the inputs, the log and out/m/
  EXPECT_EQ(TestListFiles(root.GetPath()).size(), TestListFiles(work).size());
  std::vector<std::string> want{"in.cfg", "in.src", "log.txt"};
  for (const Name& n : aName) {
    if (!n.safe) continue;
    want.push_back("out/m/" + n.name + "$0.mdl");
    want.push_back("out/m/" + n.name + ".mdl");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(TestListFiles(work), want);

  // the log indexes the written models only, under their names
  qel_CUtilPtr<qel_CUtilSnkChunk> log = TestReadChunkFile(work + "/log.txt");
  std::vector<std::string> logged;
  for (const qel_CUtilSnkChunk* model : TestChunksOf(log.Get(), "model_array"))
    for (const std::string& s : TestStrsOf(model, "name")) logged.push_back(s);
  EXPECT_EQ(logged, (std::vector<std::string>{long_name, "caf\xc3\xa9/\xe6\xa8\xa1\xe5\x9e\x8b", "ok/name"}));
}

}  // namespace
