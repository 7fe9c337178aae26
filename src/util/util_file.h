// Streams and files: whole-file input, commit-on-close output, directories and paths.
#pragma once

#include <cstdint>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "util/util_msg.h"

class qel_CUtilStream : public qel_CUtilPtrBase {
 public:
  // the name used in messages (the path for files)
  virtual qel_CUtilStr GetName() const = 0;
  // ends the use of the stream; for an output stream this commits what was written
  virtual void Close() = 0;
  // the stream's name, empty for none
  static qel_CUtilStr GetNameOf(const qel_CUtilStream* stream);
};

// A stream whose whole content is in memory.
class qel_CUtilInStream : public qel_CUtilStream {
 public:
  virtual const unsigned char* GetData() const = 0;
  virtual size_t GetSize() const = 0;
  // The memory of the bytes read so far may go: they stay readable, brought in again
  // when read again.
  virtual void ReleaseReadPages() {}
  // The same for the pages that hold any of the size bytes from offset (a thread that reads
  // bytes around them meanwhile brings them in again).
  virtual void ReleaseReadPages(uint64_t offset, uint64_t size) {
    (void)offset;
    (void)size;
  }
};

class qel_CUtilOutStream : public qel_CUtilStream {
 public:
  // appends bytes; a failure is reported with kind 3 and thrown
  virtual void Write(const void* data, size_t size) = 0;
  // True when bytes already written can be written again in place (PatchAt).
  virtual bool CanPatch() const { return false; }
  // bytes written so far
  virtual uint64_t GetWrittenCnt() const { return 0; }
  // Writes size bytes again at offset (within what was written); failures as for Write.
  virtual void PatchAt(uint64_t offset, const void* data, size_t size) {
    (void)offset;
    (void)data;
    (void)size;
  }
};

// In-memory input (tests, fuzzing).
class qel_CUtilMemInStream : public qel_CUtilInStream {
 public:
  qel_CUtilMemInStream(const char* name, std::string data) : m_Name(name), m_Data(std::move(data)) {}
  qel_CUtilStr GetName() const override { return m_Name; }
  void Close() override {}
  const unsigned char* GetData() const override { return reinterpret_cast<const unsigned char*>(m_Data.data()); }
  size_t GetSize() const override { return m_Data.size(); }

 private:
  qel_CUtilStr m_Name;
  std::string m_Data;
};

// In-memory output (tests).
class qel_CUtilMemOutStream : public qel_CUtilOutStream {
 public:
  explicit qel_CUtilMemOutStream(const char* name) : m_Name(name) {}
  qel_CUtilStr GetName() const override { return m_Name; }
  void Close() override { m_Closed = true; }
  void Write(const void* data, size_t size) override { m_Data.append(static_cast<const char*>(data), size); }
  const std::string& GetData() const { return m_Data; }
  bool IsClosed() const { return m_Closed; }

 private:
  qel_CUtilStr m_Name;
  std::string m_Data;
  bool m_Closed = false;
};

// The whole file at hand from construction: a regular file of some bytes is mapped (its
// pages come from the system's file cache and can be let go again), another one read into
// memory. A file that cannot be opened or read, or is not a regular file, is reported with
// kind 3 (path and the system's reason) and thrown. A mapped file that another process cuts
// short while it is read ends the process with a bus error (the tool's driver reports that
// and exits). name is the context of the messages; mode, flags and size_hint are not needed.
// Close keeps the content readable until the stream goes.
class qel_CUtilCachedFile : public qel_CUtilInStream {
 public:
  qel_CUtilCachedFile(qel_CUtilMsgHandler* handler, const char* name, const char* mode, const char* path, int flags,
                      int size_hint);
  ~qel_CUtilCachedFile() override;
  qel_CUtilStr GetName() const override { return m_Path; }
  void Close() override;
  const unsigned char* GetData() const override { return m_Map ? m_Map : m_Data.get(); }
  size_t GetSize() const override { return m_Size; }
  void ReleaseReadPages() override;
  void ReleaseReadPages(uint64_t offset, uint64_t size) override;

 private:
  qel_CUtilStr m_Path;
  // not value-initialised: the file's bytes are the first writes to this memory
  std::unique_ptr<unsigned char[]> m_Data;
  const unsigned char* m_Map = nullptr;
  size_t m_Size = 0;
};

// Output that replaces its target whole or not at all. The bytes go to a temporary file
// in the target's folder (mode 0644): an unnamed one where the file system allows it, so
// that a killed process leaves nothing behind, else one named ".trelvox-<hash>-<slot>.tmp"
// after the target's name. Close flushes and syncs it, gives it such a name and renames
// it over the target. Opening removes the named temporaries of the same target that no
// live process holds. Released without Close, the temporary file goes and the target is
// left as it was. A target that is a symbolic link is written through (the link stays);
// one that exists and is neither a regular file nor a directory (a device, a FIFO) is
// written directly, never replaced; a directory is refused. While a commit batch is open
// (qel_CUtilDestFileBatch), Close hands the written file to it instead of syncing and
// renaming it at once. Failures to open, write, flush or rename are reported with kind 3
// (path and the system's reason) and thrown;
// after one, the temporary file is gone and Write and Close fail again. With replace
// false an existing target is such a failure. name is the context of the messages; mode
// and size_hint are not needed.
class qel_CUtilDestFileBatch;

class qel_CUtilDestFile : public qel_CUtilOutStream {
 public:
  qel_CUtilDestFile(qel_CUtilMsgHandler* handler, const char* name, const char* mode, const char* path, bool replace,
                    int size_hint);
  ~qel_CUtilDestFile() override;
  qel_CUtilStr GetName() const override { return m_Path; }
  void Close() override;
  void Write(const void* data, size_t size) override;
  // Writes what is buffered through to the temporary file (failures as for Write) and lets
  // the buffer's memory go: a file written to the end and flushed fails on Close only where
  // it is committed.
  void Flush();
  bool IsClosed() const { return m_Closed; }
  // a file written through a temporary file takes patches; a device or FIFO does not
  bool CanPatch() const override { return !m_Direct; }
  uint64_t GetWrittenCnt() const override { return m_ByteCnt + m_Buf.size(); }
  void PatchAt(uint64_t offset, const void* data, size_t size) override;
  // True when the path names nothing yet or a regular file (through links): a file that
  // goes through a temporary file and a rename, never a device or FIFO written in place.
  static bool IsReplacedWhole(const char* path);

  // Tests: false makes every later destination file take a named temporary file, as on
  // a file system without unnamed files.
  static void SetUnnamedTempAllowed(bool allowed);
  // The temporary names of a target: "<folder>/.trelvox-<hash>-<slot>.tmp", slot from 0
  // to GetTempSlotCnt() - 1, where hash is made from the target's file name.
  static qel_CUtilStr GetTempPathOf(const char* target, int slot);
  static int GetTempSlotCnt();

 private:
  void OpenTemp();
  void OpenNamedTemp();
  void NameTemp();
  void FlushBuf();
  void WriteFd(const char* data, size_t size);
  void Discard();
  [[noreturn]] void Fail(const char* code, const char* text, const qel_CUtilStr& reason);

  friend class qel_CUtilDestFileBatch;

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilStr m_Name;
  qel_CUtilStr m_Path;
  std::string m_Target;    // m_Path with its links followed
  size_t m_ByteCnt = 0;    // bytes written so far
  qel_CUtilStr m_TempPath;  // the named temporary file, empty while there is none
  int m_Fd = -1;
  bool m_Direct = false;  // a target that is not a regular file, written in place
  bool m_Closed = false;
  bool m_Failed = false;
  std::string m_Buf;
};

// Commits of destination files gathered, so that many files cost one file-system sync:
// while a batch is open, every destination file that is closed (not one written in place)
// waits in it, whole but not yet in its target's place. The batch syncs their file
// systems once, then renames them over their targets in the order they were closed: when
// it holds 128 files or 64 MiB, on Commit, and when it ends. So a
// file closed after another is never in place before it, and after a crash every target
// is its old or its new whole version. A failure is reported with kind 3 and thrown by
// Close or Commit (kind 2 from the destructor); the files closed after the failing one
// are then discarded, their targets left as they were. Batches nest: the innermost one
// takes the files.
class qel_CUtilDestFileBatch {
 public:
  explicit qel_CUtilDestFileBatch(qel_CUtilMsgHandler* handler);
  qel_CUtilDestFileBatch(const qel_CUtilDestFileBatch&) = delete;
  qel_CUtilDestFileBatch& operator=(const qel_CUtilDestFileBatch&) = delete;
  ~qel_CUtilDestFileBatch();
  void Commit();
  int GetPendingCnt() const { return static_cast<int>(m_FileArray.size()); }

 private:
  friend class qel_CUtilDestFile;
  struct File {
    int fd = -1;
    std::string temp;  // the named temporary, empty for an unnamed one
    std::string target;
    qel_CUtilStr name;
    qel_CUtilStr path;
  };
  static qel_CUtilDestFileBatch* GetCur();
  void Take(qel_CUtilDestFile& file);
  // commits every file held; the first failure comes back as a message
  bool CommitAll(qel_CUtilMsg& failure);
  void DiscardFrom(size_t first);

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilDestFileBatch* m_Outer = nullptr;
  std::vector<File> m_FileArray;
  size_t m_ByteCnt = 0;
};

class qel_CUtilFilesystem {
 public:
  // creates every directory above the file path (nothing for an empty path or one
  // without directories); failures, an existing non-directory in the way among them,
  // are reported with kind 3 (the path and the system's reason) and thrown
  static void CreateFileDirRec(qel_CUtilMsgHandler* handler, const char* name, const char* path);
  // The path with its symbolic links followed to the final target, which need not exist;
  // the path itself when it is no link. An error (a loop) gives the path as it stands.
  static qel_CUtilStr ResolveLinkPath(const char* path);
  // An absolute form of the path in which two paths that name one file are equal: links
  // followed wherever it exists, ".", ".." and repeated '/' removed.
  static qel_CUtilStr GetIdentityPath(const char* path);
  // True when the path, links followed, names an existing directory.
  static bool IsDir(const char* path);
  // True when the path, links followed, names something that exists and is no directory.
  static bool IsNonDir(const char* path);
};

// The suffix of a path with its dot: from the last '.' after the last '/'; empty when none.
qel_CUtilStr GetSuffix(const char* path);
// The path without that suffix.
qel_CUtilStr GetWithoutSuffix(const char* path);

class qel_CLibStreamIndiv {
 public:
  // B/N S: B the base without its suffix, S its suffix; with an empty base, N itself
  static qel_CUtilStr PathOfBaseName(const char* base, const char* name);
  // True when a model name may name an output file: not empty, not absolute, no '\',
  // ':' or control character, no empty, "." or ".." segment.
  static bool IsSafeName(const char* name);
  // The checked form: an unsafe name is reported (kind 2, code
  // "lib/stream/lib_stream_indiv.bad_name", info 0 empty) and gives the empty text.
  static qel_CUtilStr PathOfBaseName(qel_CUtilMsgHandler* handler, const char* base, const char* name);
};
