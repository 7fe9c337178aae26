// Tests of files: commit-on-close output, whole-file input, directories, output paths.
#include "util/util_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/fixture_msg.h"

namespace {

// a non-empty context shows as "<context>| " after the kind
std::string Line(const qel_TestReport& r) {
  std::string ctx = r.context.empty() ? "" : r.context + "| ";
  return std::to_string(r.kind) + " " + ctx + r.code + " " + r.text;
}

// Gives each test its own directory and a message handler wired to a recorder, so that a test can
// check both the files left on disk and the exact reports made.
class UtilFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "util_file_test.XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so the directory's real name can be
    // read from tmpl only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_Dir = tmpl;
    m_Handler = qel_MakePtr<qel_CUtilMsgHandler>();
    m_Recorder = qel_MakePtr<qel_TestRecorder>();
    m_Handler->RegisterBack(m_Recorder.Get());
  }
  void TearDown() override {
    // The error_code overloads keep a failed clean-up from throwing out of the teardown. Owner
    // permissions are added first, because entries cannot be removed from a directory that is not
    // writable.
    std::error_code ec;
    std::filesystem::permissions(m_Dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_Dir, ec);
  }

  std::string Path(const char* rel) const { return m_Dir + "/" + rel; }
  // A file that cannot be opened reads as "", so a comparison with non-empty text also proves that
  // the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const std::string& path, const std::string& data) {
    // The stream is a temporary object, so the data is flushed and the file closed at the end of
    // this statement, before the caller goes on.
    std::ofstream(path, std::ios::binary) << data;
  }
  // names in the directory, so that a left-over temporary file shows
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_Dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order. Callers compare whole vectors, so the lists they
    // expect must be sorted as well.
    std::sort(names.begin(), names.end());
    return names;
  }
  // the one report a failing call gave, thrown and reported with kind 3
  template <class F>
  std::string Failure(F f) {
    // Counting from here lets one test provoke several failures in a row: only the reports that f
    // adds are judged, and there must be exactly one.
    size_t before = m_Recorder->reports.size();
    try {
      f();
    } catch (const qel_CUtilMsg& m) {
      EXPECT_EQ(m_Recorder->reports.size(), before + 1);
      if (m_Recorder->reports.size() != before + 1) return "";
      // The failure reaches the caller twice, as the exception and as the handler's report, and
      // the two must agree in every field that the report type compares.
      EXPECT_EQ(m_Recorder->reports.back(), qel_TestReportOf(qel_MSG_THROW, m))
          << "the thrown message differs from the reported one";
      return Line(m_Recorder->reports.back());
    }
    // Reached only when f returns normally. The empty string then also fails the caller's
    // comparison, which shows the message that was expected.
    ADD_FAILURE() << "nothing thrown";
    return "";
  }

  std::string m_Dir;
  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilPtr<qel_TestRecorder> m_Recorder;
};

TEST_F(UtilFileTest, DestFileCommitsWholeOnClose) {
  const std::string target = Path("out.mdl");
  Put(target, "old content that is longer");
  // larger than the write buffer, in pieces that straddle it
  std::string data;
  // Numbered lines make each part of the text different, so a piece that is lost, doubled or
  // swapped changes the result. The loop stops once the text has reached 3 MiB.
  for (int i = 0; data.size() < (3u << 20); ++i) data += "line " + std::to_string(i) + "\n";
  {
    qel_CUtilPtr<qel_CUtilDestFile> f = qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", target.c_str(), true, -1);
    // The three pieces are 100 bytes, 1 MiB + 7 = 1048583 bytes, and the rest from offset 1048683
    // on. Together they cover the text without a gap or an overlap.
    f->Write(data.data(), 100);
    f->Write(data.data() + 100, (1u << 20) + 7);
    f->Write(data.data() + 100 + (1u << 20) + 7, data.size() - 100 - (1u << 20) - 7);
    // All the bytes have been handed over by now, yet a reader of the target must still see the
    // old content until Close.
    EXPECT_EQ(Read(target), "old content that is longer");
    f->Close();
    EXPECT_TRUE(f->IsClosed());
    // A second Close must do nothing: it may neither throw nor report, as the empty report list at
    // the end confirms.
    f->Close();
    EXPECT_EQ(f->GetName().GetStd(), target);
  }
  EXPECT_EQ(Read(target), data);
  EXPECT_EQ(Names(), std::vector<std::string>{"out.mdl"});
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode is checked on the final file because it may come from a temporary one: a temporary
  // file made readable by its owner alone would show up here as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(m_Recorder->reports.empty());
}

// The two ways to a temporary file: unnamed (the system's own) and named (file systems
// without unnamed files).
class DestFileTempTest : public UtilFileTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    UtilFileTest::SetUp();
    // The switch is static and so holds for the whole process, not for one file. It has to be set
    // before the test opens its first destination file.
    qel_CUtilDestFile::SetUnnamedTempAllowed(GetParam());
  }
  void TearDown() override {
    // Puts the switch back for the tests that run later in the same process. The teardown runs
    // after a failed test too, so the named mode cannot leak out.
    qel_CUtilDestFile::SetUnnamedTempAllowed(true);
    UtilFileTest::TearDown();
  }
  bool Unnamed() const { return GetParam(); }
  qel_CUtilPtr<qel_CUtilDestFile> Open(const std::string& path) {
    return qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", path.c_str(), true, -1);
  }
  // Cuts the folder off, so that the result can be compared with the bare names that Names()
  // returns.
  static std::string TempName(const std::string& target, int slot) {
    return std::filesystem::path(qel_CUtilDestFile::GetTempPathOf(target.c_str(), slot).GetStd()).filename().string();
  }
};

std::string ModeName(const testing::TestParamInfo<bool>& info) { return info.param ? "unnamed" : "named"; }

TEST_P(DestFileTempTest, ReleasedUnclosedLeavesTargetAndNoTemporary) {
  Put(Path("kept.mdl"), "old");
  {
    qel_CUtilPtr<qel_CUtilDestFile> kept = Open(Path("kept.mdl"));
    qel_CUtilPtr<qel_CUtilDestFile> fresh = Open(Path("fresh.mdl"));
    kept->Write("new", 3);
    fresh->Write("new", 3);
    // an unnamed temporary file is in no folder's listing
    std::vector<std::string> expected{"kept.mdl"};
    // Both files use slot 0 without a clash, because the temporary name depends on the target's
    // name.
    if (!Unnamed()) expected = {TempName(Path("fresh.mdl"), 0), TempName(Path("kept.mdl"), 0), "kept.mdl"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
  }
  // Dropping the last reference without Close must discard the new bytes: the existing target
  // keeps "old" and the fresh target does not appear at all.
  EXPECT_EQ(Read(Path("kept.mdl")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"kept.mdl"});
  EXPECT_TRUE(m_Recorder->reports.empty());
}

// A final name of 255 bytes, the longest a file system takes: the temporary name must not
// be longer.
TEST_P(DestFileTempTest, LongestFileNameIsWritten) {
  const std::string name(255, 'n');
  {
    qel_CUtilPtr<qel_CUtilDestFile> f = Open(Path(name.c_str()));
    f->Write("long", 4);
    f->Close();
  }
  EXPECT_EQ(Read(Path(name.c_str())), "long");
  EXPECT_EQ(Names(), std::vector<std::string>{name});
}

// A process killed while it writes leaves its temporary file only where the system has no
// unnamed files, and the next writer of that target removes it; another target's
// temporary file and another program's files stay.
TEST_P(DestFileTempTest, KilledWriterLeavesNothingOrALeftoverTheNextWriterRemoves) {
  const std::string target = Path("out.mdl");
  const std::string other = Path("other.mdl");
  Put(target, "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child must never return into the test framework, or the remaining tests would run twice.
    // SIGKILL cannot be caught, so no destructor runs and both files stay as a real crash would
    // leave them.
    qel_CUtilPtr<qel_CUtilDestFile> f = Open(target);
    qel_CUtilPtr<qel_CUtilDestFile> g = Open(other);
    f->Write("partial", 7);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  // Waiting comes before any look at the directory. Once the child is gone its files are in their
  // final state and the kernel has closed its descriptors, together with the locks held on them.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Has the same start and ending as a real temporary name but lacks the hex digits and the slot,
  // so a clean-up that matches loosely would delete it.
  const std::string foreign = ".trelvox-notours.tmp";
  Put(Path(foreign.c_str()), "keep");
  // as a killed writer leaves it when the first names were taken
  const std::string later_slot = TempName(target, 2);
  // Slot 2 is filled while slot 1 stays free, so a clean-up that stops at the first unused name
  // would miss it.
  Put(Path(later_slot.c_str()), "stale");

  std::vector<std::string> left{"out.mdl", foreign, later_slot};
  // In the named mode the child leaves slot 0 of both targets; in the unnamed mode its files
  // vanish with it.
  if (!Unnamed()) left.insert(left.end(), {TempName(target, 0), TempName(other, 0)});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Names(), left);

  {
    qel_CUtilPtr<qel_CUtilDestFile> f = Open(target);
    f->Write("new", 3);
    f->Close();
  }
  EXPECT_EQ(Read(target), "new");
  // Slots 0 and 2 of this target are gone in both modes, while the other target's leftover stays,
  // since its own next writer is the one to remove it.
  left = {"out.mdl", foreign};
  if (!Unnamed()) left.push_back(TempName(other, 0));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Names(), left);
  EXPECT_TRUE(m_Recorder->reports.empty());
}

// A temporary file that a live writer holds is never taken for a leftover: the second
// writer of the same target takes the next name.
TEST_P(DestFileTempTest, LiveTemporaryOfTheSameTargetIsLeftAlone) {
  const std::string target = Path("out.mdl");
  const std::string held = qel_CUtilDestFile::GetTempPathOf(target.c_str(), 0).GetStd();
  Put(held, "held");
  int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, so this one conflicts with a lock taken
  // through another open even within the same process. That is why the test can play the second
  // writer without a fork.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  {
    qel_CUtilPtr<qel_CUtilDestFile> f = Open(target);
    f->Write("new", 3);
    if (!Unnamed()) {
      // Slot 0 is locked, so the named mode has to move on to slot 1. In the unnamed mode there is
      // no name to look for.
      EXPECT_TRUE(std::filesystem::exists(qel_CUtilDestFile::GetTempPathOf(target.c_str(), 1).GetStd()));
    }
    f->Close();
  }
  ::close(fd);
  EXPECT_EQ(Read(target), "new");
  // Neither the writer's opening nor its commit may have removed or overwritten the locked file.
  EXPECT_EQ(Read(held), "held");
}

// Closed files wait in the batch, whole, until it commits them all: on Commit, when it is
// full and when it ends; batches nest.
TEST_P(DestFileTempTest, BatchCommitsClosedFilesTogether) {
  // The file object is gone when this lambda returns, so whatever is pending afterwards is held by
  // the batch alone.
  auto write = [&](const std::string& name, const std::string& text) {
    qel_CUtilPtr<qel_CUtilDestFile> f = Open(Path(name.c_str()));
    f->Write(text.data(), text.size());
    f->Close();
  };
  Put(Path("a.mdl"), "old a");
  {
    // The batch is not passed to the files: while it lives, files closed in this scope join it by
    // themselves.
    qel_CUtilDestFileBatch batch(m_Handler.Get());
    write("a.mdl", "new a");
    write("b.mdl", "new b");
    EXPECT_EQ(batch.GetPendingCnt(), 2);
    EXPECT_EQ(Read(Path("a.mdl")), "old a");
    EXPECT_FALSE(std::filesystem::exists(Path("b.mdl")));
    {
      // The innermost batch collects the files, so c.mdl counts here and the outer batch stays at
      // two. Leaving this scope commits c.mdl while a.mdl and b.mdl go on waiting.
      qel_CUtilDestFileBatch inner(m_Handler.Get());
      write("c.mdl", "new c");
      EXPECT_EQ(inner.GetPendingCnt(), 1);
      EXPECT_EQ(batch.GetPendingCnt(), 2);
    }
    EXPECT_EQ(Read(Path("c.mdl")), "new c");
    batch.Commit();
    EXPECT_EQ(batch.GetPendingCnt(), 0);
    EXPECT_EQ(Read(Path("a.mdl")), "new a");
    EXPECT_EQ(Read(Path("b.mdl")), "new b");

    // a full batch commits at once
    for (int i = 0; i < 127; ++i) write("f" + std::to_string(i), std::to_string(i));
    // One short of the limit: 127 files wait and none is in place yet. The next one makes 128 and
    // triggers the commit, after which the count is back at 0.
    EXPECT_EQ(batch.GetPendingCnt(), 127);
    EXPECT_FALSE(std::filesystem::exists(Path("f0")));
    write("f127", "127");
    EXPECT_EQ(batch.GetPendingCnt(), 0);
    EXPECT_EQ(Read(Path("f0")), "0");
    EXPECT_EQ(Read(Path("f127")), "127");

    // what the batch still holds when it ends is committed too
    write("d.mdl", "new d");
  }
  EXPECT_EQ(Read(Path("d.mdl")), "new d");
  // Four files, a.mdl to d.mdl, plus f0 to f127 make 132 names. An exact count would also show a
  // temporary file left behind.
  EXPECT_EQ(Names().size(), 4u + 128u);
  for (const std::string& name : Names()) EXPECT_EQ(name.find(".trelvox-"), std::string::npos) << name;
  EXPECT_TRUE(m_Recorder->reports.empty());
}

// A file of the batch that cannot take its place stops the commit there: the files closed
// before it are in place, those closed after it are dropped and their targets kept.
TEST_P(DestFileTempTest, BatchFailureKeepsTheClosingOrder) {
  Put(Path("c.mdl"), "old c");
  qel_CUtilDestFileBatch batch(m_Handler.Get());
  for (const char* name : {"a.mdl", "b.mdl", "c.mdl"}) {
    qel_CUtilPtr<qel_CUtilDestFile> f = Open(Path(name));
    // Each of these names is five characters long, so every file holds its own name as its
    // content.
    f->Write(name, 5);
    f->Close();
  }
  // The directory is made only after b.mdl was closed. Had it been there earlier, opening the file
  // would have been refused and the commit would never have been reached.
  ASSERT_EQ(::mkdir(Path("b.mdl").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("b.mdl/inner").c_str(), 0755), 0);
  EXPECT_EQ(Failure([&] { batch.Commit(); }),
            "3 util/util_file.rename_failed Cannot replace \"" + Path("b.mdl") + "\" by the file written: Is a directory.");
  // Nothing stays pending after the failure, so the end of the batch does not try c.mdl again and
  // its old content survives.
  EXPECT_EQ(batch.GetPendingCnt(), 0);
  EXPECT_EQ(Read(Path("a.mdl")), "a.mdl");
  EXPECT_EQ(Read(Path("c.mdl")), "old c");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.mdl", "b.mdl", "c.mdl"}));
}

// Runs each test of the suite twice, with false as "named" and with true as "unnamed".
INSTANTIATE_TEST_SUITE_P(Temp, DestFileTempTest, testing::Bool(), ModeName);

// "<folder>.trelvox-<16 hex digits>-<slot>.tmp"
bool IsTempNameIn(const std::string& path, const std::string& folder, int slot) {
  const std::string head = folder + ".trelvox-";
  const std::string tail = "-" + std::to_string(slot) + ".tmp";
  // The length is compared first, so that the fixed offsets used below lie inside the path. For
  // "dir/sub/" and slot 0 that is 17 characters of head, 16 digits and 6 of tail, 39 in all.
  if (path.size() != head.size() + 16 + tail.size() || path.compare(0, head.size(), head) != 0) return false;
  if (path.compare(head.size() + 16, tail.size(), tail) != 0) return false;
  return std::all_of(path.begin() + head.size(), path.begin() + head.size() + 16,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(UtilFileTempName, IsShortFixedAndNamesTheTarget) {
  const qel_CUtilStr a0 = qel_CUtilDestFile::GetTempPathOf("dir/sub/model.mdl", 0);
  const qel_CUtilStr a3 = qel_CUtilDestFile::GetTempPathOf("dir/sub/model.mdl", 3);
  const qel_CUtilStr b0 = qel_CUtilDestFile::GetTempPathOf("dir/sub/model$0.mdl", 0);
  EXPECT_TRUE(IsTempNameIn(a0.GetStd(), "dir/sub/", 0)) << a0.GetStd();
  EXPECT_TRUE(IsTempNameIn(a3.GetStd(), "dir/sub/", 3)) << a3.GetStd();
  EXPECT_TRUE(IsTempNameIn(b0.GetStd(), "dir/sub/", 0)) << b0.GetStd();
  // Only the slot differs between the two names: dropping the five characters "0.tmp" and adding
  // "3.tmp" turns one into the other.
  EXPECT_EQ(a3.GetStd(), a0.GetStd().substr(0, a0.GetLen() - 5) + "3.tmp");
  EXPECT_NE(b0.GetStd(), a0.GetStd());
  // the folder does not change the name, only where it is
  EXPECT_EQ(qel_CUtilDestFile::GetTempPathOf("model.mdl", 0).GetStd(), a0.GetStd().substr(8));
  // The slots run from 0 to 3, so slot 3 used above is the last one.
  EXPECT_EQ(qel_CUtilDestFile::GetTempSlotCnt(), 4);
}

// Paths are relative to the test's directory, but link_text is resolved by the system from the
// folder that holds the link, hence the "../" in it.
struct TargetCase {
  const char* name;
  const char* link_path;      // what the destination file is opened on
  const char* link_text;      // the link's text, or null for a chain through "hop"
  const char* final_target;   // the file that must receive the bytes
  bool final_exists;
};

// Found by googletest through the namespace of the type. Without it a failing case would be
// printed as raw bytes instead of its name.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class DestFileLinkTest : public UtilFileTest, public testing::WithParamInterface<TargetCase> {};

// A link is written through: the bytes reach its final target, the link stays a link, and
// no temporary file is left in either folder.
TEST_P(DestFileLinkTest, LinkIsWrittenThrough) {
  const TargetCase& c = GetParam();
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("links").c_str(), 0755), 0);
  // The dangling case skips this, so there the write has to create the file the link points to.
  if (c.final_exists) Put(Path(c.final_target), "old");
  if (c.link_text) {
    ASSERT_EQ(::symlink(c.link_text, Path(c.link_path).c_str()), 0);
  } else {
    // The chain is links/t to links/hop to real/t.mdl. Following a single step would end at the
    // second link and replace it by a file.
    ASSERT_EQ(::symlink("hop", Path(c.link_path).c_str()), 0);
    ASSERT_EQ(::symlink("../real/t.mdl", Path("links/hop").c_str()), 0);
  }
  {
    qel_CUtilPtr<qel_CUtilDestFile> f =
        qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", Path(c.link_path).c_str(), true, -1);
    f->Write("new", 3);
    f->Close();
  }
  struct stat st;
  // lstat looks at the link itself. stat would follow it and report a regular file in either case.
  ASSERT_EQ(::lstat(Path(c.link_path).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(Path(c.final_target)), "new");
  for (const char* dir : {"real", "links"}) {
    for (const auto& e : std::filesystem::directory_iterator(Path(dir))) {
      EXPECT_EQ(e.path().filename().string().find(".trelvox-"), std::string::npos) << e.path();
    }
  }
  // The identity form must see through the link as well, so that two names for one output can be
  // recognised as the same file.
  EXPECT_EQ(qel_CUtilFilesystem::GetIdentityPath(Path(c.link_path).c_str()).GetStd(),
            qel_CUtilFilesystem::GetIdentityPath(Path(c.final_target).c_str()).GetStd());
  EXPECT_TRUE(m_Recorder->reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Links, DestFileLinkTest,
                         testing::Values(TargetCase{"relative", "links/t", "../real/t.mdl", "real/t.mdl", true},
                                         TargetCase{"chain", "links/t", nullptr, "real/t.mdl", true},
                                         TargetCase{"dangling", "links/t", "../real/t.mdl", "real/t.mdl", false},
                                         TargetCase{"same_folder", "real/l", "t.mdl", "real/t.mdl", true}),
                         [](const testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

// A FIFO and a device are written in place and stay what they are; a directory, also
// behind a link, is refused before anything is written.
TEST_F(UtilFileTest, NonRegularTargetsAreWrittenInPlaceOrRefused) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // the reading end open first, so that a writer never waits and a fault cannot hang
  int read_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_fd, 0);
  {
    qel_CUtilPtr<qel_CUtilDestFile> f = qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", fifo.c_str(), true, -1);
    // The 16 bytes fit into the pipe's buffer, so the write can finish although nothing is read
    // until the file is closed.
    f->Write("through the fifo", 16);
    f->Close();
  }
  char got[32] = {};
  ssize_t n = ::read(read_fd, got, sizeof got);
  ::close(read_fd);
  // read gives -1 on failure, which must not become a huge length; the text is then empty and the
  // comparison fails cleanly.
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "through the fifo");
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("dir", Path("dir_link").c_str()), 0);
  // A plain name, a link and a trailing slash must all be refused, and the message must repeat the
  // path as it was given, not as it resolves.
  for (const char* name : {"dir", "dir_link", "dir/"}) {
    EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", Path(name).c_str(), true, -1); }),
              "3 util/util_file.create_failed Cannot create \"" + Path(name) + "\": it is a directory.");
  }
  // Nothing exists under this name, but a trailing slash can only mean a directory. The reason
  // here is the system's own text, unlike the wording for a directory that was found.
  EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", Path("missing/").c_str(), true, -1); }),
            "3 util/util_file.create_failed Cannot create \"" + Path("missing/") + "\": Is a directory.");
  EXPECT_TRUE(std::filesystem::is_empty(Path("dir")));

  // a null device of our own, so that a fault replaces no node of the system
  const std::string dev = Path("null");
  // Making a device node needs privileges. The skip leaves the test at this point, so the checks
  // that work for any user come before it.
  if (::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "no device nodes without root";
  // The refused directories above have already left reports, so the device part compares with this
  // count instead of expecting an empty list.
  const size_t reported = m_Recorder->reports.size();
  {
    qel_CUtilPtr<qel_CUtilDestFile> f = qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", dev.c_str(), true, -1);
    f->Write("gone", 4);
    f->Close();
  }
  ASSERT_EQ(::lstat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // Comparing the device number as well shows that the node is still the same device, not merely
  // some character device.
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(m_Recorder->reports.size(), reported);
}

TEST_F(UtilFileTest, DestFileThatCannotBeCreatedNamesThePath) {
  const std::string missing = Path("no/such/dir/out.mdl");
  EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", missing.c_str(), true, -1); }),
            "3 util/util_file.create_failed Cannot create \"" + missing + "\": No such file or directory.");
  EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", "", true, -1); }),
            "3 util/util_file.create_failed Cannot create \"\": No such file or directory.");
  Put(Path("exists"), "x");
  // The false argument forbids replacing an existing file; most other tests here pass true.
  EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", Path("exists").c_str(), false, -1); }),
            "3 util/util_file.create_failed Cannot create \"" + Path("exists") + "\": the file exists.");
  // Root may write into a directory of mode 0555, so the last check would fail for it. It stands
  // at the end because the skip leaves the test.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_EQ(::mkdir(Path("ro").c_str(), 0555), 0);
  EXPECT_EQ(Failure([&] { qel_CUtilDestFile(m_Handler.Get(), "", "", Path("ro/out.mdl").c_str(), true, -1); }),
            "3 util/util_file.create_failed Cannot create \"" + Path("ro/out.mdl") + "\": Permission denied.");
}

// A directory that takes the target's place while the file is written.
TEST_F(UtilFileTest, DestFileRenameFailureIsThrownAndLeavesNoTemporary) {
  qel_CUtilPtr<qel_CUtilDestFile> f =
      qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", Path("target").c_str(), true, -1);
  f->Write("x", 1);
  // Made after the file was opened, so that opening and writing succeed and only the final rename
  // can fail.
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("target/inner").c_str(), 0755), 0);
  EXPECT_EQ(Failure([&] { f->Close(); }), "3 util/util_file.rename_failed Cannot replace \"" + Path("target") +
                                              "\" by the file written: Is a directory.");
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
  // A file that has failed stays failed: a later Write is refused with its own reason, and it is
  // reported and thrown again, as Failure requires.
  EXPECT_EQ(Failure([&] { f->Write("y", 1); }),
            "3 util/util_file.write_failed Cannot write \"" + Path("target") + "\": it failed before.");
}

// A file-size limit stands in for a full disk: the write must fail with the system's
// reason rather than end the process.
TEST_F(UtilFileTest, DestFileWriteFailureIsThrownAndLeavesNoTemporary) {
  struct sigaction ignore = {}, old_action;
  // Passing the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write returns the error EFBIG, shown as "File too large".
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // Lowers only the soft limit to 4096 bytes. The hard limit stays, so the old value can be
  // restored without privileges.
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

  const std::string target = Path("big.mdl");
  std::string failure;
  {
    qel_CUtilPtr<qel_CUtilDestFile> f = qel_MakePtr<qel_CUtilDestFile>(m_Handler.Get(), "", "", target.c_str(), true, -1);
    std::string data(2u << 20, 'x');
    // The result is only stored here and compared after the limit is lifted, because the limit
    // holds for the whole process and could also cut off test output that goes to a file. The 2
    // MiB must fail within Write itself, not later in Close.
    failure = Failure([&] { f->Write(data.data(), data.size()); });
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(failure, "3 util/util_file.write_failed Cannot write \"" + target + "\": File too large.");
  // The file object has been released by now, and neither the target nor a temporary file may
  // remain.
  EXPECT_TRUE(Names().empty());
}

TEST_F(UtilFileTest, CachedFileReadsAllOrFailsWithThePath) {
  std::string data(200000, '\0');
  // The low byte of i * 7 runs through all 256 values, so zero bytes and line ends must come
  // through unchanged.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Put(Path("in.src"), data);
  Put(Path("empty"), "");
  qel_CUtilPtr<qel_CUtilCachedFile> f =
      qel_MakePtr<qel_CUtilCachedFile>(m_Handler.Get(), "", "", Path("in.src").c_str(), 10, -1);
  // Closed before the data is looked at: the content must stay available from the object after
  // Close.
  f->Close();
  ASSERT_EQ(f->GetSize(), data.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->GetData()), f->GetSize()), data);
  EXPECT_EQ(qel_CUtilStream::GetNameOf(f.Get()).GetStd(), Path("in.src"));
  // An empty file is valid input with size 0, not a failed read.
  EXPECT_EQ(qel_CUtilCachedFile(m_Handler.Get(), "", "", Path("empty").c_str(), 10, -1).GetSize(), 0u);

  EXPECT_EQ(Failure([&] { qel_CUtilCachedFile(m_Handler.Get(), "", "", Path("missing").c_str(), 10, -1); }),
            "3 util/util_file.open_failed Cannot open \"" + Path("missing") +
                "\" for reading: No such file or directory.");
  // The second argument is the context, which must appear in the report before the code.
  EXPECT_EQ(Failure([&] { qel_CUtilCachedFile(m_Handler.Get(), "cfg", "", Path("missing").c_str(), 10, -1); }),
            "3 cfg| util/util_file.open_failed Cannot open \"" + Path("missing") +
                "\" for reading: No such file or directory.");
  EXPECT_EQ(Failure([&] { qel_CUtilCachedFile(m_Handler.Get(), "", "", m_Dir.c_str(), 10, -1); }),
            "3 util/util_file.not_regular Cannot read \"" + m_Dir + "\": it is not a regular file.");
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a reader that
  // opens it that way would hang instead of reporting.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(Failure([&] { qel_CUtilCachedFile(m_Handler.Get(), "", "", Path("fifo").c_str(), 10, -1); }),
            "3 util/util_file.not_regular Cannot read \"" + Path("fifo") + "\": it is not a regular file.");
}

TEST_F(UtilFileTest, CreateFileDirRecMakesParentsAndRefusesAFileInTheWay) {
  const std::string path = Path("a/b//c/out.mdl");
  qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", path.c_str());
  // The second call finds all the directories in place and must succeed silently. The doubled
  // slash in the path must not count as a directory with an empty name.
  qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", path.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
  EXPECT_FALSE(std::filesystem::exists(path));
  // A path without a directory part leaves nothing to create, and the file itself is not created
  // either.
  qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", "");
  qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", "no_dir_part");
  EXPECT_FALSE(std::filesystem::exists("no_dir_part"));
  EXPECT_TRUE(m_Recorder->reports.empty());

  Put(Path("a/file"), "x");
  const std::string blocked = Path("a/file/d/out.mdl");
  // The message names a/file, the part that is in the way, and not the deeper a/file/d that could
  // not be made because of it.
  EXPECT_EQ(Failure([&] { qel_CUtilFilesystem::CreateFileDirRec(m_Handler.Get(), "", blocked.c_str()); }),
            "3 util/util_file.mkdir_failed Cannot create the directory \"" + Path("a/file") + "\" for \"" + blocked +
                "\": Not a directory.");
}

struct SamePathCase {
  const char* a;
  const char* b;
  bool same;
};

// Existing and missing paths, through "." and ".." and links: the identity form is equal
// exactly when both name one file.
TEST_F(UtilFileTest, IdentityPathsAreEqualExactlyForOneFile) {
  ASSERT_EQ(::mkdir(Path("o").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("p").c_str(), 0755), 0);
  Put(Path("o/x"), "x");
  ASSERT_EQ(::symlink("o/x", Path("l").c_str()), 0);
  // Both directory links matter for "..": ld leads to o by way of p, and lp/../o must go to the
  // parent of p, the directory that lp points to, before it enters o.
  ASSERT_EQ(::symlink("p/../o", Path("ld").c_str()), 0);
  ASSERT_EQ(::symlink("p", Path("lp").c_str()), 0);
  const SamePathCase cases[] = {
      {"o/x", "o/./x", true},      {"o/x", "o//x", true},         {"o/x", "p/../o/x", true},
      {"o/x", "l", true},          {"o/x", "ld/x", true},         {"o/new", "ld/new", true},
      {"o/new", "o/./new/", true}, {"o", "lp/../o", true},        {"o/x", "o/y", false},
      {"o", "o/x", false},         {"lp/new", "o/new", false},    {"l", "ld", false},
  };
  for (const SamePathCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const qel_CUtilStr a = qel_CUtilFilesystem::GetIdentityPath(Path(c.a).c_str());
    const qel_CUtilStr b = qel_CUtilFilesystem::GetIdentityPath(Path(c.b).c_str());
    // Some cases name files that do not exist, such as o/new and ld/new, so the form cannot rest
    // on comparing inodes alone.
    EXPECT_EQ(a == b, c.same) << a.GetStd() << " / " << b.GetStd();
    EXPECT_EQ(a.GetChars()[0], '/');
  }
  // Both questions follow links: ld counts as a directory and l as a file. A missing path answers
  // false to both, so one is not simply the negation of the other.
  EXPECT_TRUE(qel_CUtilFilesystem::IsDir(Path("ld").c_str()));
  EXPECT_FALSE(qel_CUtilFilesystem::IsDir(Path("l").c_str()));
  EXPECT_FALSE(qel_CUtilFilesystem::IsDir(Path("missing").c_str()));
  EXPECT_TRUE(qel_CUtilFilesystem::IsNonDir(Path("l").c_str()));
  EXPECT_FALSE(qel_CUtilFilesystem::IsNonDir(Path("ld").c_str()));
  EXPECT_FALSE(qel_CUtilFilesystem::IsNonDir(Path("missing").c_str()));
}

// In each case the part without the suffix followed by the suffix gives the path again, so the two
// functions must cut at the same place.
struct SuffixCase {
  const char* path;
  const char* suffix;
  const char* without;
};

TEST(UtilFilePath, SuffixIsFromTheLastDotAfterTheLastSlash) {
  // A dot in a folder name does not count, so "out.d/level" has no suffix. The suffix includes its
  // dot, and a leading dot starts one too: "dir/.hidden" splits into "dir/" and ".hidden".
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
  // The base loses its suffix and becomes a folder, and the suffix moves to the end: "level.mdl"
  // with "crate.v2" gives "level/crate.v2.mdl". A slash is added only where it is needed, so
  // "out/" gets no second one and the empty stem of ".mdl" gets none at all.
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
    // The overload that takes a handler must give the same path for an accepted name, and it gets
    // by with a null handler when there is nothing to report.
    EXPECT_EQ(qel_CLibStreamIndiv::PathOfBaseName(nullptr, c.base, c.name).GetStd(), c.expected);
  }
}

struct NameCase {
  const char* name;
  const char* reason;  // null for a safe name
};

TEST(UtilFilePath, UnsafeModelNamesAreReportedAndGiveNoPath) {
  // Only whole segments of "." or ".." are refused, so "a..b/c.d" and ".../x" pass.
  // "props/../../crate" is refused for its first ".." already, without working out where the path
  // would lead.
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
    // A new handler for each name, so that the comparison sees the reports of this case only.
    qel_TestRecordingHandler handler;
    EXPECT_EQ(qel_CLibStreamIndiv::IsSafeName(c.name), c.reason == nullptr);
    qel_CUtilStr path = qel_CLibStreamIndiv::PathOfBaseName(handler.Get(), "out/level.mdl", c.name);
    if (!c.reason) {
      EXPECT_EQ(path.GetStd(), std::string("out/level/") + c.name + ".mdl");
      EXPECT_TRUE(handler.recorder->reports.empty());
      continue;
    }
    EXPECT_TRUE(path.IsEmpty());
    qel_CUtilStrBuf shown;
    // The message shows the name in expanded form, so the expected text is built with the same
    // function. This matters for the names with a tab, a backslash or the byte 0x7f.
    qel_CUtilStrLit::ExpandStr(shown, c.name, false, '"', '"');
    const std::string text =
        "Model name \"" + std::string(shown.GetChars()) + "\" cannot name an output file: " + c.reason + ".";
    // The kind is an error and not a throw: the call returns normally, and the empty path is how
    // the caller learns of the refusal.
    const qel_TestReport want{qel_MSG_ERROR, "lib/stream/lib_stream_indiv.bad_name", "", text};
    EXPECT_EQ(handler.recorder->reports, std::vector<qel_TestReport>{want});
  }
  EXPECT_FALSE(qel_CLibStreamIndiv::IsSafeName(nullptr));
}

}  // namespace
