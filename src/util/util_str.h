// Texts of the utility layer: owned text, growable buffer, constant handle, literal escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/util_sys.h"

// Non-owning handle to constant text (usually living in a memory pool); null reads as empty.
class qel_CUtilCoStr {
 public:
  qel_CUtilCoStr() = default;
  qel_CUtilCoStr(const char* p) : m_P(p) {}

  const char* GetChars() const { return m_P ? m_P : ""; }
  const char* GetRaw() const { return m_P; }
  bool IsNull() const { return m_P == nullptr; }
  bool IsEmpty() const { return !m_P || !*m_P; }

  // three-way order by qel_SysStrcmp, null counting as empty
  static int Compare(const qel_CUtilCoStr& a, const qel_CUtilCoStr& b) {
    return qel_SysStrcmp(a.m_P, b.m_P);
  }
  bool operator<(const qel_CUtilCoStr& o) const { return Compare(*this, o) < 0; }
  bool operator==(const qel_CUtilCoStr& o) const { return Compare(*this, o) == 0; }
  bool operator==(const char* o) const { return qel_SysStrcmp(m_P, o) == 0; }

 private:
  const char* m_P = nullptr;
};

// Owned text on the heap.
class qel_CUtilStr {
 public:
  qel_CUtilStr() = default;
  qel_CUtilStr(const char* p) : m_S(p ? p : "") {}
  qel_CUtilStr(const char* p, size_t n) : m_S(p, n) {}
  qel_CUtilStr(qel_CUtilCoStr s) : m_S(s.GetChars()) {}
  qel_CUtilStr(std::string s) : m_S(std::move(s)) {}
  qel_CUtilStr(std::string_view s) : m_S(s) {}

  const char* GetChars() const { return m_S.c_str(); }
  size_t GetLen() const { return m_S.size(); }
  bool IsEmpty() const { return m_S.empty(); }
  qel_CUtilCoStr GetCoStr() const { return qel_CUtilCoStr(m_S.c_str()); }
  const std::string& GetStd() const { return m_S; }
  std::string_view GetView() const { return m_S; }

  void Append(const char* p) { m_S += (p ? p : ""); }
  void Append(const qel_CUtilStr& s) { m_S += s.m_S; }
  void AppendChar(char c) { m_S += c; }
  // substitutes every occurrence of from (not empty) by to, left to right
  void Replace(const char* from, const char* to);

  operator qel_CUtilCoStr() const { return GetCoStr(); }

  friend bool operator==(const qel_CUtilStr& a, const qel_CUtilStr& b) { return a.m_S == b.m_S; }
  friend bool operator==(const qel_CUtilStr& a, const char* b) { return a.m_S == (b ? b : ""); }
  friend bool operator<(const qel_CUtilStr& a, const qel_CUtilStr& b) { return a.m_S < b.m_S; }
  friend qel_CUtilStr operator+(const qel_CUtilStr& a, const qel_CUtilStr& b) { return qel_CUtilStr(a.m_S + b.m_S); }
  friend qel_CUtilStr operator+(const qel_CUtilStr& a, const char* b) { return qel_CUtilStr(a.m_S + (b ? b : "")); }
  friend qel_CUtilStr operator+(const char* a, const qel_CUtilStr& b) { return qel_CUtilStr((a ? a : "") + b.m_S); }

 private:
  std::string m_S;
};

// Growable text buffer.
class qel_CUtilStrBuf {
 public:
  void Append(const char* p) { m_S += (p ? p : ""); }
  void Append(const char* p, size_t n) { m_S.append(p, n); }
  void Append(const qel_CUtilStr& s) { m_S += s.GetStd(); }
  void Append(qel_CUtilCoStr s) { m_S += s.GetChars(); }
  void AppendChar(char c) { m_S += c; }
  void Clear() { m_S.clear(); }
  bool IsEmpty() const { return m_S.empty(); }
  size_t GetLen() const { return m_S.size(); }
  const char* GetChars() const { return m_S.c_str(); }
  qel_CUtilStr GetStr() const { return qel_CUtilStr(m_S); }
  std::string& RefStd() { return m_S; }

 private:
  std::string m_S;
};

class qel_CUtilStrLit {
 public:
  // Appends text escaped for a literal between quote characters: backslash, quote1
  // and quote2 get a backslash, \n \r \t their escapes, other control bytes \xHH;
  // with escape_high, bytes from 0x80 up are written as \xHH too.
  static void ExpandStr(qel_CUtilStrBuf& buf, qel_CUtilCoStr text, bool escape_high, int quote1, int quote2);
};

// The integer as decimal text (the two further arguments are format flags, 0 for plain).
qel_CUtilStr StrOfInt(int value, int flags, int width);
qel_CUtilStr StrOfIntps(std::ptrdiff_t value, int flags, int width);
// digits -1: the shortest text that reads back to the same float;
// digits > 0: that many significant digits. Non-finite values give inf, -inf, nan.
qel_CUtilStr StrOfFloat(float value, int flags, int width, int digits);
