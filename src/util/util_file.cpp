// Files: whole-file input, commit-on-close output, directory creation and output paths.
#include "util/util_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// writes of this size and more bypass the buffer
constexpr size_t kDestBufSize = size_t(1) << 20;
// what a read asks for beyond the size the file had when it was opened
constexpr size_t kReadGrowSize = size_t(1) << 16;
constexpr mode_t kDestFileMode = 0644;
constexpr mode_t kDirMode = 0777;

qel_CUtilStr ReasonOf(int err) { return qel_CUtilStr(std::strerror(err)); }

[[noreturn]] void ThrowFileMsg(qel_CUtilMsgHandler* handler, const char* code, const char* text,
                               const qel_CUtilStr& name, const qel_CUtilStr& path, const qel_CUtilStr& reason) {
  qel_CUtilMsgHandler::ThrowOf(handler, qel_CUtilMsg(code, text, {name, path, reason}));
}

// Why a model name may not name an output file, or null when it may.
const char* NameFault(const char* name) {
  if (!name || !*name) return "it is empty";
  if (*name == '/') return "it is absolute";
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') return "it contains '\\'";
    if (c == ':') return "it contains ':'";
    if (c < 0x20 || c == 0x7f) return "it contains a control character";
  }
  for (const char* seg = name;;) {
    const char* end = std::strchr(seg, '/');
    size_t len = end ? static_cast<size_t>(end - seg) : std::strlen(seg);
    if (len == 0) return "it has an empty segment";
    if (len == 1 && seg[0] == '.') return "it has a '.' segment";
    if (len == 2 && seg[0] == '.' && seg[1] == '.') return "it has a '..' segment";
    if (!end) return nullptr;
    seg = end + 1;
  }
}

// position of the suffix's dot, or npos
size_t SuffixPos(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return dot;
  size_t slash = path.rfind('/');
  return slash != std::string_view::npos && slash > dot ? std::string_view::npos : dot;
}

}  // namespace

qel_CUtilStr qel_CUtilStream::GetNameOf(const qel_CUtilStream* stream) {
  return stream ? stream->GetName() : qel_CUtilStr();
}

qel_CUtilCachedFile::qel_CUtilCachedFile(qel_CUtilMsgHandler* handler, const char* name, const char*,
                                         const char* path, int, int)
    : m_Path(path) {
  qel_CUtilStr ctx(name);
  // non-blocking, so that a FIFO cannot hang the open before the regular-file check
  int fd = ::open(m_Path.GetChars(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    ThrowFileMsg(handler, "util/util_file.open_failed", "Cannot open \"[1]\" for reading: [2].", ctx, m_Path,
                 ReasonOf(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    ThrowFileMsg(handler, "util/util_file.read_failed", "Cannot read \"[1]\": [2].", ctx, m_Path, ReasonOf(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    ThrowFileMsg(handler, "util/util_file.not_regular", "Cannot read \"[1]\": [2].", ctx, m_Path,
                 qel_CUtilStr("it is not a regular file"));
  }
  // one byte beyond the size seen, so that the end is found without growing
  size_t cap = static_cast<size_t>(st.st_size) + 1;
  size_t len = 0;
  m_Data.reset(new unsigned char[cap]);
  for (;;) {
    if (len == cap) {
      // the file grew while it was read
      std::unique_ptr<unsigned char[]> more(new unsigned char[cap + kReadGrowSize]);
      std::memcpy(more.get(), m_Data.get(), len);
      m_Data = std::move(more);
      cap += kReadGrowSize;
    }
    ssize_t n = ::read(fd, m_Data.get() + len, cap - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      m_Data.reset();
      ThrowFileMsg(handler, "util/util_file.read_failed", "Cannot read \"[1]\": [2].", ctx, m_Path, ReasonOf(err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  m_Size = len;
}

void qel_CUtilCachedFile::Close() {}

qel_CUtilDestFile::qel_CUtilDestFile(qel_CUtilMsgHandler* handler, const char* name, const char*, const char* path,
                                     bool replace, int)
    : m_Handler(handler), m_Name(name), m_Path(path) {
  if (m_Path.IsEmpty()) Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(ENOENT));
  struct stat st;
  if (!replace && ::lstat(m_Path.GetChars(), &st) == 0) {
    Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", qel_CUtilStr("the file exists"));
  }
  std::string tmpl = m_Path.GetStd() + ".tmpXXXXXX";
  m_Fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (m_Fd < 0) Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(errno));
  m_TempPath = qel_CUtilStr(std::move(tmpl));
  if (::fchmod(m_Fd, kDestFileMode) != 0) {
    Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(errno));
  }
}

qel_CUtilDestFile::~qel_CUtilDestFile() {
  if (m_Closed) return;
  // a destructor must not throw: a failing evaluator cannot be told anything more
  try {
    Discard();
  } catch (...) {
  }
}

void qel_CUtilDestFile::Close() {
  if (m_Closed) return;
  if (m_Failed) Fail("util/util_file.write_failed", "Cannot write \"[1]\": [2].", qel_CUtilStr("it failed before"));
  FlushBuf();
  if (::fsync(m_Fd) != 0) Fail("util/util_file.sync_failed", "Cannot write \"[1]\" to the disk: [2].", ReasonOf(errno));
  int fd = m_Fd;
  m_Fd = -1;
  if (::close(fd) != 0) Fail("util/util_file.write_failed", "Cannot write \"[1]\": [2].", ReasonOf(errno));
  if (::rename(m_TempPath.GetChars(), m_Path.GetChars()) != 0) {
    Fail("util/util_file.rename_failed", "Cannot replace \"[1]\" by the file written: [2].", ReasonOf(errno));
  }
  m_TempPath = qel_CUtilStr();
  m_Closed = true;
}

void qel_CUtilDestFile::Write(const void* data, size_t size) {
  if (m_Closed || m_Failed) {
    Fail("util/util_file.write_failed", "Cannot write \"[1]\": [2].",
         qel_CUtilStr(m_Closed ? "it is closed" : "it failed before"));
  }
  if (!size) return;
  const char* p = static_cast<const char*>(data);
  if (m_Buf.size() + size > kDestBufSize) FlushBuf();
  if (size >= kDestBufSize) {
    WriteFd(p, size);
  } else {
    m_Buf.append(p, size);
  }
}

void qel_CUtilDestFile::FlushBuf() {
  if (m_Buf.empty()) return;
  WriteFd(m_Buf.data(), m_Buf.size());
  m_Buf.clear();
}

void qel_CUtilDestFile::WriteFd(const char* data, size_t size) {
  while (size) {
    ssize_t n = ::write(m_Fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // no progress without an error is a full disk in all but name
    if (n <= 0) Fail("util/util_file.write_failed", "Cannot write \"[1]\": [2].", ReasonOf(n < 0 ? errno : ENOSPC));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Removes the temporary file; a failure to remove it is reported with kind 2.
void qel_CUtilDestFile::Discard() {
  m_Buf.clear();
  if (m_Fd >= 0) ::close(m_Fd);
  m_Fd = -1;
  if (m_TempPath.IsEmpty()) return;
  qel_CUtilStr temp = m_TempPath;
  m_TempPath = qel_CUtilStr();
  if (::unlink(temp.GetChars()) != 0 && errno != ENOENT) {
    qel_CUtilMsgHandler::ReportOf(m_Handler.Get(), qel_MSG_ERROR,
                                  qel_CUtilMsg("util/util_file.remove_failed",
                                               "Cannot remove the temporary file \"[1]\": [2].",
                                               {m_Name, temp, ReasonOf(errno)}));
  }
}

void qel_CUtilDestFile::Fail(const char* code, const char* text, const qel_CUtilStr& reason) {
  Discard();
  m_Failed = true;
  ThrowFileMsg(m_Handler.Get(), code, text, m_Name, m_Path, reason);
}

void qel_CUtilFilesystem::CreateFileDirRec(qel_CUtilMsgHandler* handler, const char* name, const char* path) {
  std::string p(path ? path : "");
  for (size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
    if (p[pos - 1] == '/') continue;
    std::string dir = p.substr(0, pos);
    struct stat st;
    int err = 0;
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    } else if (::mkdir(dir.c_str(), kDirMode) != 0) {
      err = errno;
      // made meanwhile by someone else
      if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    if (err) {
      qel_CUtilMsgHandler::ThrowOf(handler,
                                   qel_CUtilMsg("util/util_file.mkdir_failed",
                                                "Cannot create the directory \"[1]\" for \"[2]\": [3].",
                                                {qel_CUtilStr(name), qel_CUtilStr(dir), qel_CUtilStr(p), ReasonOf(err)}));
    }
  }
}

qel_CUtilStr GetSuffix(const char* path) {
  std::string_view p(path ? path : "");
  size_t dot = SuffixPos(p);
  return dot == std::string_view::npos ? qel_CUtilStr() : qel_CUtilStr(p.substr(dot));
}

qel_CUtilStr GetWithoutSuffix(const char* path) {
  std::string_view p(path ? path : "");
  return qel_CUtilStr(p.substr(0, SuffixPos(p)));
}

qel_CUtilStr qel_CLibStreamIndiv::PathOfBaseName(const char* base, const char* name) {
  if (!base || !*base) return qel_CUtilStr(name);
  qel_CUtilStr out = GetWithoutSuffix(base);
  // a base that is all suffix (".mdl") must not make the path absolute
  if (!out.IsEmpty() && out.GetChars()[out.GetLen() - 1] != '/') out.AppendChar('/');
  out.Append(name);
  out.Append(GetSuffix(base));
  return out;
}

bool qel_CLibStreamIndiv::IsSafeName(const char* name) { return !NameFault(name); }

qel_CUtilStr qel_CLibStreamIndiv::PathOfBaseName(qel_CUtilMsgHandler* handler, const char* base, const char* name) {
  if (const char* fault = NameFault(name)) {
    qel_CUtilStrBuf shown;
    qel_CUtilStrLit::ExpandStr(shown, name, false, '"', '"');
    qel_CUtilMsgHandler::ReportOf(handler, qel_MSG_ERROR,
                                  qel_CUtilMsg("lib/stream/lib_stream_indiv.bad_name",
                                               "Model name \"[1]\" cannot name an output file: [2].",
                                               {qel_CUtilStr(), shown.GetStr(), qel_CUtilStr(fault)}));
    return qel_CUtilStr();
  }
  return PathOfBaseName(base, name);
}
