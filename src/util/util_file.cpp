// Files: whole-file input, commit-on-close output, directory creation and output paths.
#include "util/util_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace {

// writes of this size and more bypass the buffer
constexpr size_t kDestBufSize = size_t(1) << 20;
// what a read asks for beyond the size the file had when it was opened
constexpr size_t kReadGrowSize = size_t(1) << 16;
constexpr mode_t kDestFileMode = 0644;
constexpr mode_t kDirMode = 0777;
// named temporaries of one target at once: one per process that writes it meanwhile
constexpr int kTempSlotCnt = 4;
// as the system's own limit on links followed in one path
constexpr int kMaxLinkHops = 40;
constexpr char kTempPrefix[] = ".trelvox-";
constexpr char kTempSuffix[] = ".tmp";
// a batch's files stay open until it commits: well below the usual limit of 1024
// descriptors, and few enough that a sync covers little more than the batch
constexpr size_t kBatchFileCnt = 128;
constexpr size_t kBatchByteCnt = size_t(64) << 20;
// NameUnnamed: every slot of the target is held by a live writer
constexpr int kAllSlotsTaken = -1;

bool g_UnnamedTempAllowed = true;
qel_CUtilDestFileBatch* g_CurBatch = nullptr;

qel_CUtilStr ReasonOf(int err) { return qel_CUtilStr(std::strerror(err)); }

// the folder part of a path with its final '/', empty for a bare name
std::string_view DirPrefixOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// the folder to create a file of the path in
std::string DirOf(std::string_view path) {
  std::string_view prefix = DirPrefixOf(path);
  if (prefix.empty()) return ".";
  return prefix.size() == 1 ? std::string("/") : std::string(prefix.substr(0, prefix.size() - 1));
}

// FNV-1a, 64 bits: names the target in its temporaries' names
uint64_t HashOfName(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string TempPathOf(std::string_view target, int slot) {
  std::string_view prefix = DirPrefixOf(target);
  uint64_t h = HashOfName(target.substr(prefix.size()));
  std::string path(prefix);
  path += kTempPrefix;
  for (int shift = 60; shift >= 0; shift -= 4) path += "0123456789abcdef"[(h >> shift) & 0xf];
  path += '-';
  path += static_cast<char>('0' + slot);
  path += kTempSuffix;
  return path;
}

// The path with its links followed; err is set on a loop or an unreadable link.
std::string ResolveLinks(const std::string& path, int& err) {
  std::string p = path;
  err = 0;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) == sizeof buf) {
      err = n < 0 ? errno : ENAMETOOLONG;
      return p;
    }
    std::string_view link(buf, static_cast<size_t>(n));
    p = link.starts_with('/') ? std::string(link) : std::string(DirPrefixOf(p)) + std::string(link);
  }
  err = ELOOP;
  return p;
}

bool IsSameFile(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes a named temporary file that no live process holds: its writer keeps a lock on
// it for as long as it runs. True when the name is free afterwards.
bool RemoveStaleTemp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  bool freed = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && IsSameFile(fd, path)) {
    freed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  ::close(fd);
  return freed;
}

void RemoveStaleTemps(const std::string& target) {
  for (int slot = 0; slot < kTempSlotCnt; ++slot) {
    std::string temp = TempPathOf(target, slot);
    struct stat st;
    if (::lstat(temp.c_str(), &st) == 0) RemoveStaleTemp(temp);
  }
}

// unnamed files are given a name through /proc
bool CanNameUnnamed() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Links an unnamed file to the first free temporary name of the target: 0 with the name
// in temp, kAllSlotsTaken, or the errno of the failure.
int NameUnnamed(int fd, const std::string& target, std::string& temp) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int slot = 0; slot < kTempSlotCnt; ++slot) {
    std::string name = TempPathOf(target, slot);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp = std::move(name);
        return 0;
      }
      if (errno != EEXIST) return errno;
      if (!RemoveStaleTemp(name)) break;
    }
  }
  return kAllSlotsTaken;
}

qel_CUtilStr NameFailureOf(int err) {
  return err == kAllSlotsTaken ? qel_CUtilStr("every temporary name of it is in use") : ReasonOf(err);
}

// the errors of a file system or kernel without unnamed files
bool IsUnnamedUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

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
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= SIZE_MAX) {
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      ::close(fd);
      m_Map = static_cast<const unsigned char*>(map);
      m_Size = static_cast<size_t>(st.st_size);
      return;
    }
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

qel_CUtilCachedFile::~qel_CUtilCachedFile() {
  if (m_Map) ::munmap(const_cast<unsigned char*>(m_Map), m_Size);
}

void qel_CUtilCachedFile::Close() {}

void qel_CUtilCachedFile::ReleaseReadPages() {
  if (m_Map) ::madvise(const_cast<unsigned char*>(m_Map), m_Size, MADV_DONTNEED);
}

void qel_CUtilCachedFile::ReleaseReadPages(uint64_t offset, uint64_t size) {
  if (!m_Map || offset >= m_Size) return;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t end = size > m_Size - offset ? m_Size : offset + size;
  const uint64_t first = offset / page * page;
  if (first < end) ::madvise(const_cast<unsigned char*>(m_Map) + first, end - first, MADV_DONTNEED);
}

qel_CUtilDestFile::qel_CUtilDestFile(qel_CUtilMsgHandler* handler, const char* name, const char*, const char* path,
                                     bool replace, int)
    : m_Handler(handler), m_Name(name), m_Path(path) {
  if (m_Path.IsEmpty()) Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(ENOENT));
  struct stat st;
  if (!replace && ::lstat(m_Path.GetChars(), &st) == 0) {
    Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", qel_CUtilStr("the file exists"));
  }
  // a device or a FIFO, also behind links (as /dev/stdout), takes the bytes as they come
  if (::stat(m_Path.GetChars(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", qel_CUtilStr("it is a directory"));
    }
    m_Fd = ::open(m_Path.GetChars(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (m_Fd < 0) Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(errno));
    m_Direct = true;
    return;
  }
  int err = 0;
  m_Target = ResolveLinks(m_Path.GetStd(), err);
  if (err) Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(err));
  if (m_Target.back() == '/') Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(EISDIR));
  OpenTemp();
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
  if (!m_Direct && g_CurBatch) {
    g_CurBatch->Take(*this);
    return;
  }
  if (!m_Direct) {
    if (::fsync(m_Fd) != 0) {
      Fail("util/util_file.sync_failed", "Cannot write \"[1]\" to the disk: [2].", ReasonOf(errno));
    }
    if (m_TempPath.IsEmpty()) NameTemp();
    if (::rename(m_TempPath.GetChars(), m_Target.c_str()) != 0) {
      Fail("util/util_file.rename_failed", "Cannot replace \"[1]\" by the file written: [2].", ReasonOf(errno));
    }
    m_TempPath = qel_CUtilStr();
  }
  // closed only now: the lock on the temporary file is held until it is renamed
  int fd = m_Fd;
  m_Fd = -1;
  if (::close(fd) != 0) Fail("util/util_file.write_failed", "Cannot write \"[1]\": [2].", ReasonOf(errno));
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

void qel_CUtilDestFile::SetUnnamedTempAllowed(bool allowed) { g_UnnamedTempAllowed = allowed; }

qel_CUtilStr qel_CUtilDestFile::GetTempPathOf(const char* target, int slot) {
  return qel_CUtilStr(TempPathOf(target ? target : "", slot));
}

int qel_CUtilDestFile::GetTempSlotCnt() { return kTempSlotCnt; }

// An unnamed file in the target's folder where the system has them, else a named one;
// stale temporaries of the target go first.
void qel_CUtilDestFile::OpenTemp() {
  RemoveStaleTemps(m_Target);
  if (g_UnnamedTempAllowed && CanNameUnnamed()) {
    m_Fd = ::open(DirOf(m_Target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kDestFileMode);
    if (m_Fd < 0 && !IsUnnamedUnsupported(errno)) {
      Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(errno));
    }
    // no one else can reach the file yet: the lock cannot be refused
    if (m_Fd >= 0 && ::flock(m_Fd, LOCK_EX | LOCK_NB) != 0) {
      Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(errno));
    }
  }
  if (m_Fd < 0) OpenNamedTemp();
  if (::fchmod(m_Fd, kDestFileMode) != 0) {
    Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(errno));
  }
}

// The first free slot's name, created and locked; a slot whose file another live writer
// holds is passed over.
void qel_CUtilDestFile::OpenNamedTemp() {
  for (int slot = 0; slot < kTempSlotCnt; ++slot) {
    std::string temp = TempPathOf(m_Target, slot);
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        if (errno != EEXIST) Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].", ReasonOf(errno));
        if (!RemoveStaleTemp(temp)) break;
        continue;
      }
      // a writer that removed it as stale before the lock was taken: the slot is its
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && IsSameFile(fd, temp)) {
        m_Fd = fd;
        m_TempPath = qel_CUtilStr(std::move(temp));
        return;
      }
      ::close(fd);
      break;
    }
  }
  Fail("util/util_file.create_failed", "Cannot create \"[1]\": [2].",
       qel_CUtilStr("every temporary name of it is in use"));
}

// Links the unnamed file to the first free slot's name.
void qel_CUtilDestFile::NameTemp() {
  std::string temp;
  if (int err = NameUnnamed(m_Fd, m_Target, temp)) {
    Fail("util/util_file.rename_failed", "Cannot replace \"[1]\" by the file written: [2].", NameFailureOf(err));
  }
  m_TempPath = qel_CUtilStr(std::move(temp));
}

void qel_CUtilDestFile::Flush() {
  if (m_Closed || m_Failed) {
    Fail("util/util_file.write_failed", "Cannot write \"[1]\": [2].",
         qel_CUtilStr(m_Closed ? "it is closed" : "it failed before"));
  }
  FlushBuf();
  // a file flushed to the end may wait long for its commit: its buffer goes now
  std::string().swap(m_Buf);
}

void qel_CUtilDestFile::PatchAt(uint64_t offset, const void* data, size_t size) {
  if (m_Closed || m_Failed || m_Direct || offset + size > GetWrittenCnt()) {
    Fail("util/util_file.write_failed", "Cannot write \"[1]\": [2].",
         qel_CUtilStr(m_Closed ? "it is closed" : m_Failed ? "it failed before" : "no such place in it"));
  }
  const char* p = static_cast<const char*>(data);
  // the part still in the buffer
  if (size > 0 && offset + size > m_ByteCnt) {
    const uint64_t at = std::max<uint64_t>(offset, m_ByteCnt);
    const size_t n = static_cast<size_t>(offset + size - at);
    std::memcpy(&m_Buf[static_cast<size_t>(at - m_ByteCnt)], p + (at - offset), n);
    size -= n;
  }
  // the part already in the file
  while (size > 0) {
    ssize_t n = ::pwrite(m_Fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("util/util_file.write_failed", "Cannot write \"[1]\": [2].", ReasonOf(n < 0 ? errno : ENOSPC));
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
}

bool qel_CUtilDestFile::IsReplacedWhole(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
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
    m_ByteCnt += static_cast<size_t>(n);
  }
}

// Removes the temporary file (while its lock is still held); a failure to remove it is
// reported with kind 2. An unnamed one goes with its descriptor.
void qel_CUtilDestFile::Discard() {
  m_Buf.clear();
  qel_CUtilStr temp = m_TempPath;
  m_TempPath = qel_CUtilStr();
  int err = 0;
  if (!temp.IsEmpty() && ::unlink(temp.GetChars()) != 0 && errno != ENOENT) err = errno;
  if (m_Fd >= 0) ::close(m_Fd);
  m_Fd = -1;
  if (err) {
    qel_CUtilMsgHandler::ReportOf(m_Handler.Get(), qel_MSG_ERROR,
                                  qel_CUtilMsg("util/util_file.remove_failed",
                                               "Cannot remove the temporary file \"[1]\": [2].",
                                               {m_Name, temp, ReasonOf(err)}));
  }
}

void qel_CUtilDestFile::Fail(const char* code, const char* text, const qel_CUtilStr& reason) {
  Discard();
  m_Failed = true;
  ThrowFileMsg(m_Handler.Get(), code, text, m_Name, m_Path, reason);
}

qel_CUtilDestFileBatch::qel_CUtilDestFileBatch(qel_CUtilMsgHandler* handler)
    : m_Handler(handler), m_Outer(g_CurBatch) {
  g_CurBatch = this;
}

qel_CUtilDestFileBatch::~qel_CUtilDestFileBatch() {
  // a destructor must not throw: what it cannot commit is reported
  try {
    qel_CUtilMsg failure;
    if (!CommitAll(failure)) qel_CUtilMsgHandler::ReportOf(m_Handler.Get(), qel_MSG_ERROR, failure);
  } catch (...) {
  }
  g_CurBatch = m_Outer;
}

void qel_CUtilDestFileBatch::Commit() {
  qel_CUtilMsg failure;
  if (!CommitAll(failure)) qel_CUtilMsgHandler::ThrowOf(m_Handler.Get(), failure);
}

qel_CUtilDestFileBatch* qel_CUtilDestFileBatch::GetCur() { return g_CurBatch; }

void qel_CUtilDestFileBatch::Take(qel_CUtilDestFile& file) {
  File taken;
  taken.fd = file.m_Fd;
  taken.temp = file.m_TempPath.GetStd();
  taken.target = file.m_Target;
  taken.name = file.m_Name;
  taken.path = file.m_Path;
  m_FileArray.push_back(std::move(taken));
  m_ByteCnt += file.m_ByteCnt;
  file.m_Fd = -1;
  file.m_TempPath = qel_CUtilStr();
  file.m_Closed = true;
  if (m_FileArray.size() >= kBatchFileCnt || m_ByteCnt >= kBatchByteCnt) Commit();
}

bool qel_CUtilDestFileBatch::CommitAll(qel_CUtilMsg& failure) {
  // one sync per file system; the first file whose data it cannot vouch for stops the renames
  size_t stop = m_FileArray.size();
  std::vector<dev_t> aDev;
  for (size_t i = 0; i < m_FileArray.size() && stop == m_FileArray.size(); ++i) {
    struct stat st;
    int err = ::fstat(m_FileArray[i].fd, &st) != 0 ? errno : 0;
    if (!err && std::find(aDev.begin(), aDev.end(), st.st_dev) == aDev.end()) {
      aDev.push_back(st.st_dev);
      if (::syncfs(m_FileArray[i].fd) != 0) err = errno;
    }
    if (err) {
      stop = i;
      failure = qel_CUtilMsg("util/util_file.sync_failed", "Cannot write \"[1]\" to the disk: [2].",
                             {m_FileArray[i].name, m_FileArray[i].path, ReasonOf(err)});
    }
  }
  // in closing order, each in its place
  for (size_t i = 0; i < stop; ++i) {
    File& file = m_FileArray[i];
    int err = file.temp.empty() ? NameUnnamed(file.fd, file.target, file.temp) : 0;
    if (!err && ::rename(file.temp.c_str(), file.target.c_str()) != 0) err = errno;
    if (!err) {
      file.temp.clear();
      // closed only now: the lock on the temporary file is held until it is renamed
      err = ::close(file.fd) != 0 ? errno : 0;
      file.fd = -1;
    }
    if (err) {
      stop = i;
      failure = qel_CUtilMsg("util/util_file.rename_failed", "Cannot replace \"[1]\" by the file written: [2].",
                             {file.name, file.path, NameFailureOf(err)});
    }
  }
  bool ok = stop == m_FileArray.size();
  DiscardFrom(stop);
  return ok;
}

// Removes the temporaries of the files from first on; clears the batch.
void qel_CUtilDestFileBatch::DiscardFrom(size_t first) {
  for (size_t i = first; i < m_FileArray.size(); ++i) {
    File& file = m_FileArray[i];
    if (!file.temp.empty()) ::unlink(file.temp.c_str());
    if (file.fd >= 0) ::close(file.fd);
  }
  m_FileArray.clear();
  m_ByteCnt = 0;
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

qel_CUtilStr qel_CUtilFilesystem::ResolveLinkPath(const char* path) {
  int err = 0;
  std::string p = ResolveLinks(path ? path : "", err);
  return err ? qel_CUtilStr(path) : qel_CUtilStr(std::move(p));
}

qel_CUtilStr qel_CUtilFilesystem::GetIdentityPath(const char* path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(ResolveLinkPath(path).GetStd(), ec);
  std::filesystem::path id = std::filesystem::weakly_canonical(p, ec);
  if (ec) id = p.lexically_normal();
  std::string s = id.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return qel_CUtilStr(std::move(s));
}

bool qel_CUtilFilesystem::IsDir(const char* path) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool qel_CUtilFilesystem::IsNonDir(const char* path) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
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
