// Tests of files: commit-on-close output, whole-file input, directories, output paths.
#include "util/util_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// a non-empty context shows as "<context>| " after the kind
std::string Line(int kind, const qel_CUtilMsg& msg) {
  std::string ctx = msg.GetInfo(0).IsEmpty() ? "" : msg.GetInfo(0).GetStd() + "| ";
  return std::to_string(kind) + " " + ctx + msg.GetCode().GetStd() + " " + msg.GetSubstText().GetStd();
}

struct Collector : qel_CUtilMsgEvaluator {
  std::vector<std::string> lines;
  void Evaluate(int kind, const qel_CUtilMsg& msg) override { lines.push_back(Line(kind, msg)); }
};

class UtilFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "util_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_Dir = tmpl;
    m_Handler = qel_MakePtr<qel_CUtilMsgHandler>();
    m_Collector = qel_MakePtr<Collector>();
    m_Handler->RegisterBack(m_Collector.Get());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(m_Dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_Dir, ec);
  }

  std::string Path(const char* rel) const { return m_Dir + "/" + rel; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // names in the directory, so that a left-over temporary file shows
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_Dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // the one report a failing call gave, thrown and reported with kind 3
  template <class F>
  std::string Failure(F f) {
    size_t before = m_Collector->lines.size();
    try {
      f();
    } catch (const qel_CUtilMsg& m) {
      EXPECT_EQ(m_Collector->lines.size(), before + 1);
      if (m_Collector->lines.size() != before + 1) return "";
      EXPECT_EQ(m_Collector->lines.back(), Line(3, m))
          << "the thrown message differs from the reported one";
      return m_Collector->lines.back();
    }
    ADD_FAILURE() << "nothing thrown";
    return "";
  }

  std::string m_Dir;
  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilPtr<Collector> m_Collector;
};

TEST_F(UtilFileTest, DestFileCommitsWholeOnClose) {
  const std::string target = Path("out.mdl");
  Put(target, "old content that is longer");
  // larger than the write buffer, in pieces that straddle it
  std::string data;
  for (int i = 0; data.size() < (3u << 20); ++i) data += "line " + std::to_string(i) + "\n";
  {
    qel_CUtilPtr<qel_CUtilDestFile> f = qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", target.c_str(), true, -1);
    f->Write(data.data(), 100);
    f->Write(data.data() + 100, (1u << 20) + 7);
    f->Write(data.data() + 100 + (1u << 20) + 7, data.size() - 100 - (1u << 20) - 7);
    EXPECT_EQ(Read(target), "old content that is longer");
    f->Close();
    EXPECT_TRUE(f->IsClosed());
    f->Close();
    EXPECT_EQ(f->GetName().GetStd(), target);
  }
  EXPECT_EQ(Read(target), data);
  EXPECT_EQ(Names(), std::vector<std::string>{"out.mdl"});
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(m_Collector->lines.empty());
}

TEST_F(UtilFileTest, DestFileReleasedUnclosedLeavesTargetAndNoTemporary) {
  Put(Path("kept.mdl"), "old");
  {
    qel_CUtilPtr<qel_CUtilDestFile> kept =
        qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", Path("kept.mdl").c_str(), true, -1);
    qel_CUtilPtr<qel_CUtilDestFile> fresh =
        qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", Path("fresh.mdl").c_str(), true, -1);
    kept->Write("new", 3);
    fresh->Write("new", 3);
    EXPECT_EQ(Names().size(), 3u);
  }
  EXPECT_EQ(Read(Path("kept.mdl")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"kept.mdl"});
  EXPECT_TRUE(m_Collector->lines.empty());
}

TEST_F(UtilFileTest, DestFileThatCannotBeCreatedNamesThePath) {
  const std::string missing = Path("no/such/dir/out.mdl");
  EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", missing.c_str(), true, -1); }),
            "3 util/util_file.create_failed Cannot create \"" + missing + "\": No such file or directory.");
  EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", "", true, -1); }),
            "3 util/util_file.create_failed Cannot create \"\": No such file or directory.");
  Put(Path("exists"), "x");
  EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", Path("exists").c_str(), false, -1); }),
            "3 util/util_file.create_failed Cannot create \"" + Path("exists") + "\": the file exists.");
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_EQ(::mkdir(Path("ro").c_str(), 0555), 0);
  EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", Path("ro/out.mdl").c_str(), true, -1); }),
            "3 util/util_file.create_failed Cannot create \"" + Path("ro/out.mdl") + "\": Permission denied.");
}

TEST_F(UtilFileTest, DestFileRenameFailureIsThrownAndLeavesNoTemporary) {
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("target/inner").c_str(), 0755), 0);
  qel_CUtilPtr<qel_CUtilDestFile> f =
      qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", Path("target").c_str(), true, -1);
  f->Write("x", 1);
  EXPECT_EQ(Failure([&] { f->Close(); }), "3 util/util_file.rename_failed Cannot replace \"" + Path("target") +
                                              "\" by the file written: Is a directory.");
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
  EXPECT_EQ(Failure([&] { f->Write("y", 1); }),
            "3 util/util_file.write_failed Cannot write \"" + Path("target") + "\": it failed before.");
}

// A file-size limit stands in for a full disk: the write must fail with the system's
// reason rather than end the process.
TEST_F(UtilFileTest, DestFileWriteFailureIsThrownAndLeavesNoTemporary) {
  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

  const std::string target = Path("big.mdl");
  std::string failure;
  {
    qel_CUtilPtr<qel_CUtilDestFile> f = qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", target.c_str(), true, -1);
    std::string data(2u << 20, 'x');
    failure = Failure([&] { f->Write(data.data(), data.size()); });
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(failure, "3 util/util_file.write_failed Cannot write \"" + target + "\": File too large.");
  EXPECT_TRUE(Names().empty());
}

TEST_F(UtilFileTest, CachedFileReadsAllOrFailsWithThePath) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Put(Path("in.src"), data);
  Put(Path("empty"), "");
  qel_CUtilPtr<qel_CUtilCachedFile> f =
      qel_MakePtr<qel_CUtilCachedFile>(m_Handler.Get(), "", "", Path("in.src").c_str(), 10, -1);
  f->Close();
  ASSERT_EQ(f->GetSize(), data.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->GetData()), f->GetSize()), data);
  EXPECT_EQ(qel_CUtilStream::GetNameOf(f.Get()).GetStd(), Path("in.src"));
  EXPECT_EQ(qel_CUtilCachedFile(m_Handler.Get(), "", "", Path("empty").c_str(), 10, -1).GetSize(), 0u);

  EXPECT_EQ(Failure([&] { qel_CUtilCachedFile(m_Handler.Get(), "", "", Path("missing").c_str(), 10, -1); }),
            "3 util/util_file.open_failed Cannot open \"" + Path("missing") +
                "\" for reading: No such file or directory.");
  EXPECT_EQ(Failure([&] { qel_CUtilCachedFile(m_Handler.Get(), "cfg", "", Path("missing").c_str(), 10, -1); }),
            "3 cfg| util/util_file.open_failed Cannot open \"" + Path("missing") +
                "\" for reading: No such file or directory.");
  EXPECT_EQ(Failure([&] { qel_CUtilCachedFile(m_Handler.Get(), "", "", m_Dir.c_str(), 10, -1); }),
            "3 util/util_file.not_regular Cannot read \"" + m_Dir + "\": it is not a regular file.");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(Failure([&] { qel_CUtilCachedFile(m_Handler.Get(), "", "", Path("fifo").c_str(), 10, -1); }),
            "3 util/util_file.not_regular Cannot read \"" + Path("fifo") + "\": it is not a regular file.");
}

TEST_F(UtilFileTest, CreateFileDirRecMakesParentsAndRefusesAFileInTheWay) {
  const std::string path = Path("a/b//c/out.mdl");
  qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", path.c_str());
  qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", path.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
  EXPECT_FALSE(std::filesystem::exists(path));
  qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", "");
  qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", "no_dir_part");
  EXPECT_FALSE(std::filesystem::exists("no_dir_part"));
  EXPECT_TRUE(m_Collector->lines.empty());

  Put(Path("a/file"), "x");
  const std::string blocked = Path("a/file/d/out.mdl");
  EXPECT_EQ(Failure([&] { qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", blocked.c_str()); }),
            "3 util/util_file.mkdir_failed Cannot create the directory \"" + Path("a/file") + "\" for \"" + blocked +
                "\": Not a directory.");
}

struct SuffixCase {
  const char* path;
  const char* suffix;
  const char* without;
};

TEST(UtilFilePath, SuffixIsFromTheLastDotAfterTheLastSlash) {
  const SuffixCase cases[] = {
      {"out/level.mdl", ".mdl", "out/level"}, {"a.tar.gz", ".gz", "a.tar"}, {"out.d/level", "", "out.d/level"},
      {"file.", ".", "file"},                 {"dir/.hidden", ".hidden", "dir/"}, {"", "", ""},
      {"plain", "", "plain"},
  };
  for (const SuffixCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetSuffix(c.path).GetStd(), c.suffix);
    EXPECT_EQ(GetWithoutSuffix(c.path).GetStd(), c.without);
  }
}

struct OutPathCase {
  const char* base;
  const char* name;
  const char* expected;
};

TEST(UtilFilePath, ModelPathJoinsBaseNameAndSuffix) {
  const OutPathCase cases[] = {
      {"out/level.mdl", "props/crate", "out/level/props/crate.mdl"},
      {"", "props/crate", "props/crate"},
      {"out/level", "crate", "out/level/crate"},
      {"out.d/level", "crate", "out.d/level/crate"},
      {"level.mdl", "crate.v2", "level/crate.v2.mdl"},
      {"out/", "crate", "out/crate"},
      {".mdl", "crate", "crate.mdl"},
  };
  for (const OutPathCase& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.name);
    EXPECT_EQ(qel_CLibStreamIndiv::PathOfBaseName(c.base, c.name).GetStd(), c.expected);
    EXPECT_EQ(qel_CLibStreamIndiv::PathOfBaseName(nullptr, c.base, c.name).GetStd(), c.expected);
  }
}

struct NameCase {
  const char* name;
  const char* reason;  // null for a safe name
};

TEST(UtilFilePath, UnsafeModelNamesAreReportedAndGiveNoPath) {
  const NameCase cases[] = {
      {"crate", nullptr},
      {"props/crate", nullptr},
      {"a..b/c.d", nullptr},
      {".../x", nullptr},
      {"", "it is empty"},
      {"/etc/crate", "it is absolute"},
      {"a\\b", "it contains '\\'"},
      {"c:crate", "it contains ':'"},
      {"a\tb", "it contains a control character"},
      {"a\x7f", "it contains a control character"},
      {"a//b", "it has an empty segment"},
      {"props/", "it has an empty segment"},
      {"./crate", "it has a '.' segment"},
      {"../crate", "it has a '..' segment"},
      {"props/../../crate", "it has a '..' segment"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
    qel_CUtilPtr<Collector> collector = qel_MakePtr<Collector>();
    handler->RegisterBack(collector.Get());
    EXPECT_EQ(qel_CLibStreamIndiv::IsSafeName(c.name), c.reason == nullptr);
    qel_CUtilStr path = qel_CLibStreamIndiv::PathOfBaseName(handler.Get(), "out/level.mdl", c.name);
    if (!c.reason) {
      EXPECT_EQ(path.GetStd(), std::string("out/level/") + c.name + ".mdl");
      EXPECT_TRUE(collector->lines.empty());
      continue;
    }
    EXPECT_TRUE(path.IsEmpty());
    qel_CUtilStrBuf shown;
    qel_CUtilStrLit::ExpandStr(shown, c.name, false, '"', '"');
    EXPECT_EQ(collector->lines, std::vector<std::string>{"2 lib/stream/lib_stream_indiv.bad_name Model name \"" +
                                                         std::string(shown.GetChars()) +
                                                         "\" cannot name an output file: " + c.reason + "."});
  }
  EXPECT_FALSE(qel_CLibStreamIndiv::IsSafeName(nullptr));
}

}  // namespace
