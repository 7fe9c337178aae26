// Rank table: the vertex and triangle keys, and the records of a runtime variant numbered by them.
#include "tool/prep/tool_prep_rank.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "tool/prep/tool_prep_order.h"
#include "tool/prep/tool_prep_par.h"

namespace {

// hash weights: single-precision constants, products and sums taken in double and
// rounded to float once
constexpr double kVertexHashY = 0.36473799f;
constexpr double kVertexHashZ = 0.47264299f;
constexpr double kTriHashY = 0.83657402f;

// Hashes in key order: a NaN (only in unchecked data) goes after every number, so sorting
// stays a strict order.
int CompareHash(float a, float b) { return qel_ToolPrepCompareNanLast(a, b); }

// Record address to index, open addressing over a power-of-two table; -1 = not yet given.
class PtrIndex {
 public:
  explicit PtrIndex(size_t expected) {
    size_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    m_Slot.assign(cap, {nullptr, -1});
    m_Mask = cap - 1;
  }
  int& Ref(const void* p) {
    if (2 * (m_Cnt + 1) > m_Slot.size()) Grow();
    size_t i = HashOf(p) & m_Mask;
    while (m_Slot[i].key && m_Slot[i].key != p) i = (i + 1) & m_Mask;
    if (!m_Slot[i].key) {
      m_Slot[i].key = p;
      ++m_Cnt;
    }
    return m_Slot[i].value;
  }

 private:
  struct Slot {
    const void* key;
    int value;
  };
  static size_t HashOf(const void* p) {
    uint64_t x = reinterpret_cast<uintptr_t>(p);
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    return static_cast<size_t>(x ^ (x >> 32));
  }
  void Grow() {
    std::vector<Slot> old;
    old.swap(m_Slot);
    m_Slot.assign(2 * old.size(), {nullptr, -1});
    m_Mask = m_Slot.size() - 1;
    for (const Slot& e : old)
      if (e.key) {
        size_t i = HashOf(e.key) & m_Mask;
        while (m_Slot[i].key) i = (i + 1) & m_Mask;
        m_Slot[i] = e;
      }
  }
  std::vector<Slot> m_Slot;
  size_t m_Mask = 0;
  size_t m_Cnt = 0;
};

// a vertex reference of the rank table build: slot = index of the distinct record
struct VertexRef {
  float hash;
  int slot;
  qel_CToolPrepVertex* vertex;
};

int CompareVertexRef(const VertexRef& a, const VertexRef& b) {
  if (int r = CompareHash(a.hash, b.hash)) return r;
  return a.vertex == b.vertex ? 0 : CompareVertexAll(a.vertex, b.vertex);
}

// The hash as an unsigned number in CompareHash order: -0 as +0, every NaN last and equal.
uint32_t HashBits(float h) {
  if (qel_ToolPrepIsNan(h)) return UINT32_MAX;
  if (h == 0) h = 0;
  uint32_t u = std::bit_cast<uint32_t>(h);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// refs[lo, hi) in the order of std::stable_sort with less: insertion for a short run.
template <class Ref, class Less>
void SortRun(std::vector<Ref>& refs, size_t lo, size_t hi, Less less) {
  if (hi - lo > 16) {
    std::stable_sort(refs.begin() + static_cast<std::ptrdiff_t>(lo), refs.begin() + static_cast<std::ptrdiff_t>(hi),
                     less);
    return;
  }
  for (size_t i = lo + 1; i < hi; ++i) {
    Ref v = refs[i];
    size_t j = i;
    for (; j > lo && less(v, refs[j - 1]); --j) refs[j] = refs[j - 1];
    refs[j] = v;
  }
}

// The same order as std::stable_sort with less, for a less that orders by CompareHash of
// the member hash first: a stable radix sort on the hash, then each run of equal hashes
// sorted stably by less. Returns per position whether it starts a new key (is greater than
// the one before), found while the run's records are still in cache.
template <class Ref, class Less, class Touch>
std::vector<char> SortByHash(std::vector<Ref>& refs, Less less, Touch touch) {
  const size_t n = refs.size();
  std::vector<char> starts(n, 1);
  if (n == 0) return starts;
  std::vector<Ref> tmp(n);
  std::vector<uint32_t> bits(n), bits_tmp(n);
  ParFor(n, [&](size_t i) { bits[i] = HashBits(refs[i].hash); });
  for (int shift = 0; shift < 32; shift += 8) {
    size_t start[257] = {};
    for (size_t i = 0; i < n; ++i) ++start[((bits[i] >> shift) & 0xff) + 1];
    if (start[((bits[0] >> shift) & 0xff) + 1] == n) continue;  // one digit value: order kept
    for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
    for (size_t i = 0; i < n; ++i) {
      size_t at = start[(bits[i] >> shift) & 0xff]++;
      tmp[at] = refs[i];
      bits_tmp[at] = bits[i];
    }
    refs.swap(tmp);
    bits.swap(bits_tmp);
  }
  // Each run of equal hashes is sorted on its own, in parallel: a piece of the range takes
  // the runs that start in it. The runs compare records that lie scattered in memory: touch
  // is asked for each record well before its run is sorted.
  ParForRange(n, [&](size_t begin, size_t end) {
    auto run_start = [&](size_t i) {
      while (i > 0 && i < n && bits[i] == bits[i - 1]) ++i;
      return i;
    };
    begin = run_start(begin);
    end = run_start(end);
    constexpr size_t kAhead = 64;
    size_t touched = begin;
    for (; touched < end && touched < begin + kAhead; ++touched) touch(refs[touched]);
    for (size_t lo = begin; lo < end;) {
      size_t hi = lo + 1;
      while (hi < n && bits[hi] == bits[lo]) ++hi;
      for (; touched < end && touched < hi + kAhead; ++touched) touch(refs[touched]);
      SortRun(refs, lo, hi, less);
      for (size_t i = lo + 1; i < hi; ++i) starts[i] = less(refs[i - 1], refs[i]);
      lo = hi;
    }
  });
  return starts;
}

// Room for one entry per key start in both per-rank arrays, so that they do not grow in steps
// that leave every smaller block behind in the pool.
template <class A, class B>
void ReserveRanks(qel_CUtilMemPool* pool, A& a, B& b, const std::vector<char>& starts) {
  int cnt = 0;
  for (char start : starts) cnt += start;
  a.Reserve(pool, cnt);
  b.Reserve(pool, cnt);
}

// The key hash of every listed vertex (none has hash 0).
void HashRefs(std::vector<VertexRef>& refs) {
  ParFor(refs.size(), [&](size_t i) { refs[i].hash = qel_CToolPrepRtVertexKey::HashOf(refs[i].vertex); });
}

// Numbers the distinct corner and opposite vertex records of recs in order of first slot
// (slot 6 * record + k) after the absent vertex (number 0), listing each in refs; returns the
// number of every slot, -1 where it has no vertex. Records are found by serial through a
// table over the serial range when that range is small (records made in face order lie near
// each other there), else by address.
std::vector<int> NumberDistinctVertices(const std::vector<qel_CToolPrepFace*>& recs, std::vector<VertexRef>& refs) {
  const size_t slot_cnt = 6 * recs.size();
  std::vector<qel_CToolPrepVertex*> slot_vertex(slot_cnt, nullptr);
  std::vector<uint64_t> slot_serial(slot_cnt, 0);
  ParFor(recs.size(), [&](size_t r) {
    for (int k = 0; k < 6; ++k) {
      qel_CToolPrepVertex* v = k < 3 ? recs[r]->vertex_array.FetchAtRaw(k) : recs[r]->opp_array.FetchAtRaw(k - 3);
      slot_vertex[6 * r + k] = v;
      if (v) slot_serial[6 * r + k] = v->serial;
    }
  });
  uint64_t lo = UINT64_MAX, hi = 0;
  for (size_t i = 0; i < slot_cnt; ++i)
    if (slot_vertex[i]) {
      lo = std::min(lo, slot_serial[i]);
      hi = std::max(hi, slot_serial[i]);
    }
  std::vector<int> slot_uid(slot_cnt, -1);
  auto number = [&](auto&& uid_of) {
    refs.assign(1, {0, 0, nullptr});
    for (size_t i = 0; i < slot_cnt; ++i) {
      qel_CToolPrepVertex* v = slot_vertex[i];
      if (!v) continue;
      int* uid = uid_of(v, slot_serial[i]);
      if (!uid) return false;
      if (*uid < 0) {
        *uid = static_cast<int>(refs.size());
        refs.push_back({0, *uid, v});
      }
      slot_uid[i] = *uid;
    }
    return true;
  };
  if (lo <= hi && hi - lo < 2 * slot_cnt + 1024) {
    struct Entry {
      const qel_CToolPrepVertex* vertex = nullptr;
      int uid = -1;
    };
    std::vector<Entry> by_serial(static_cast<size_t>(hi - lo + 1));
    // a serial met with another record (never made by the model code) falls back to addresses
    if (number([&](const qel_CToolPrepVertex* v, uint64_t serial) -> int* {
          Entry& e = by_serial[static_cast<size_t>(serial - lo)];
          if (!e.vertex) e.vertex = v;
          return e.vertex == v ? &e.uid : nullptr;
        })) {
      HashRefs(refs);
      return slot_uid;
    }
  }
  PtrIndex by_address(slot_cnt / 2 + 1);
  number([&](const qel_CToolPrepVertex* v, uint64_t) -> int* { return &by_address.Ref(v); });
  HashRefs(refs);
  return slot_uid;
}

// a triangle record with its key in ranks: hash, corners, opposite vertices, serial
struct TriRef {
  float hash;
  int vert[6];
  uint64_t serial;
  int rec;
};

int CompareTriRef(const TriRef& a, const TriRef& b) {
  if (int r = CompareHash(a.hash, b.hash)) return r;
  for (int k = 0; k < 6; ++k)
    if (a.vert[k] != b.vert[k]) return a.vert[k] < b.vert[k] ? -1 : 1;
  return qel_ToolPrepCompare(a.serial, b.serial);
}

// the first of cnt positions whose key (key_at) is not less than key
template <class Key, class KeyAt>
int LowerBound(int cnt, const Key& key, KeyAt key_at) {
  int lo = 0, hi = cnt;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (Key::Compare(key_at(mid), key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

qel_CToolPrepRtVertexKey VertexKeyAt(const qel_CToolPrepRtRankTable* t, int r) {
  return {t->rank_vertex_hash.FetchAtRaw(r), t->rank_vertex.FetchAtRaw(r)};
}
qel_CToolPrepRtTriKey TriKeyAt(const qel_CToolPrepRtRankTable* t, int rec) {
  return {t->tri_hash.FetchAtRaw(rec), t->tri_face.FetchAtRaw(rec)};
}

// The triangle records: the faces, then the neighbours they reach, with the record of each
// neighbour (-1 for none); face_rec receives the record of each face entry.
struct Records {
  std::vector<qel_CToolPrepFace*> face;
  std::vector<int> neigh;  // 3 per record
};

// A lookup by address only, never iterated; without neighbours every face entry is its own
// record.
Records CollectRecords(const qel_CToolPrepVariant* variant, std::vector<int>* face_rec) {
  const int face_cnt = variant ? qel_CntOf(variant->face_array) : 0;
  face_rec->assign(static_cast<size_t>(face_cnt), -1);
  Records recs;
  recs.face.reserve(static_cast<size_t>(face_cnt));
  bool has_neigh = false;
  for (int f = 0; f < face_cnt && !has_neigh; ++f)
    if (const qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f))
      for (int k = 0; k < 3; ++k) has_neigh = has_neigh || face->neigh_array.FetchAtRaw(k);
  if (!has_neigh) {
    for (int f = 0; f < face_cnt; ++f)
      if (qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f)) {
        (*face_rec)[f] = static_cast<int>(recs.face.size());
        recs.face.push_back(face);
      }
    recs.neigh.assign(3 * recs.face.size(), -1);
    return recs;
  }
  PtrIndex rec_of(2 * static_cast<size_t>(face_cnt));
  auto rec = [&](qel_CToolPrepFace* face) {
    int& r = rec_of.Ref(face);
    if (r < 0) {
      r = static_cast<int>(recs.face.size());
      recs.face.push_back(face);
    }
    return r;
  };
  for (int f = 0; f < face_cnt; ++f)
    if (qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f)) (*face_rec)[f] = rec(face);
  for (size_t r = 0; r < recs.face.size(); ++r)
    for (int k = 0; k < 3; ++k) {
      qel_CToolPrepFace* n = recs.face[r]->neigh_array.FetchAtRaw(k);
      int nr = n ? rec(n) : -1;
      recs.neigh.push_back(nr);
    }
  return recs;
}

// Vertex ranks: every corner and opposite vertex, and the absent vertex, in key order.
// Each distinct record is sorted once, listed by its first slot (the absent vertex before
// all), so the stable sort leaves the first slot's record first among equal keys. The rank
// of every slot (6 * record + k), -1 where it has no vertex; the absent vertex's rank last.
std::vector<int> RankVertices(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* t,
                              const std::vector<qel_CToolPrepFace*>& recs) {
  std::vector<VertexRef> vrefs;
  std::vector<int> slot_rank = NumberDistinctVertices(recs, vrefs);
  std::vector<char> vstarts = SortByHash(
      vrefs, [](const VertexRef& a, const VertexRef& b) { return CompareVertexRef(a, b) < 0; },
      [](const VertexRef& r) {
        const char* p = reinterpret_cast<const char*>(r.vertex);
        if (!p) return;
        for (size_t at = 0; at < sizeof(qel_CToolPrepVertex); at += 64) __builtin_prefetch(p + at);
        __builtin_prefetch(p + sizeof(qel_CToolPrepVertex) - 1);
      });
  std::vector<int> uid_rank(vrefs.size(), -1);
  ReserveRanks(pool, t->rank_vertex, t->rank_vertex_hash, vstarts);
  int vrank = -1;
  for (size_t i = 0; i < vrefs.size(); ++i) {
    if (vstarts[i]) {
      ++vrank;
      t->rank_vertex.InsertBack(pool, vrefs[i].vertex);
      t->rank_vertex_hash.InsertBack(pool, vrefs[i].hash);
    }
    uid_rank[vrefs[i].slot] = vrank;
  }
  std::vector<VertexRef>().swap(vrefs);
  for (int& r : slot_rank)
    if (r >= 0) r = uid_rank[r];
  slot_rank.push_back(uid_rank[0]);
  return slot_rank;
}

// Triangle ranks, and the records in key order; the stable sort keeps the faces' order
// among equal keys. face_rec moves to the new record numbers.
void RankTriangles(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* t, const Records& recs,
                   const std::vector<int>& slot_rank, std::vector<int>* face_rec) {
  const int rec_cnt = static_cast<int>(recs.face.size());
  const int absent_rank = slot_rank.back();
  std::vector<TriRef> trefs(recs.face.size());
  ParFor(recs.face.size(), [&](size_t r) {
    TriRef& tr = trefs[r];
    tr.hash = qel_CToolPrepRtTriKey::HashOf(recs.face[r]);
    for (int k = 0; k < 6; ++k) tr.vert[k] = slot_rank[6 * r + k] < 0 ? absent_rank : slot_rank[6 * r + k];
    tr.serial = recs.face[r]->serial;
    tr.rec = static_cast<int>(r);
  });
  std::vector<char> tstarts = SortByHash(
      trefs, [](const TriRef& a, const TriRef& b) { return CompareTriRef(a, b) < 0; }, [](const TriRef&) {});
  std::vector<int> new_of(recs.face.size());
  ParFor(recs.face.size(), [&](size_t i) { new_of[trefs[i].rec] = static_cast<int>(i); });

  // the records in key order: sized first, then written by index
  t->tri_face.SetCnt(pool, rec_cnt);
  t->tri_hash.SetCnt(pool, rec_cnt);
  t->tri_rank.SetCnt(pool, rec_cnt);
  t->tri_vert.SetCnt(pool, 6 * rec_cnt);
  t->tri_neigh.SetCnt(pool, 3 * rec_cnt);
  int trank = -1;
  for (int i = 0; i < rec_cnt; ++i) {
    if (tstarts[i]) ++trank;
    t->tri_rank.RefAtRaw(i) = trank;
  }
  t->tri_rank_cnt = trank + 1;
  ParFor(recs.face.size(), [&](size_t at) {
    const int i = static_cast<int>(at);
    const TriRef& tr = trefs[at];
    t->tri_face.RefAtRaw(i) = recs.face[tr.rec];
    t->tri_hash.RefAtRaw(i) = tr.hash;
    for (int k = 0; k < 6; ++k) t->tri_vert.RefAtRaw(6 * i + k) = slot_rank[6 * tr.rec + k];
    for (int k = 0; k < 3; ++k) {
      int n = recs.neigh[3 * tr.rec + k];
      t->tri_neigh.RefAtRaw(3 * i + k) = n < 0 ? -1 : new_of[n];
    }
  });
  for (int& r : *face_rec)
    if (r >= 0) r = new_of[r];
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys.

float qel_CToolPrepRtVertexKey::HashOf(const qel_CToolPrepVertex* vertex) {
  if (!vertex) return 0;
  qel_CToolPrepVec3 p = vertex->point.GetFrmAt(0);
  return static_cast<float>(static_cast<double>(p.x) + kVertexHashY * p.y + kVertexHashZ * p.z);
}

int qel_CToolPrepRtVertexKey::CompareTie(const qel_CToolPrepRtVertexKey& a, const qel_CToolPrepRtVertexKey& b) {
  return CompareVertexAll(a.vertex, b.vertex);
}

float qel_CToolPrepRtTriKey::HashOf(const qel_CToolPrepFace* tri) {
  if (!tri || !tri->vertex_array.FetchAtRaw(0)) return 0;
  qel_CToolPrepVec3 p = tri->vertex_array.FetchAtRaw(0)->point.GetFrmAt(0);
  return static_cast<float>(static_cast<double>(p.x) + kTriHashY * p.y);
}

int qel_CToolPrepRtTriKey::CompareTie(const qel_CToolPrepRtTriKey& a, const qel_CToolPrepRtTriKey& b) {
  if (!a.tri || !b.tri) return a.tri ? 1 : -1;
  // the three vertices of one list of each, by key
  auto compare = [](const auto& xa, const auto& xb) {
    for (int k = 0; k < 3; ++k) {
      qel_CToolPrepVertex* va = xa.FetchAtRaw(k);
      qel_CToolPrepVertex* vb = xb.FetchAtRaw(k);
      if (va == vb) continue;
      if (int r = qel_CToolPrepRtVertexKey::Compare(qel_CToolPrepRtVertexKey::Of(va), qel_CToolPrepRtVertexKey::Of(vb)))
        return r;
    }
    return 0;
  };
  if (int r = compare(a.tri->vertex_array, b.tri->vertex_array)) return r;
  if (int r = compare(a.tri->opp_array, b.tri->opp_array)) return r;
  return qel_ToolPrepCompare(a.tri->serial, b.tri->serial);
}

// ---------------------------------------------------------------------------
// Ranks.

qel_CToolPrepRtRankTable* BuildRankTable(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant,
                                         std::vector<int>* face_rec) {
  qel_CToolPrepRtRankTable* t = qel_CToolPrepRtRankTable::Create(pool);
  Records recs = CollectRecords(variant, face_rec);
  std::vector<int> slot_rank = RankVertices(pool, t, recs.face);
  RankTriangles(pool, t, recs, slot_rank, face_rec);
  return t;
}

int FindVertexRank(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepVertex* vertex) {
  if (!table || !vertex) return -1;
  qel_CToolPrepRtVertexKey key = qel_CToolPrepRtVertexKey::Of(const_cast<qel_CToolPrepVertex*>(vertex));
  int r = LowerBound(table->GetVertexRankCnt(), key, [&](int at) { return VertexKeyAt(table, at); });
  return r < table->GetVertexRankCnt() && qel_CToolPrepRtVertexKey::Compare(VertexKeyAt(table, r), key) == 0 ? r : -1;
}

int FindTriRec(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepFace* tri) {
  if (!table || !tri) return -1;
  qel_CToolPrepRtTriKey key = qel_CToolPrepRtTriKey::Of(const_cast<qel_CToolPrepFace*>(tri));
  // records of equal key lie together
  for (int r = LowerBound(table->GetRecCnt(), key, [&](int at) { return TriKeyAt(table, at); });
       r < table->GetRecCnt(); ++r) {
    if (table->tri_face.FetchAtRaw(r) == tri) return r;
    if (qel_CToolPrepRtTriKey::Compare(TriKeyAt(table, r), key) != 0) break;
  }
  return -1;
}

int FindTriRank(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepFace* tri) {
  if (!table || !tri) return -1;
  qel_CToolPrepRtTriKey key = qel_CToolPrepRtTriKey::Of(const_cast<qel_CToolPrepFace*>(tri));
  int r = LowerBound(table->GetRecCnt(), key, [&](int at) { return TriKeyAt(table, at); });
  return r < table->GetRecCnt() && qel_CToolPrepRtTriKey::Compare(TriKeyAt(table, r), key) == 0
             ? table->tri_rank.FetchAtRaw(r)
             : -1;
}
