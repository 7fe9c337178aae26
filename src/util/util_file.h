// Streams and files: whole-file input, commit-on-close output, directories and paths.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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
};

class qel_CUtilOutStream : public qel_CUtilStream {
 public:
  // appends bytes; a failure is reported with kind 3 and thrown
  virtual void Write(const void* data, size_t size) = 0;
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

// The whole file read into memory at construction. A file that cannot be opened or
// read, or is not a regular file, is reported with kind 3 (path and the system's
// reason) and thrown. name is the context of the messages; mode, flags and size_hint
// are not needed. Close keeps the content readable until the stream goes.
class qel_CUtilCachedFile : public qel_CUtilInStream {
 public:
  qel_CUtilCachedFile(qel_CUtilMsgHandler* handler, const char* name, const char* mode, const char* path, int flags,
                      int size_hint);
  qel_CUtilStr GetName() const override { return m_Path; }
  void Close() override;
  const unsigned char* GetData() const override { return m_Data.get(); }
  size_t GetSize() const override { return m_Size; }

 private:
  qel_CUtilStr m_Path;
  // not value-initialised: the file's bytes are the first writes to this memory
  std::unique_ptr<unsigned char[]> m_Data;
  size_t m_Size = 0;
};

// Written to a temporary file "<path>.tmpXXXXXX" beside the target (mode 0644) and
// renamed over the target by Close, after a flush and fsync. Released without Close,
// the temporary file is removed and the target left as it was. Failures to open,
// write, flush or rename are reported with kind 3 (path and the system's reason) and
// thrown; after one, the temporary file is gone and Write and Close fail again. With
// replace false an existing target is such a failure. name is the context of the
// messages; mode and size_hint are not needed.
class qel_CUtilDestFile : public qel_CUtilOutStream {
 public:
  qel_CUtilDestFile(qel_CUtilMsgHandler* handler, const char* name, const char* mode, const char* path, bool replace,
                    int size_hint);
  ~qel_CUtilDestFile() override;
  qel_CUtilStr GetName() const override { return m_Path; }
  void Close() override;
  void Write(const void* data, size_t size) override;
  bool IsClosed() const { return m_Closed; }

 private:
  void FlushBuf();
  void WriteFd(const char* data, size_t size);
  void Discard();
  [[noreturn]] void Fail(const char* code, const char* text, const qel_CUtilStr& reason);

  qel_CUtilPtr<qel_CUtilMsgHandler> m_Handler;
  qel_CUtilStr m_Name;
  qel_CUtilStr m_Path;
  qel_CUtilStr m_TempPath;
  int m_Fd = -1;
  bool m_Closed = false;
  bool m_Failed = false;
  std::string m_Buf;
};

class qel_CUtilFilesystem {
 public:
  // creates every directory above the file path (nothing for an empty path or one
  // without directories); failures, an existing non-directory in the way among them,
  // are reported with kind 3 (the path and the system's reason) and thrown
  static void CreateFileDirRec(qel_CUtilMsgHandler* handler, const char* name, const char* path);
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
