// Runtime model build: keys, pack selection, families and primitives, and the concatenation of packets.
#include "tool/prep/tool_prep_store.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "util/util_wildcard.h"

namespace {

// hash weights: single-precision constants, products and sums taken in double and
// rounded to float once
constexpr double kVertexHashY = 0.36473799f;
// These weights are widened from single precision, so the double products in HashOf still carry
// the float value. Stored hashes are compared with fresh ones in the binary searches, so changing
// a weight or its type changes every key order.
constexpr double kVertexHashZ = 0.47264299f;
constexpr double kTriHashY = 0.83657402f;

// Returns -1, 0 or 1. Two NaNs are equal and so are -0 and +0; CompareFloat(NaN, 1) gives 1 and
// CompareFloat(1, NaN) gives -1.
int CompareFloat(float a, float b) {
  if (a < b) return -1;
  if (b < a) return 1;
  // equal numbers, or at least one NaN: a NaN orders after every number
  bool na = a != a;
  bool nb = b != b;
  return na == nb ? 0 : (na ? 1 : -1);
}

// The first differing string decides, in the order texture, wraps, filter. A null layer stands for
// a default-constructed one, so the two compare as equal.
int CompareLayer(const qel_CToolPrepLayer* a, const qel_CToolPrepLayer* b) {
  static const qel_CToolPrepLayer empty;
  if (!a) a = &empty;
  if (!b) b = &empty;
  if (int r = qel_CUtilCoStr::Compare(a->tex_name, b->tex_name)) return r;
  if (int r = qel_CUtilCoStr::Compare(a->wrap_x, b->wrap_x)) return r;
  if (int r = qel_CUtilCoStr::Compare(a->wrap_y, b->wrap_y)) return r;
  if (int r = qel_CUtilCoStr::Compare(a->wrap_z, b->wrap_z)) return r;
  return qel_CUtilCoStr::Compare(a->filter, b->filter);
}

// Widens by the minimum and maximum over the point's frames, so an animated vertex counts with its
// whole path. The bounds only move outwards, and a NaN coordinate fails both tests and leaves them
// as they are.
void WidenBound(qel_CToolPrepRtModel* rt_model, const qel_CToolPrepVertex* v) {
  if (!v) return;
  qel_CToolPrepVec3 lo = v->point.MinFrm();
  qel_CToolPrepVec3 hi = v->point.MaxFrm();
  qel_CToolPrepVec3& mn = rt_model->bound_min;
  qel_CToolPrepVec3& mx = rt_model->bound_max;
  if (lo.x < mn.x) mn.x = lo.x;
  if (lo.y < mn.y) mn.y = lo.y;
  if (lo.z < mn.z) mn.z = lo.z;
  if (hi.x > mx.x) mx.x = hi.x;
  if (hi.y > mx.y) mx.y = hi.y;
  if (hi.z > mx.z) mx.z = hi.z;
}

// Hashes in key order: CompareFloat, so a NaN (only in unchecked data) goes after every
// number and sorting stays a strict order.
int CompareHash(float a, float b) { return CompareFloat(a, b); }

// Record address to index, open addressing over a power-of-two table; -1 = not yet given.
class PtrIndex {
 public:
  // The capacity doubles from 16 until it is at least twice the expected count; 100 expected keys
  // give 256 slots. It has to stay a power of two, because m_Mask replaces the modulo.
  explicit PtrIndex(size_t expected) {
    size_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    m_Slot.assign(cap, {nullptr, -1});
    m_Mask = cap - 1;
  }
  // Returns the value slot of p, adding it with -1 when it is new, and the caller writes the index
  // through the reference. The next call may move the table, so the reference must not be kept
  // across calls. A null p is not allowed, as a null key marks a free slot.
  int& Ref(const void* p) {
    // Keeps the table at most half full, which guarantees that the probe below meets a free slot
    // and ends. With 16 slots and 8 keys the next call grows it, even when it asks for a known
    // key.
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
  // The mask keeps only low bits, and those are mostly zero in aligned addresses, so the shifts
  // and the multiplication bring the higher bits down.
  static size_t HashOf(const void* p) {
    uint64_t x = reinterpret_cast<uintptr_t>(p);
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    return static_cast<size_t>(x ^ (x >> 32));
  }
  // Every key is placed anew, because its position depends on the mask. The old keys are distinct,
  // so the probe only looks for a free slot and needs no comparison; the values move along with
  // the keys.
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

// The same address means the same record, which spares the full comparison. The order has to agree
// with the vertex key's own order, since LowerVertexRank later searches the sorted result with
// that one.
int CompareVertexRef(const VertexRef& a, const VertexRef& b) {
  if (int r = CompareHash(a.hash, b.hash)) return r;
  return a.vertex == b.vertex ? 0 : CompareVertexAll(a.vertex, b.vertex);
}

// The hash as an unsigned number in CompareHash order: -0 as +0, every NaN last and equal.
uint32_t HashBits(float h) {
  // The largest value is free for NaN: even positive infinity maps to 0xFF800000.
  if (h != h) return UINT32_MAX;
  // The test is also true for -0, and the assignment then replaces it by +0, so both get the same
  // bits and land in one run.
  if (h == 0) h = 0;
  uint32_t u = std::bit_cast<uint32_t>(h);
  // Among negative floats a larger magnitude has larger bits, so all bits are flipped; the others
  // get the top bit set to come after them. For example -2 gives 0x3FFFFFFF, -1 gives 0x407FFFFF,
  // 0 gives 0x80000000 and 1 gives 0xBF800000.
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The same order as std::stable_sort with less, for a less that orders by CompareHash of
// the member hash first: a stable radix sort on the hash, then each run of equal hashes
// sorted stably by less. Returns per position whether it starts a new key (is greater than
// the one before), found while the run's records are still in cache.
template <class Ref, class Less, class Touch>
std::vector<char> SortByHash(std::vector<Ref>& refs, Less less, Touch touch) {
  const size_t n = refs.size();
  // Everything starts as 1. The first position of each hash run keeps it, because its hash differs
  // from the one before; only positions inside a run are decided later.
  std::vector<char> starts(n, 1);
  if (n == 0) return starts;
  std::vector<Ref> tmp(n);
  std::vector<uint32_t> bits(n), bits_tmp(n);
  for (size_t i = 0; i < n; ++i) bits[i] = HashBits(refs[i].hash);
  // Four passes over one byte each, lowest byte first. Each pass is stable, so the order made by
  // the lower bytes survives among equal higher bytes, and the input order survives among equal
  // hashes.
  for (int shift = 0; shift < 32; shift += 8) {
    // Counts are stored one place up, so that after the running sum start[d] is the first output
    // position of digit d. Digits 0, 2, 0 give start[0] = 0, start[1] = 2, start[2] = 2 and
    // start[3] = 3.
    size_t start[257] = {};
    for (size_t i = 0; i < n; ++i) ++start[((bits[i] >> shift) & 0xff) + 1];
    if (start[((bits[0] >> shift) & 0xff) + 1] == n) continue;  // one digit value: order kept
    for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
    for (size_t i = 0; i < n; ++i) {
      size_t at = start[(bits[i] >> shift) & 0xff]++;
      tmp[at] = refs[i];
      bits_tmp[at] = bits[i];
    }
    // The records and their bits are swapped together; the next pass and the run search below rely
    // on bits[i] belonging to refs[i].
    refs.swap(tmp);
    bits.swap(bits_tmp);
  }
  // the runs compare records that lie scattered in memory: touch is asked for each record
  // well before its run is sorted
  constexpr size_t kAhead = 64;
  // Starts the look-ahead with the first 64 records; the loop below then keeps it 64 records
  // beyond the end of the current run.
  for (size_t i = 0; i < kAhead && i < n; ++i) touch(refs[i]);
  size_t touched = std::min(kAhead, n);
  // Each turn handles one run [lo, hi) of equal hash bits. Runs are already in order among
  // themselves, so less is only needed within a run.
  for (size_t lo = 0; lo < n;) {
    size_t hi = lo + 1;
    while (hi < n && bits[hi] == bits[lo]) ++hi;
    for (; touched < n && touched < hi + kAhead; ++touched) touch(refs[touched]);
    // Short runs use an insertion sort. A record moves only past strictly greater ones, so equal
    // records keep their order, just as in the stable_sort branch.
    if (hi - lo <= 16) {
      for (size_t i = lo + 1; i < hi; ++i) {
        Ref v = refs[i];
        size_t j = i;
        for (; j > lo && less(v, refs[j - 1]); --j) refs[j] = refs[j - 1];
        refs[j] = v;
      }
    } else {
      std::stable_sort(refs.begin() + static_cast<std::ptrdiff_t>(lo), refs.begin() + static_cast<std::ptrdiff_t>(hi),
                       less);
    }
    // The run is sorted, so less between neighbours is true exactly where the key changes. Sorted
    // keys A, A, B give the marks 1, 0, 1.
    for (size_t i = lo + 1; i < hi; ++i) starts[i] = less(refs[i - 1], refs[i]);
    lo = hi;
  }
  return starts;
}

// Room for one entry per key start in each per-rank array, so that they do not grow in steps
// that leave every smaller block behind in the pool.
template <class A, class B, class C, class D>
void ReserveRanks(qel_CUtilMemPool* pool, A& a, B& b, C& c, D& d, const std::vector<char>& starts) {
  int cnt = 0;
  // The marks are 0 or 1, so their sum is the number of distinct keys.
  for (char start : starts) cnt += start;
  a.Reserve(pool, cnt);
  b.Reserve(pool, cnt);
  c.Reserve(pool, cnt);
  d.Reserve(pool, cnt);
}

// Numbers the distinct corner and opposite vertex records of recs in order of first slot
// (slot 6 * record + k) after the absent vertex (number 0), listing each in refs; returns the
// number of every slot, -1 where it has no vertex. Records are found by serial through a
// table over the serial range when that range is small (records made in face order lie near
// each other there), else by address.
std::vector<int> NumberDistinctVertices(const std::vector<qel_CToolPrepFace*>& recs, std::vector<VertexRef>& refs) {
  // Slot 6 * r + k holds corner k of record r for k from 0 to 2 and opposite vertex k - 3 for k
  // from 3 to 5. Record 2 thus owns slots 12 to 17, and its first opposite vertex is slot 15.
  const size_t slot_cnt = 6 * recs.size();
  std::vector<qel_CToolPrepVertex*> slot_vertex(slot_cnt, nullptr);
  std::vector<uint64_t> slot_serial(slot_cnt, 0);
  // With no vertex at all lo stays above hi, which skips the serial table below and also keeps hi
  // - lo from wrapping around in its size.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (size_t r = 0; r < recs.size(); ++r)
    for (int k = 0; k < 6; ++k) {
      qel_CToolPrepVertex* v = k < 3 ? recs[r]->vertex_array.FetchAtRaw(k) : recs[r]->opp_array.FetchAtRaw(k - 3);
      slot_vertex[6 * r + k] = v;
      if (v) {
        const uint64_t serial = v->serial;
        slot_serial[6 * r + k] = serial;
        lo = std::min(lo, serial);
        hi = std::max(hi, serial);
      }
    }
  std::vector<int> slot_uid(slot_cnt, -1);
  // The numbering is shared by both lookups: uid_of returns where the number of a vertex is
  // stored, or null to give up. An abandoned attempt does no harm, because the next one resets
  // refs and rewrites every slot that has a vertex.
  auto number = [&](auto&& uid_of) {
    // The absent vertex takes number 0 with hash 0, the value HashOf gives for null. It is listed
    // even when no slot lacks a vertex, so BuildRankTable can count on finding it there.
    refs.assign(1, {0, 0, nullptr});
    for (size_t i = 0; i < slot_cnt; ++i) {
      qel_CToolPrepVertex* v = slot_vertex[i];
      if (!v) continue;
      int* uid = uid_of(v, slot_serial[i]);
      if (!uid) return false;
      // A negative number means first sight of this record. Its number is its position in refs
      // before sorting, and is kept in the slot member so that it can be traced afterwards.
      if (*uid < 0) {
        *uid = static_cast<int>(refs.size());
        refs.push_back({qel_CToolPrepRtVertexKey::HashOf(v), *uid, v});
      }
      slot_uid[i] = *uid;
    }
    return true;
  };
  // The limit ties the table's memory to the input size. 100 records have 600 slots, so serials
  // spread over less than 2224 use the direct table and wider ones go by address.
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
        }))
      return slot_uid;
  }
  // This lookup never returns null, so the second numbering runs to its end. The size is only a
  // first guess, as PtrIndex grows when needed.
  PtrIndex by_address(slot_cnt / 2 + 1);
  number([&](const qel_CToolPrepVertex* v, uint64_t) -> int* { return &by_address.Ref(v); });
  return slot_uid;
}

// a triangle record with its key in ranks: hash, corners, opposite vertices, serial
struct TriRef {
  float hash;
  int vert[6];
  uint64_t serial;
  int rec;
};

// Vertex ranks rise in vertex key order, so comparing them gives the order of the full triangle
// key without reading any vertex. LowerTriRec searches the result with that full key, so a change
// here must be matched in CompareTie.
int CompareTriRef(const TriRef& a, const TriRef& b) {
  if (int r = CompareHash(a.hash, b.hash)) return r;
  for (int k = 0; k < 6; ++k)
    if (a.vert[k] != b.vert[k]) return a.vert[k] < b.vert[k] ? -1 : 1;
  return a.serial < b.serial ? -1 : (b.serial < a.serial ? 1 : 0);
}

// The four arrays are indexed by vertex rank and have to grow together. A new rank begins with
// stamp 0 and slot -1.
void AddVertexRank(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* t, qel_CToolPrepVertex* vertex, float hash) {
  t->rank_vertex.InsertBack(pool, vertex);
  t->rank_vertex_hash.InsertBack(pool, hash);
  t->vertex_stamp.InsertBack(pool, 0);
  t->vertex_slot.InsertBack(pool, -1);
}

// The triangle counterpart of AddVertexRank. rec is the first sorted record with this key, or -1
// for a rank added after the table was built.
void AddTriRank(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* t, int rec, qel_CToolPrepFace* face) {
  t->rank_tri_rec.InsertBack(pool, rec);
  t->rank_tri_face.InsertBack(pool, face);
  t->tri_stamp.InsertBack(pool, 0);
  t->tri_slot.InsertBack(pool, -1);
}

// the first key rank whose key is not less than key (binary search over the key ranks)
int LowerVertexRank(const qel_CToolPrepRtRankTable* t, const qel_CToolPrepRtVertexKey& key) {
  // The search stops at vertex_key_rank_cnt, because ranks appended later by RefVertexRank are not
  // in key order. If every key is less, the result is that count, so callers test the range before
  // they read.
  int lo = 0, hi = t->vertex_key_rank_cnt;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    qel_CToolPrepRtVertexKey k{t->rank_vertex_hash.FetchAtRaw(mid), t->rank_vertex.FetchAtRaw(mid)};
    if (qel_CToolPrepRtVertexKey::Compare(k, key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// This searches the records, where a key can occur several times, and not the ranks. It returns
// the first record of an equal run, or the record count when every key is less.
int LowerTriRec(const qel_CToolPrepRtRankTable* t, const qel_CToolPrepRtTriKey& key) {
  int lo = 0, hi = t->tri_face.GetCnt();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    qel_CToolPrepRtTriKey k{t->tri_hash.FetchAtRaw(mid), t->tri_face.FetchAtRaw(mid)};
    if (qel_CToolPrepRtTriKey::Compare(k, key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void AddCnt(qel_CToolPrepRtPacketCnt& sum, const qel_CToolPrepRtPacketCnt& c) {
  sum.vert_cnt += c.vert_cnt;
  sum.vert_ess_cnt += c.vert_ess_cnt;
  sum.idx_cnt += c.idx_cnt;
  sum.idx_ess_cnt += c.idx_ess_cnt;
  sum.bone_idx_cnt += c.bone_idx_cnt;
  sum.bone_idx_ess_cnt += c.bone_idx_ess_cnt;
}

// Appends every packet's lists to the variant's output arrays, packet after packet, with
// vertex indices moved to the packet's output range, and fills the count tables.
void ConcatPackets(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                   qel_CToolPrepRtVariant* rt_variant) {
  qel_CToolPrepRtVariant& rv = *rt_variant;

  // size the output arrays up front
  int packet_cnt = 0, vert_cnt = 0, idx_cnt = 0, ess_idx_cnt = 0;
  for (qel_CToolPrepRtFamily* fam : rv.family_rec_array)
    for (qel_CToolPrepRtPacket* p : fam->packet_rec_array) {
      ++packet_cnt;
      vert_cnt += p->vertex_array.GetCnt();
      idx_cnt += p->idx_array.GetCnt();
      // Opposite and neighbour lists cover the essential triangles only, three entries each, so
      // they get their own, possibly smaller total.
      ess_idx_cnt += 3 * p->tri_ess_cnt;
    }
  rv.packet_vertex_array.Reserve(pool, vert_cnt);
  rv.idx_array.Reserve(pool, idx_cnt);
  rv.packet_array.Reserve(pool, packet_cnt);
  rv.family_array.Reserve(pool, rv.family_rec_array.GetCnt());
  if (rv.has_opp) rv.opp_array.Reserve(pool, ess_idx_cnt);
  if (rv.has_neigh) rv.neigh_array.Reserve(pool, ess_idx_cnt);
  if (rv.has_bones) {
    rv.bone_wgh_array.Reserve(pool, vert_cnt);
    if (rv.has_bone_subscr) rv.bone_subscr_array.Reserve(pool, vert_cnt);
  }

  // One list serves all packets in turn and is only valid for the packet whose turn it is.
  qel_CUtilMemPoolArray<qel_CUtilCoStr> bone_list;
  qel_CToolPrepRtPacketCnt total;
  for (qel_CToolPrepRtFamily* fam : rv.family_rec_array) {
    qel_CToolPrepRtFamilyCnt fam_cnt;
    for (qel_CToolPrepRtPacket* p : fam->packet_rec_array) {
      // The number of vertices already written is the shift for this packet. If the packets before
      // it hold 100 vertices, local index 5 becomes 105.
      int base = total.vert_cnt;
      // Negative entries are written as -1 without the shift, since adding the base would turn
      // them into valid-looking indices.
      for (int x : p->idx_array) rv.idx_array.InsertBack(pool, x >= 0 ? x + base : -1);
      if (rv.has_opp)
        for (int x : p->opp_array) rv.opp_array.InsertBack(pool, x >= 0 ? x + base : -1);
      // These entries are copied as they stand: the shift by base applies to vertex indices only.
      if (rv.has_neigh) rv.neigh_array.InsertBackArray(pool, p->neigh_array);

      // The bone list comes first, because both the per-vertex bone data and the packet's bone
      // indices below are made from it.
      if (rv.has_bones) GetPacketBoneList(pool, p, &bone_list);
      for (qel_CToolPrepVertex* v : p->vertex_array) {
        rv.packet_vertex_array.InsertBack(pool, v);
        if (rv.has_bones) AppendVertexBones(handler, pool, rt_model, rt_variant, bone_list, v);
      }
      int bone_cnt = rv.has_bones ? AppendPacketBoneIdx(pool, rt_model, rt_variant, bone_list) : 0;

      qel_CToolPrepRtPacketCnt c;
      c.vert_cnt = p->vertex_array.GetCnt();
      c.vert_ess_cnt = p->vert_ess_cnt;
      c.idx_cnt = p->idx_array.GetCnt();
      c.idx_ess_cnt = 3 * p->tri_ess_cnt;
      c.bone_idx_cnt = bone_cnt;
      c.bone_idx_ess_cnt = p->bone_idx_ess_cnt;
      rv.packet_array.InsertBack(pool, c);
      // Only now may the total advance, as base was taken from it for this packet and the next
      // packet starts where this one ends.
      AddCnt(total, c);
      AddCnt(fam_cnt.sum, c);
      ++fam_cnt.packet_cnt;
    }
    rv.family_array.InsertBack(pool, fam_cnt);
  }
  rv.vert_cnt = total.vert_cnt;
  rv.vert_ess_cnt = total.vert_ess_cnt;
  rv.idx_cnt = total.idx_cnt;
  rv.idx_ess_cnt = total.idx_ess_cnt;
  rv.bone_idx_cnt = total.bone_idx_cnt;
  rv.bone_idx_ess_cnt = total.bone_idx_ess_cnt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys.

float qel_CToolPrepRtVertexKey::HashOf(const qel_CToolPrepVertex* vertex) {
  // An absent vertex shares hash 0 with, for example, a vertex at the origin. Equal hashes
  // therefore never prove equal keys, and the tie comparison has to tell them apart.
  if (!vertex) return 0;
  // Only the position in frame 0 enters the hash; everything else about a vertex is left to the
  // tie comparison.
  qel_CToolPrepVec3 p = vertex->point.GetFrmAt(0);
  // The point (1, 2, 3) gives 1 + 0.7295 + 1.4179, about 3.1474. The hash must be computed the
  // same way everywhere, since a different rounding would make the binary search miss a stored
  // key.
  return static_cast<float>(static_cast<double>(p.x) + kVertexHashY * p.y + kVertexHashZ * p.z);
}

// Settles equal hashes by the contents of the records and not by their addresses, so separate
// records with the same data count as one key.
int qel_CToolPrepRtVertexKey::CompareTie(const qel_CToolPrepRtVertexKey& a, const qel_CToolPrepRtVertexKey& b) {
  return CompareVertexAll(a.vertex, b.vertex);
}

float qel_CToolPrepRtTriKey::HashOf(const qel_CToolPrepFace* tri) {
  // A triangle without a first corner hashes like an absent one; the tie comparison separates
  // them.
  if (!tri || !tri->vertex_array.FetchAtRaw(0)) return 0;
  qel_CToolPrepVec3 p = tri->vertex_array.FetchAtRaw(0)->point.GetFrmAt(0);
  // Only x and y of the first corner count. A corner at x = 2, y = 4 gives 2 + 3.3463, about
  // 5.3463.
  return static_cast<float>(static_cast<double>(p.x) + kTriHashY * p.y);
}

int qel_CToolPrepRtTriKey::CompareTie(const qel_CToolPrepRtTriKey& a, const qel_CToolPrepRtTriKey& b) {
  // If one side is absent, it goes first.
  if (!a.tri || !b.tri) return a.tri ? 1 : -1;
  for (int k = 0; k < 3; ++k) {
    qel_CToolPrepVertex* va = a.tri->vertex_array.FetchAtRaw(k);
    qel_CToolPrepVertex* vb = b.tri->vertex_array.FetchAtRaw(k);
    // A shared record is equal to itself, so its full comparison is skipped; triangles of one mesh
    // often share corners.
    if (va == vb) continue;
    if (int r = qel_CToolPrepRtVertexKey::Compare(qel_CToolPrepRtVertexKey::Of(va), qel_CToolPrepRtVertexKey::Of(vb)))
      return r;
  }
  for (int k = 0; k < 3; ++k) {
    qel_CToolPrepVertex* va = a.tri->opp_array.FetchAtRaw(k);
    qel_CToolPrepVertex* vb = b.tri->opp_array.FetchAtRaw(k);
    if (va == vb) continue;
    if (int r = qel_CToolPrepRtVertexKey::Compare(qel_CToolPrepRtVertexKey::Of(va), qel_CToolPrepRtVertexKey::Of(vb)))
      return r;
  }
  // The serial is the last resort, so triangles with the same corners and opposite vertices but
  // different serials remain separate keys.
  return a.tri->serial < b.tri->serial ? -1 : (b.tri->serial < a.tri->serial ? 1 : 0);
}

// An absent family goes first. Otherwise the layers decide before the material name, and the three
// numbers come last.
int qel_CToolPrepRtFamilyCompare::Compare(qel_CToolPrepFamily* const& a, qel_CToolPrepFamily* const& b) {
  if (a == b) return 0;
  if (!a || !b) return a ? 1 : -1;
  int na = qel_CntOf(a->layer_array);
  int nb = qel_CntOf(b->layer_array);
  // Differing counts end the comparison here, so the loop below can use one index limit for both
  // arrays.
  if (na != nb) return na < nb ? -1 : 1;
  for (int k = 0; k < na; ++k)
    if (int r = CompareLayer(a->layer_array->FetchAtRaw(k), b->layer_array->FetchAtRaw(k))) return r;
  if (int r = qel_CUtilCoStr::Compare(a->mtl, b->mtl)) return r;
  if (int r = CompareFloat(a->frict, b->frict)) return r;
  if (int r = CompareFloat(a->softness, b->softness)) return r;
  return CompareFloat(a->bounce, b->bounce);
}

// ---------------------------------------------------------------------------
// Ranks.

qel_CToolPrepRtRankTable* BuildRankTable(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant,
                                         std::vector<int>* face_rec) {
  // Works in three steps: gather the triangle records, rank their vertices, then sort the
  // triangles by those ranks. face_rec receives the sorted record index of each face entry, with
  // -1 for null entries.
  qel_CToolPrepRtRankTable* t = qel_CToolPrepRtRankTable::Create(pool);
  const int face_cnt = variant ? qel_CntOf(variant->face_array) : 0;
  face_rec->assign(static_cast<size_t>(face_cnt), -1);

  // records: the faces, then the neighbours they reach (a lookup by address only, never
  // iterated); without neighbours every face entry is its own record
  std::vector<qel_CToolPrepFace*> recs;
  recs.reserve(static_cast<size_t>(face_cnt));
  bool has_neigh = false;
  // One neighbour anywhere is enough to need the address table, so the scan ends at the first one
  // found.
  for (int f = 0; f < face_cnt && !has_neigh; ++f)
    if (const qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f))
      for (int k = 0; k < 3; ++k) has_neigh = has_neigh || face->neigh_array.FetchAtRaw(k);
  std::vector<int> neigh_old;
  // Here a face listed twice becomes two records, while the other branch merges it into one. The
  // two records have equal keys and so still share one rank.
  if (!has_neigh) {
    for (int f = 0; f < face_cnt; ++f)
      if (qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f)) {
        (*face_rec)[f] = static_cast<int>(recs.size());
        recs.push_back(face);
      }
    neigh_old.assign(3 * recs.size(), -1);
  } else {
    PtrIndex rec_of(2 * static_cast<size_t>(face_cnt));
    auto rec = [&](qel_CToolPrepFace* face) {
      // The reference is used up before the next lookup; pushing to recs does not touch the table.
      int& r = rec_of.Ref(face);
      if (r < 0) {
        r = static_cast<int>(recs.size());
        recs.push_back(face);
      }
      return r;
    };
    for (int f = 0; f < face_cnt; ++f)
      if (qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f)) (*face_rec)[f] = rec(face);
    // The list grows while it is walked, so neighbours of neighbours are taken in too until no new
    // record turns up. Indexing and a fresh size test are required, as push_back may move the
    // storage.
    for (size_t r = 0; r < recs.size(); ++r)
      for (int k = 0; k < 3; ++k) {
        qel_CToolPrepFace* n = recs[r]->neigh_array.FetchAtRaw(k);
        int nr = n ? rec(n) : -1;
        // Three entries are added per record in record order, so neighbour k of record r is
        // neigh_old[3 * r + k].
        neigh_old.push_back(nr);
      }
  }
  const int rec_cnt = static_cast<int>(recs.size());

  // vertex ranks: every corner and opposite vertex, and the absent vertex, in key order.
  // Each distinct record is sorted once, listed by its first slot (the absent vertex
  // before all), so the stable sort leaves the first slot's record first among equal keys.
  std::vector<VertexRef> vrefs;
  // For now each slot holds the number of its distinct record; after sorting, the same array is
  // turned into ranks.
  std::vector<int> slot_uid = NumberDistinctVertices(recs, vrefs);
  std::vector<char> vstarts = SortByHash(
      vrefs, [](const VertexRef& a, const VertexRef& b) { return CompareVertexRef(a, b) < 0; },
      [](const VertexRef& r) {
        const char* p = reinterpret_cast<const char*>(r.vertex);
        if (!p) return;
        // Requests each 64-byte step of the record. The separate request for its last byte covers
        // a record that does not start on a cache line and so reaches into one more.
        for (size_t at = 0; at < sizeof(qel_CToolPrepVertex); at += 64) __builtin_prefetch(p + at);
        __builtin_prefetch(p + sizeof(qel_CToolPrepVertex) - 1);
      });
  std::vector<int> uid_rank(vrefs.size(), -1);
  ReserveRanks(pool, t->rank_vertex, t->rank_vertex_hash, t->vertex_stamp, t->vertex_slot, vstarts);
  int vrank = -1;
  for (size_t i = 0; i < vrefs.size(); ++i) {
    // The first record of an equal run becomes the representative of the rank; the others only
    // take over its number. Sorted keys A, A, B give ranks 0, 0, 1.
    if (vstarts[i]) {
      ++vrank;
      AddVertexRank(pool, t, vrefs[i].vertex, vrefs[i].hash);
    }
    // The slot member is the number given before sorting, so this maps old number to rank.
    uid_rank[vrefs[i].slot] = vrank;
  }
  t->vertex_key_rank_cnt = vrank + 1;
  // Number 0 was reserved for the absent vertex, so its rank exists even if every slot is filled.
  const int absent_rank = uid_rank[0];
  // Swapping with an empty vector gives the memory back at once, which clear would not do.
  std::vector<VertexRef>().swap(vrefs);
  // A second name for the same array: the loop replaces each number by its rank in place, and
  // empty slots stay -1.
  std::vector<int>& slot_rank = slot_uid;
  for (int& r : slot_rank)
    if (r >= 0) r = uid_rank[r];
  std::vector<int>().swap(uid_rank);

  // triangle ranks; the stable sort keeps the faces' order among equal keys
  std::vector<TriRef> trefs(recs.size());
  for (int r = 0; r < rec_cnt; ++r) {
    TriRef& tr = trefs[r];
    tr.hash = qel_CToolPrepRtTriKey::HashOf(recs[r]);
    // For sorting, a missing vertex needs its true place in key order, which -1 would not give.
    // The stored tri_vert below keeps the -1, so that readers can recognise the gap.
    for (int k = 0; k < 6; ++k) tr.vert[k] = slot_rank[6 * r + k] < 0 ? absent_rank : slot_rank[6 * r + k];
    tr.serial = recs[r]->serial;
    tr.rec = r;
  }
  std::vector<char> tstarts = SortByHash(
      trefs, [](const TriRef& a, const TriRef& b) { return CompareTriRef(a, b) < 0; }, [](const TriRef&) {});
  std::vector<int> new_of(recs.size());
  // new_of turns an old record index into its sorted position. If the sorted order is records 2,
  // 0, 1, then new_of is 1, 2, 0.
  for (int i = 0; i < rec_cnt; ++i) new_of[trefs[i].rec] = i;

  t->tri_face.Reserve(pool, rec_cnt);
  t->tri_hash.Reserve(pool, rec_cnt);
  t->tri_rank.Reserve(pool, rec_cnt);
  t->tri_vert.Reserve(pool, 6 * rec_cnt);
  t->tri_neigh.Reserve(pool, 3 * rec_cnt);
  ReserveRanks(pool, t->rank_tri_rec, t->rank_tri_face, t->tri_stamp, t->tri_slot, tstarts);
  int trank = -1;
  for (int i = 0; i < rec_cnt; ++i) {
    const TriRef& tr = trefs[i];
    qel_CToolPrepFace* face = recs[tr.rec];
    if (tstarts[i]) {
      ++trank;
      // Stores i as the first record of the rank; the following records of equal key only repeat
      // the rank number.
      AddTriRank(pool, t, i, face);
    }
    t->tri_face.InsertBack(pool, face);
    t->tri_hash.InsertBack(pool, tr.hash);
    t->tri_rank.InsertBack(pool, trank);
    for (int k = 0; k < 6; ++k) t->tri_vert.InsertBack(pool, slot_rank[6 * tr.rec + k]);
    for (int k = 0; k < 3; ++k) {
      int n = neigh_old[3 * tr.rec + k];
      // neigh_old still holds unsorted record indices, so they are translated here, with -1 kept
      // for a missing neighbour.
      t->tri_neigh.InsertBack(pool, n < 0 ? -1 : new_of[n]);
    }
  }
  t->tri_key_rank_cnt = trank + 1;
  // Callers index the table's sorted arrays, so the face entries have to be translated too, and
  // only after new_of is complete.
  for (int& r : *face_rec)
    if (r >= 0) r = new_of[r];
  return t;
}

int FindVertexRank(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepVertex* vertex) {
  if (!table || !vertex) return -1;
  // The cast only serves the key type, which holds a pointer to non-const; the vertex is read and
  // not changed.
  qel_CToolPrepRtVertexKey key = qel_CToolPrepRtVertexKey::Of(const_cast<qel_CToolPrepVertex*>(vertex));
  int r = LowerVertexRank(table, key);
  if (r < table->vertex_key_rank_cnt &&
      qel_CToolPrepRtVertexKey::Compare({table->rank_vertex_hash.FetchAtRaw(r), table->rank_vertex.FetchAtRaw(r)},
                                        key) == 0)
    return r;
  // Not among the sorted ranks, so the vertex may still be one that RefVertexRank added; -1 means
  // it has no rank at all.
  return table->extra_vertex_rank.GetAtDefault(key, -1);
}

// Like FindVertexRank, but an unknown vertex gets the next free rank. In a table with 10 ranks it
// becomes rank 10, whatever its key, so appended ranks say nothing about order. An absent vertex
// gives -1 and adds nothing.
int RefVertexRank(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* table, qel_CToolPrepVertex* vertex) {
  if (!vertex) return -1;
  int r = FindVertexRank(table, vertex);
  if (r >= 0) return r;
  // Read before the insertion, since the old count is the index of the entry about to be added.
  r = table->rank_vertex.GetCnt();
  qel_CToolPrepRtVertexKey key = qel_CToolPrepRtVertexKey::Of(vertex);
  AddVertexRank(pool, table, vertex, key.hash);
  table->extra_vertex_rank.DefineAt(pool, key, r);
  return r;
}

// Looks for this very record, not just an equal key: the key leads to the run of equals and the
// address picks within it. Triangles added by RefTriRank have no record and give -1.
int FindTriRec(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepFace* tri) {
  if (!table || !tri) return -1;
  qel_CToolPrepRtTriKey key = qel_CToolPrepRtTriKey::Of(const_cast<qel_CToolPrepFace*>(tri));
  // records of equal key lie together
  for (int r = LowerTriRec(table, key); r < table->tri_face.GetCnt(); ++r) {
    if (table->tri_face.FetchAtRaw(r) == tri) return r;
    if (qel_CToolPrepRtTriKey::Compare({table->tri_hash.FetchAtRaw(r), table->tri_face.FetchAtRaw(r)}, key) != 0)
      break;
  }
  return -1;
}

// Unlike FindTriRec this goes by key, so another triangle with equal contents yields the same
// rank.
int FindTriRank(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepFace* tri) {
  if (!table || !tri) return -1;
  qel_CToolPrepRtTriKey key = qel_CToolPrepRtTriKey::Of(const_cast<qel_CToolPrepFace*>(tri));
  int r = LowerTriRec(table, key);
  if (r < table->tri_face.GetCnt() &&
      qel_CToolPrepRtTriKey::Compare({table->tri_hash.FetchAtRaw(r), table->tri_face.FetchAtRaw(r)}, key) == 0)
    return table->tri_rank.FetchAtRaw(r);
  return table->extra_tri_rank.GetAtDefault(key, -1);
}

int RefTriRank(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* table, qel_CToolPrepFace* tri) {
  if (!tri) return -1;
  int r = FindTriRank(table, tri);
  if (r >= 0) return r;
  r = table->rank_tri_face.GetCnt();
  // The -1 marks a rank with no entry in the sorted record arrays; code that goes from rank to
  // record has to check for it.
  AddTriRank(pool, table, -1, tri);
  table->extra_tri_rank.DefineAt(pool, qel_CToolPrepRtTriKey::Of(tri), r);
  return r;
}

// Ranks made by the sort compare as plain numbers. Once one of the two was appended later its
// number carries no order, so the keys themselves are compared.
bool IsTriRankLess(const qel_CToolPrepRtRankTable* table, int a, int b) {
  if (a < table->tri_key_rank_cnt && b < table->tri_key_rank_cnt) return a < b;
  return qel_CToolPrepRtTriKey::Compare(qel_CToolPrepRtTriKey::Of(table->rank_tri_face.FetchAtRaw(a)),
                                        qel_CToolPrepRtTriKey::Of(table->rank_tri_face.FetchAtRaw(b))) < 0;
}

// ---------------------------------------------------------------------------
// Pack selection.

const qel_CToolPrepCfgPack* SelectPack(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                       const qel_CToolPrepModel* model, const qel_CToolPrepVariant* variant,
                                       int variant_idx) {
  // The first matching pack wins, so the order of packs in the configuration matters. Without a
  // configuration, or with no match, the error is reported and null is returned, for which
  // BuildRtVariant makes no variant.
  if (cfg)
    for (int k = 0; k < cfg->pack_array.GetCnt(); ++k) {
      const qel_CToolPrepCfgPack* pack = cfg->pack_array.FetchAt(k);
      if (pack && IsKindMatching(handler, pack->kind_pat_info, pack->kind_pat, variant)) return pack;
    }
  // The empty first argument makes the placeholders count from one, and the variant number is
  // shown from one as well.
  qel_CUtilMsgHandler::ReportOf(
      handler, qel_MSG_ERROR,
      qel_CUtilMsg("tool/prep/tool_prep_store.kind_not_found",
                   "No matching kind found for variant [2] of model \"[1]\" having kinds [#3]. ",
                   {qel_CUtilStr(), ModelNameOf(model), StrOfInt(variant_idx + 1, 0, 0),
                    StrOfKindSet(variant ? variant->kind_set : nullptr)}));
  return nullptr;
}

void CollectUsage(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfgPack* pack,
                  const qel_CToolPrepVariant* variant, qel_CToolPrepRtVariant* rt_variant) {
  // Usage is the union of two sources: the variant's kinds that match the pack's pattern, and the
  // pack's fixed names. If it stays empty, BuildRtVariant drops the variant.
  if (!pack || !rt_variant) return;
  if (variant && variant->kind_set)
    for (auto* n = variant->kind_set->GetFirstNode(); n; n = n->GetNext())
      if (qel_CUtilWildcard::IsMatching(handler, pack->usage_pat_info.GetChars(), pack->usage_pat.GetChars(),
                                        n->GetKey().GetChars()))
        rt_variant->usage.DefineAt(pool, n->GetKey());
  for (int k = 0; k < pack->usage_set.GetCnt(); ++k) {
    const qel_CUtilStr& u = pack->usage_set[k];
    // The test comes before the allocation, so a name already found among the kinds takes no
    // further pool memory.
    if (!rt_variant->usage.IsDefined(u.GetCoStr()))
      rt_variant->usage.DefineAt(pool, qel_CUtilMemPoolStr::Alloc(pool, u.GetChars(), u.GetLen()));
  }
}

// ---------------------------------------------------------------------------
// Families and primitives.

int SamplerModeOf(const qel_CToolPrepLayer* layer) {
  // The bits are clamp 1, 2, 4 and mirror 8, 16, 32 for x, y, z, and 64 for the filter "std".
  // Clamp in x, mirror in y and the "std" filter give 1 + 16 + 64 = 81. Any other string sets no
  // bit, and a null layer gives 0.
  if (!layer) return 0;
  int mode = 0;
  if (layer->wrap_x == "clamp") mode |= 1;
  if (layer->wrap_x == "mirror") mode |= 8;
  if (layer->wrap_y == "clamp") mode |= 2;
  if (layer->wrap_y == "mirror") mode |= 16;
  if (layer->wrap_z == "clamp") mode |= 4;
  if (layer->wrap_z == "mirror") mode |= 32;
  if (layer->filter == "std") mode |= 64;
  return mode;
}

int GetRtFamilyIdx(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                   qel_CToolPrepRtVariant* rt_variant, qel_CToolPrepFamily* family) {
  if (!family || !rt_variant) return -1;
  // A known family keeps the index from its first use. Indices therefore follow the order of the
  // calls, which is why the build order of primitives and faces matters.
  if (auto* n = rt_variant->family_map.FindNode(family)) return n->GetValue();

  qel_CToolPrepRtFamily* rf = qel_CToolPrepRtFamily::Create(pool);
  rf->family = family;
  int layer_cnt = qel_CntOf(family->layer_array);
  if (layer_cnt > 0) {
    rf->tex_idx_array = qel_CUtilMemPoolArray<int>::Create(pool);
    rf->sampler_mode_array = qel_CUtilMemPoolArray<int>::Create(pool);
    rf->tex_idx_array->Reserve(pool, layer_cnt);
    rf->sampler_mode_array->Reserve(pool, layer_cnt);
    for (const qel_CToolPrepLayer* layer : *family->layer_array) {
      // A null layer or an unknown texture still gets an entry, with -1, so both arrays stay
      // aligned with the family's layers.
      int tex_idx = -1;
      if (layer && rt_model) tex_idx = rt_model->tex_name_map.GetAtDefault(layer->tex_name, -1);
      rf->tex_idx_array->InsertBack(pool, tex_idx);
      rf->sampler_mode_array->InsertBack(pool, SamplerModeOf(layer));
    }
  }
  // The index is the count before the insertion; the list and the map must be extended together,
  // or later lookups would point to the wrong family.
  int idx = rt_variant->family_rec_array.GetCnt();
  rt_variant->family_rec_array.InsertBack(pool, rf);
  rt_variant->family_map.DefineAt(pool, family, idx);
  return idx;
}

void BuildPrimitives(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, const qel_CToolPrepVariant* variant) {
  // Spheres, capsules and boxes are handled in this order, and each may register its family, so
  // the order also settles the family indices. Entries that are null or have no family are left
  // out.
  if (!variant || !rt_variant) return;
  if (variant->prim_sphere_array)
    for (const qel_CToolPrepPrimSphere* s : *variant->prim_sphere_array) {
      if (!s || !s->family) continue;
      qel_CToolPrepRtSphere r;
      r.family_idx = GetRtFamilyIdx(pool, rt_model, rt_variant, s->family);
      r.center = s->center;
      r.radius = s->radius;
      rt_variant->prim_sphere_array.InsertBack(pool, r);
    }
  if (variant->prim_capsule_array)
    for (const qel_CToolPrepPrimCapsule* c : *variant->prim_capsule_array) {
      if (!c || !c->family) continue;
      qel_CToolPrepRtCapsule r;
      r.family_idx = GetRtFamilyIdx(pool, rt_model, rt_variant, c->family);
      r.start = c->start;
      r.end = c->end;
      r.radius = c->radius;
      rt_variant->prim_capsule_array.InsertBack(pool, r);
    }
  if (variant->prim_box_array)
    for (const qel_CToolPrepPrimBox* b : *variant->prim_box_array) {
      if (!b || !b->family) continue;
      qel_CToolPrepRtBox r;
      r.family_idx = GetRtFamilyIdx(pool, rt_model, rt_variant, b->family);
      r.center = b->center;
      r.quat = b->quat;
      r.locextend = b->locextend;
      rt_variant->prim_box_array.InsertBack(pool, r);
    }
  rt_variant->could_more_prim = variant->could_more_prim;
}

void AssignTriangles(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, const qel_CToolPrepVariant* variant,
                     bool with_vertex_tri_map) {
  if (!variant || !rt_variant || !variant->face_array) return;
  std::vector<int> face_rec;
  qel_CToolPrepRtRankTable* t = BuildRankTable(pool, variant, &face_rec);
  // The table stays with the variant, because the record indices stored in the families refer to
  // it.
  rt_variant->rank_table = t;

  // families in the order the faces first name them
  const int face_cnt = variant->face_array->GetCnt();
  const int rec_cnt = t->tri_face.GetCnt();
  // Records reached only as neighbours keep -1 here, and so never enter a family's triangle list.
  std::vector<int> rec_family(static_cast<size_t>(rec_cnt), -1);
  std::vector<int> rec_face(static_cast<size_t>(rec_cnt), -1);  // the first face entry of the record
  for (int f = 0; f < face_cnt; ++f) {
    qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f);
    if (!face || !face->family) continue;
    int fam = GetRtFamilyIdx(pool, rt_model, rt_variant, face->family);
    int r = face_rec[f];
    rec_family[r] = fam;
    // Faces are walked in ascending order, so the first one seen is the lowest entry of the
    // record.
    if (rec_face[r] < 0) rec_face[r] = f;
  }

  // each family's triangles in key order; of equal keys the first face entry
  const int family_cnt = rt_variant->family_rec_array.GetCnt();
  // Counts records, not keys, so with duplicates it reserves somewhat more than is used.
  std::vector<int> fam_cnt(static_cast<size_t>(family_cnt), 0);
  for (int r = 0; r < rec_cnt; ++r)
    if (rec_family[r] >= 0) ++fam_cnt[rec_family[r]];
  for (int fam = 0; fam < family_cnt; ++fam)
    rt_variant->family_rec_array.FetchAtRaw(fam)->tri_rec_array.Reserve(pool, fam_cnt[fam]);
  // Remembers, per family, the rank and face entry of the triangle added last. As records come in
  // rank order, a duplicate key within a family can only match the last one added.
  std::vector<int> fam_last_rank(static_cast<size_t>(family_cnt), -1);
  std::vector<int> fam_last_pos(static_cast<size_t>(family_cnt), -1);
  for (int r = 0; r < rec_cnt; ++r) {
    int fam = rec_family[r];
    if (fam < 0) continue;
    qel_CUtilMemPoolArray<int>& list = rt_variant->family_rec_array.FetchAtRaw(fam)->tri_rec_array;
    int rank = t->tri_rank.FetchAtRaw(r);
    if (fam_last_rank[fam] == rank) {
      // Of equal keys the lowest face entry has to stay, so a record with an earlier one replaces
      // the list's last element rather than adding to it.
      if (rec_face[r] < fam_last_pos[fam]) {
        list.RefAtRaw(list.GetCnt() - 1) = r;
        fam_last_pos[fam] = rec_face[r];
      }
      continue;
    }
    list.InsertBack(pool, r);
    fam_last_rank[fam] = rank;
    fam_last_pos[fam] = rec_face[r];
  }
  // one record per key rank, in rank order: each key goes after the last
  for (qel_CToolPrepRtFamily* rf : rt_variant->family_rec_array)
    for (int r : rf->tri_rec_array) rf->tri_set.DefineLast(pool, qel_CToolPrepRtTriKey::Of(t->tri_face.FetchAtRaw(r)));
  // The rest is only needed when the caller asks for the map from vertices to triangles.
  if (!with_vertex_tri_map) return;

  // vertex_tri_map: per family and corner key, the triangles in key order; each entry keyed
  // by the first corner record met in face order
  struct Use {
    int fam, vrank, rec, pos;
    qel_CToolPrepVertex* vertex;
  };
  std::vector<Use> uses;
  uses.reserve(3 * static_cast<size_t>(face_cnt));
  for (int f = 0; f < face_cnt; ++f) {
    qel_CToolPrepFace* face = variant->face_array->FetchAtRaw(f);
    if (!face || !face->family) continue;
    int r = face_rec[f];
    for (int k = 0; k < 3; ++k)
      if (qel_CToolPrepVertex* v = face->vertex_array.FetchAtRaw(k))
        uses.push_back({rec_family[r], t->tri_vert.FetchAtRaw(6 * r + k), r, 3 * f + k, v});
  }
  // Sorting brings together the uses of one corner key in one family, with their triangles in key
  // order. pos is unique and ends every tie, so the result is fixed although std::sort is not
  // stable.
  std::sort(uses.begin(), uses.end(), [&](const Use& a, const Use& b) {
    if (a.fam != b.fam) return a.fam < b.fam;
    if (a.vrank != b.vrank) return a.vrank < b.vrank;
    int ra = t->tri_rank.FetchAtRaw(a.rec), rb = t->tri_rank.FetchAtRaw(b.rec);
    if (ra != rb) return ra < rb;
    return a.pos < b.pos;
  });
  for (size_t i = 0; i < uses.size();) {
    size_t end = i;
    size_t first = i;
    while (end < uses.size() && uses[end].fam == uses[i].fam && uses[end].vrank == uses[i].vrank) {
      // Within a group the uses are ordered by triangle and not by face, so the earliest corner
      // has to be searched for.
      if (uses[end].pos < uses[first].pos) first = end;
      ++end;
    }
    qel_CToolPrepRtFamily* rf = rt_variant->family_rec_array.FetchAtRaw(uses[i].fam);
    qel_CToolPrepRtTriSet* tris = qel_CToolPrepRtTriSet::Create(pool);
    rf->vertex_tri_map.DefineAt(pool, qel_CToolPrepRtVertexKey::Of(uses[first].vertex), tris);
    int last_rank = -1;
    for (size_t j = i; j < end; ++j) {
      int rank = t->tri_rank.FetchAtRaw(uses[j].rec);
      // A triangle shows up more than once if two of its corners share a key, or if duplicates of
      // it exist. Equal ranks are adjacent here, so comparing with the last one is enough.
      if (rank == last_rank) continue;
      last_rank = rank;
      // the set keeps the first face of the key, as the family's tri_set does
      tris->DefineLast(pool, qel_CToolPrepRtTriKey::Of(t->tri_face.FetchAtRaw(uses[j].rec)));
    }
    i = end;
  }
}

// ---------------------------------------------------------------------------
// Model and variant build.

qel_CToolPrepRtModel* BuildRtModel(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                                   qel_CToolPrepModel* model) {
  if (!model) return nullptr;
  qel_CToolPrepRtModel* rm = qel_CToolPrepRtModel::Create(pool);
  rm->name = model->name;
  rm->source = model->source;

  // bones; a later bone of the same name takes over the name
  if (model->bone_array)
    for (const qel_CToolPrepBone* bone : *model->bone_array) {
      if (!bone) continue;
      // Taken from the output count rather than from the loop, so null bones leave no gap in the
      // numbering.
      int idx = rm->bone_name_array.GetCnt();
      rm->bone_name_array.InsertBack(pool, bone->name);
      rm->bone_transf_array.InsertBack(pool, qel_CToolPrepRtBoneTransf{bone->transl, bone->quat});
      // Both bones of a repeated name stay in the arrays with their own index; only the lookup by
      // name leads to the later one.
      rm->bone_name_map.DefineAt(pool, bone->name, idx);
    }

  // texture names of the families that faces refer to, in every variant
  int variant_cnt = qel_CntOf(model->model_variant_array);
  // Collecting in a set first removes duplicates and lets the numbering follow the set's order
  // instead of the order of faces.
  qel_CUtilMemPoolSet<qel_CUtilCoStr> tex_names;
  for (int i = 0; i < variant_cnt; ++i) {
    const qel_CToolPrepVariant* variant = model->model_variant_array->FetchAtRaw(i);
    if (!variant || !variant->face_array) continue;
    const qel_CToolPrepFamily* last = nullptr;
    for (const qel_CToolPrepFace* face : *variant->face_array) {
      // Comparing with the last family is only a shortcut for runs of faces that share one;
      // meeting a family again later just defines the same names once more.
      if (!face || !face->family || face->family == last || !face->family->layer_array) continue;
      last = face->family;
      for (const qel_CToolPrepLayer* layer : *face->family->layer_array)
        if (layer) tex_names.DefineAt(pool, layer->tex_name);
    }
  }
  // This has to be finished before any variant is built, because GetRtFamilyIdx looks the texture
  // indices up in this map.
  for (auto* n = tex_names.GetFirstNode(); n; n = n->GetNext()) {
    rm->tex_name_map.DefineAt(pool, n->GetKey(), rm->tex_name_array.GetCnt());
    rm->tex_name_array.InsertBack(pool, n->GetKey());
  }

  bool animated = false;
  for (int i = 0; i < variant_cnt; ++i) {
    qel_CToolPrepVariant* variant = model->model_variant_array->FetchAtRaw(i);
    if (!variant) continue;
    // The bounds are widened before a pack is chosen, so a variant that is dropped afterwards
    // still counts in them.
    if (variant->face_array)
      for (const qel_CToolPrepFace* face : *variant->face_array)
        if (face)
          for (int k = 0; k < 3; ++k) WidenBound(rm, face->vertex_array.FetchAtRaw(k));

    const qel_CToolPrepCfgPack* pack = SelectPack(handler, cfg, model, variant, i);
    qel_CToolPrepRtVariant* rv = BuildRtVariant(handler, pool, cfg, pack, rm, model, variant, i, variant_cnt);
    if (!rv) continue;
    if (rv->key_array.GetFrmCnt() > 1) animated = true;

    // before the first variant of greater prec: equal precs keep build order
    int pos = rm->variant_array.GetCnt();
    while (pos > 0 && rm->variant_array.FetchAtRaw(pos - 1)->prec > rv->prec) --pos;
    // With precs 1, 3, 5 present, a new variant of prec 3 goes to position 2, behind the equal
    // one.
    rm->variant_array.InsertAt(pool, pos, rv);
  }
  // The range is taken over only if at least one variant that was built has more than one frame.
  if (animated) {
    rm->range[0] = model->range[0];
    rm->range[1] = model->range[1];
  }
  return rm;
}

qel_CToolPrepRtVariant* BuildRtVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                       const qel_CToolPrepCfg* cfg, const qel_CToolPrepCfgPack* pack,
                                       qel_CToolPrepRtModel* rt_model, const qel_CToolPrepModel* model,
                                       qel_CToolPrepVariant* variant, int variant_idx, int variant_cnt) {
  // Null is an ordinary result, and BuildRtModel skips it; it also covers the case where
  // SelectPack found nothing.
  if (!variant || !pack) return nullptr;
  qel_CToolPrepRtVariant* rv = qel_CToolPrepRtVariant::Create(pool);
  CollectUsage(handler, pool, pack, variant, rv);
  if (rv->usage.IsEmpty()) return nullptr;

  // The pattern is copied into the pool, as the pack keeps its own string.
  rv->kind_pat = qel_CUtilMemPoolStr::Alloc(pool, pack->kind_pat.GetChars(), pack->kind_pat.GetLen());
  rv->packet_max_vert_cnt = pack->packet_max_vert_cnt;
  rv->packet_max_tri_cnt = pack->packet_max_tri_cnt;
  rv->packet_max_bone_cnt = pack->packet_max_bone_cnt;
  rv->prec = variant->prec;
  rv->key_array = variant->key;

  rv->has_opp = variant->has_opp;
  rv->has_neigh = variant->has_neigh;
  rv->has_normal = variant->has_normal;
  rv->has_tangentu = variant->has_tangentu;
  rv->has_tangentv = variant->has_tangentv;
  rv->has_coloralpha = variant->has_coloralpha;
  rv->closed = variant->closed;
  rv->sealed = variant->sealed;
  rv->caulked = variant->caulked;
  DecideBones(model, variant, pack, rv);

  // primitives first: they fix the family indices of the families they refer to
  BuildPrimitives(pool, rt_model, rv, variant);
  // the vertex_tri_map serves only the optimised order
  AssignTriangles(pool, rt_model, rv, variant, cfg && cfg->optimize);

  // Read after primitives and faces have both registered their families. A family used only by
  // primitives is passed on too, with an empty triangle list.
  int family_cnt = rv->family_rec_array.GetCnt();
  for (int f = 0; f < family_cnt; ++f)
    PacketizeFamily(handler, pool, cfg, pack, rt_model, rv, variant_idx, variant_cnt, rv->family_rec_array[f], f,
                    family_cnt);

  RecordEssentialCnts(rv);
  if (rv->has_opp) BuildOppLists(pool, rv);
  if (rv->has_neigh) {
    qel_CToolPrepRtPacketEnv env(handler, pool, rt_model, rv);
    BuildNeighLists(env);
  }
  ReportPacketLimits(handler, rt_model, rv);
  // Comes after the steps that fill the packets, since it copies their lists and counts into the
  // flat arrays; changes made to a packet later would not reach the output.
  ConcatPackets(handler, pool, rt_model, rv);

  for (const qel_CToolPrepRtFamily* rf : rv->family_rec_array) {
    int n = qel_CntOf(rf->tex_idx_array);
    if (n > rv->tex_layer_cnt) rv->tex_layer_cnt = n;
  }
  // Walks the concatenated vertices, so it has to follow ConcatPackets; before that the array is
  // still empty and the maximum would stay unchanged.
  for (const qel_CToolPrepVertex* v : rv->packet_vertex_array) {
    int n = v->tex_coord_array.GetCnt();
    if (n > rv->tex_attr_cnt) rv->tex_attr_cnt = n;
  }
  return rv;
}

// An absent model counts as one without variants.
int GetRtVariantCnt(const qel_CToolPrepRtModel* rt_model) { return rt_model ? rt_model->variant_array.GetCnt() : 0; }
