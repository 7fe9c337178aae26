// Reference counting, counted pointers and small plain helpers of the utility layer.
#pragma once

#include <cassert>
#include <utility>
#include <vector>

// Keeps the reference count inside the object, and builds counted pointers and arrays of them on
// top. An object starts at zero, the first pointer raises it to one, and the release that returns
// it to zero deletes it. Counted objects must therefore come from new. The count is a plain int,
// so threads must not change it at the same time.
class qel_CUtilPtrBase {
 public:
  qel_CUtilPtrBase() = default;
  // A copied object starts its own count at zero, because the holders of the source do not hold
  // the copy.
  qel_CUtilPtrBase(const qel_CUtilPtrBase&) : m_RefCnt(0) {}
  // Assignment copies content only; the target keeps its count, since its holders are unchanged.
  qel_CUtilPtrBase& operator=(const qel_CUtilPtrBase&) { return *this; }
  virtual ~qel_CUtilPtrBase() = default;

  void RefAdd() const { ++m_RefCnt; }
  void RefRelease() const {
    assert(m_RefCnt > 0);
    // The object may be gone after this, so a caller without another reference must not touch it.
    if (--m_RefCnt == 0) delete this;
  }
  int GetRefCnt() const { return m_RefCnt; }

  // null-tolerant forms
  static void RefAddOf(const qel_CUtilPtrBase* p) {
    if (p) p->RefAdd();
  }
  static void RefReleaseOf(const qel_CUtilPtrBase* p) {
    if (p) p->RefRelease();
  }
  // dst := src, adding a reference to src before releasing the old dst
  template <class T>
  static void RefAddReleaseOf(T*& dst, T* src) {
    // Adding first makes self-assignment harmless: a count of 1 goes to 2 and back to 1, where
    // releasing first would delete the object.
    RefAddOf(src);
    RefReleaseOf(dst);
    dst = src;
  }

 private:
  mutable int m_RefCnt = 0;
};

// Counted pointer to a qel_CUtilPtrBase descendant.
template <class T>
class qel_CUtilPtr {
 public:
  qel_CUtilPtr() = default;
  qel_CUtilPtr(T* p) : m_P(p) { qel_CUtilPtrBase::RefAddOf(p); }
  qel_CUtilPtr(const qel_CUtilPtr& o) : m_P(o.m_P) { qel_CUtilPtrBase::RefAddOf(m_P); }
  // The reference moves along with the pointer, so the count stays as it was.
  qel_CUtilPtr(qel_CUtilPtr&& o) noexcept : m_P(o.m_P) { o.m_P = nullptr; }
  template <class U>
  qel_CUtilPtr(const qel_CUtilPtr<U>& o) : m_P(o.Get()) {
    qel_CUtilPtrBase::RefAddOf(m_P);
  }
  ~qel_CUtilPtr() { qel_CUtilPtrBase::RefReleaseOf(m_P); }

  qel_CUtilPtr& operator=(const qel_CUtilPtr& o) {
    qel_CUtilPtrBase::RefAddReleaseOf(m_P, o.m_P);
    return *this;
  }
  qel_CUtilPtr& operator=(qel_CUtilPtr&& o) noexcept {
    // Without this test a self-move would give up the reference and end with null.
    if (this != &o) {
      qel_CUtilPtrBase::RefReleaseOf(m_P);
      m_P = o.m_P;
      o.m_P = nullptr;
    }
    return *this;
  }
  qel_CUtilPtr& operator=(T* p) {
    qel_CUtilPtrBase::RefAddReleaseOf(m_P, p);
    return *this;
  }

  T* Get() const { return m_P; }
  T* operator->() const {
    assert(m_P);
    return m_P;
  }
  T& operator*() const {
    assert(m_P);
    return *m_P;
  }
  explicit operator bool() const { return m_P != nullptr; }
  void Release() {
    qel_CUtilPtrBase::RefReleaseOf(m_P);
    m_P = nullptr;
  }

 private:
  T* m_P = nullptr;
};

template <class T, class... A>
qel_CUtilPtr<T> qel_MakePtr(A&&... a) {
  return qel_CUtilPtr<T>(new T(std::forward<A>(a)...));
}

// Array of counted pointers.
class qel_CUtilPtrArrayBase {
 public:
  int GetCnt() const { return static_cast<int>(m_Array.size()); }

 protected:
  std::vector<qel_CUtilPtr<qel_CUtilPtrBase>> m_Array;
};

template <class T>
class qel_CUtilPtrArray : public qel_CUtilPtrArrayBase {
 public:
  // A null pointer takes a slot too and counts in GetCnt.
  void InsertBack(T* p) { m_Array.emplace_back(p); }
  // i from 0 to count - 1
  T* FetchAt(int i) const {
    assert(i >= 0 && i < GetCnt());
    // The downcast holds because InsertBack, which accepts only T pointers, is what fills the
    // array here.
    return static_cast<T*>(m_Array[static_cast<size_t>(i)].Get());
  }
};

// A bool that starts false.
class qel_CUtilInitBool {
 public:
  qel_CUtilInitBool() = default;
  qel_CUtilInitBool(bool b) : m_B(b) {}
  qel_CUtilInitBool& operator=(bool b) {
    m_B = b;
    return *this;
  }
  operator bool() const { return m_B; }

 private:
  bool m_B = false;
};

// Plain record of four values.
template <class T>
struct qel_CUtilSimpleVec4 {
  T x{}, y{}, z{}, w{};
  qel_CUtilSimpleVec4() = default;
  qel_CUtilSimpleVec4(T a, T b, T c, T d) : x(a), y(b), z(c), w(d) {}
};
