// Corner groups of the generation stages: the vertex records of a variant's corners and their groups by key.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include "tool/prep/tool_prep_par.h"
#include "tool/prep/tool_prep_rows.h"
#include "tool/prep/tool_prep_stage.h"

namespace {

// Corners per piece of the record numbering: the records of a piece fit a small table.
constexpr size_t kCornerPieceSize = size_t(1) << 15;

// Key buckets of NumberFlatKeys, by the high bits of the key hash: enough to keep every
// worker busy, few enough that a bucket's keys fill a table worth its set-up.
constexpr int kKeyBucketBits = 8;

// Record caches by vertex address hold this many slots: room for the vertices of a few rows
// of a large grid, so that a mesh with vertex locality sees most records once.
constexpr int kVertexCacheSlotCnt = 1 << 16;

// A direct-mapped cache from vertex record to a number. A slot only ever names the number of
// its own record, so the answers do not depend on where records lie; a record whose slot was
// taken over is seen as new again unless exact numbers are asked for.
class qel_CToolPrepVertexCache {
 public:
  qel_CToolPrepVertexCache() : m_SlotArray(kVertexCacheSlotCnt) {}
  // the number of the record, none = -1
  int Find(const qel_CToolPrepVertex* v) const {
    const Slot& slot = m_SlotArray[SlotIdxOf(v)];
    return slot.vertex == v ? slot.num : -1;
  }
  void Set(const qel_CToolPrepVertex* v, int num) { m_SlotArray[SlotIdxOf(v)] = {v, num}; }

 private:
  struct Slot {
    const qel_CToolPrepVertex* vertex = nullptr;
    int num = -1;
  };
  static size_t SlotIdxOf(const qel_CToolPrepVertex* v) {
    const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(v)) >> 4) * 0x9e3779b97f4a7c15ull;
    return size_t(h >> 48);
  }
  static_assert(kVertexCacheSlotCnt == 1 << 16);

  std::vector<Slot> m_SlotArray;
};

// Numbers by record address: open addressing, kept at most half full, grown by doubling.
class qel_CToolPrepVertexNumbers {
 public:
  // room for cnt records before the table grows
  explicit qel_CToolPrepVertexNumbers(size_t cnt = 0) {
    size_t slot_cnt = kInitSlotCnt;
    while (slot_cnt < 2 * cnt + 2) slot_cnt *= 2;
    m_SlotArray.resize(slot_cnt);
  }
  // the number of v; next when v is new
  int NumberOf(const qel_CToolPrepVertex* v, int next) {
    if (2 * (m_Cnt + 1) > m_SlotArray.size()) Grow();
    Slot& slot = SlotOf(v);
    if (!slot.vertex) {
      slot = {v, next};
      ++m_Cnt;
    }
    return slot.num;
  }

 private:
  struct Slot {
    const qel_CToolPrepVertex* vertex = nullptr;
    int num = -1;
  };
  static constexpr size_t kInitSlotCnt = 1024;

  Slot& SlotOf(const qel_CToolPrepVertex* v) {
    const size_t mask = m_SlotArray.size() - 1;
    const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(v)) >> 4) * 0x9e3779b97f4a7c15ull;
    size_t i = size_t(h ^ (h >> 32)) & mask;
    while (m_SlotArray[i].vertex && m_SlotArray[i].vertex != v) i = (i + 1) & mask;
    return m_SlotArray[i];
  }
  void Grow() {
    std::vector<Slot> old(2 * m_SlotArray.size());
    old.swap(m_SlotArray);
    for (const Slot& slot : old)
      if (slot.vertex) SlotOf(slot.vertex) = slot;
  }

  std::vector<Slot> m_SlotArray;
  size_t m_Cnt = 0;
};

// the keys of two records in key order
int CompareKey(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b, qel_EToolPrepStageKey key) {
  const int c = qel_ToolPrepCompareFrm(a->point, b->point);
  if (c || key == qel_STAGE_KEY_POINT) return c;
  return qel_ToolPrepCompareFrm(a->normal, b->normal);
}

// (point, normal) of a vertex as an ordered map keys it
struct qel_CToolPrepStageKey {
  qel_CToolPrepFrmVec3 point;
  qel_CToolPrepFrmVec3 normal;
};

struct qel_CToolPrepStageKeyCompare {
  static int Compare(const qel_CToolPrepStageKey& a, const qel_CToolPrepStageKey& b) {
    int c = qel_ToolPrepCompareFrm(a.point, b.point);
    return c ? c : qel_ToolPrepCompareFrm(a.normal, b.normal);
  }
};

}  // namespace

namespace {

// the hash of a key, equal for equal keys (-0 hashing as +0)
uint64_t HashFlatKey(const float* key, int comp_cnt) {
  uint64_t h = 0;
  for (int k = 0; k < comp_cnt; ++k) {
    const uint32_t bits = key[k] == 0 ? 0u : std::bit_cast<uint32_t>(key[k]);
    h = (h ^ bits) * 0x9e3779b97f4a7c15ull;
  }
  return h ^ (h >> 29);
}

// The first key equal to each key of the list (keys by index, in index order) into aFirst,
// through a hash table that is only looked up.
void FindFirstKeys(const float* aComp, int comp_cnt, const uint64_t* aHash, const int* aKey, size_t cnt,
                   int* aFirst) {
  size_t slot_cnt = 16;
  while (slot_cnt < 2 * cnt) slot_cnt *= 2;
  std::vector<int> aSlot(slot_cnt, -1);  // the first key of a class
  for (size_t j = 0; j < cnt; ++j) {
    const int i = aKey[j];
    const float* key = aComp + size_t(i) * size_t(comp_cnt);
    for (size_t s = aHash[i] & (slot_cnt - 1);; s = (s + 1) & (slot_cnt - 1)) {
      if (aSlot[s] < 0) {
        aSlot[s] = i;
        aFirst[i] = i;
        break;
      }
      const float* other = aComp + size_t(aSlot[s]) * size_t(comp_cnt);
      if (std::equal(key, key + comp_cnt, other)) {
        aFirst[i] = aSlot[s];
        break;
      }
    }
  }
}


// NumberFlatKeys on one thread: one table over all keys, numbers as the keys come.
int NumberFlatKeysSerial(const std::vector<float>& aComp, int comp_cnt, std::vector<int>& aKeyNum) {
  const size_t key_cnt = aComp.size() / size_t(comp_cnt);
  size_t slot_cnt = 16;
  while (slot_cnt < 2 * key_cnt) slot_cnt *= 2;
  std::vector<int> aSlot(slot_cnt, -1);  // the first key of a number
  int num_cnt = 0;
  for (size_t i = 0; i < key_cnt; ++i) {
    const float* key = aComp.data() + i * size_t(comp_cnt);
    for (size_t s = HashFlatKey(key, comp_cnt) & (slot_cnt - 1);; s = (s + 1) & (slot_cnt - 1)) {
      if (aSlot[s] < 0) {
        aSlot[s] = int(i);
        aKeyNum[i] = num_cnt++;
        break;
      }
      const float* other = aComp.data() + size_t(aSlot[s]) * size_t(comp_cnt);
      if (std::equal(key, key + comp_cnt, other)) {
        aKeyNum[i] = aKeyNum[size_t(aSlot[s])];
        break;
      }
    }
  }
  return num_cnt;
}

// NumberCornerRecs on one thread: a cache by address in front of one table of all records,
// asked only with exact.
void NumberCornerRecsSerial(const qel_CToolPrepVariant* variant, qel_CToolPrepCornerRecs& recs, bool exact) {
  const size_t corner_cnt = recs.aCornerRec.size();
  qel_CToolPrepVertexCache cache;
  qel_CToolPrepVertexNumbers numbers;
  for (size_t c = 0; c < corner_cnt; ++c) {
    const qel_CToolPrepVertex* v = CornerOf(variant->face_array->FetchAtRaw(int(c / 3)), int(c % 3));
    int rec = cache.Find(v);
    if (rec < 0) {
      rec = exact ? numbers.NumberOf(v, int(recs.aRec.size())) : int(recs.aRec.size());
      if (rec == int(recs.aRec.size())) recs.aRec.push_back(v);
      cache.Set(v, rec);
    }
    recs.aCornerRec[c] = rec;
  }
}

// true when a loop of cnt items runs on this thread alone: one piece, or one worker
bool IsSerial(size_t cnt, size_t piece) { return cnt <= piece || IsOneWorker(); }
}  // namespace

// Equal keys hash alike, so each bucket of hashes finds the first key of each of its classes
// on its own; a scan over the first keys in key order then gives the numbers.
int NumberFlatKeys(const std::vector<float>& aComp, int comp_cnt, std::vector<int>& aKeyNum) {
  const size_t key_cnt = aComp.size() / size_t(comp_cnt);
  aKeyNum.assign(key_cnt, -1);
  if (IsSerial(key_cnt, 4 * kParGrain)) return NumberFlatKeysSerial(aComp, comp_cnt, aKeyNum);
  std::vector<uint64_t> aHash(key_cnt);
  ParFor(key_cnt, [&](size_t i) { aHash[i] = HashFlatKey(aComp.data() + i * size_t(comp_cnt), comp_cnt); });

  // the keys by bucket, in key order
  const int bucket_cnt = 1 << kKeyBucketBits;
  auto bucket_of = [&](int i) { return int(aHash[size_t(i)] >> (64 - kKeyBucketBits)); };
  std::vector<int> aStart(size_t(bucket_cnt) + 1);
  std::vector<int> aKey(key_cnt);
  BuildRows(int(key_cnt), bucket_cnt, aStart.data(), bucket_of, [&](int i, int place) { aKey[size_t(place)] = i; });

  // the first equal key of every key, bucket by bucket
  std::vector<int> aFirst(key_cnt);
  ParFor(
      size_t(bucket_cnt),
      [&](size_t b) {
        FindFirstKeys(aComp.data(), comp_cnt, aHash.data(), aKey.data() + aStart[b], size_t(aStart[b + 1] - aStart[b]),
                      aFirst.data());
      },
      1);

  // the first keys numbered in key order, the others after them
  std::vector<int> aNum(key_cnt);
  ParFor(key_cnt, [&](size_t i) { aNum[i] = aFirst[i] == int(i) ? 1 : 0; });
  const int num_cnt = ExclusiveScan(aNum);
  ParFor(key_cnt, [&](size_t i) { aKeyNum[i] = aNum[size_t(aFirst[i])]; });
  return num_cnt;
}

bool IsVertexSound(const qel_CToolPrepVertex* v) {
  if (!v->point.IsValid() || !v->normal.IsValid() || !v->tangentu.IsValid() || !v->tangentv.IsValid() ||
      !v->coloralpha.IsValid())
    return false;
  for (const qel_CToolPrepFrmVec2& tex_coord : v->tex_coord_array)
    if (!tex_coord.IsValid()) return false;
  if (const qel_CToolPrepBoneWghMap* map = v->bone_wgh_map)
    for (auto* n = map->GetFirstNode(); n; n = n->GetNext())
      if (!std::isfinite(n->GetValue())) return false;
  return true;
}

// Each piece of corners numbers its records as they first come in it. The pieces' records,
// in piece order, are then bucketed by address, each bucket finding the first entry of each
// of its records; a scan over the first entries in piece order gives the numbers, which are
// those of the records as they first come in the whole list.
void NumberCornerRecs(const qel_CToolPrepVariant* variant, qel_CToolPrepCornerRecs& recs, bool exact) {
  const size_t corner_cnt = 3 * size_t(qel_CntOf(variant->face_array));
  recs.aCornerRec.resize(corner_cnt);
  recs.aRec.clear();
  if (IsSerial(corner_cnt, kCornerPieceSize)) return NumberCornerRecsSerial(variant, recs, exact);
  const size_t piece_cnt = (corner_cnt + kCornerPieceSize - 1) / kCornerPieceSize;

  // numbers within each piece, the piece's records by them at the piece's start (room made
  // here, so that the workers take no memory of their own beyond their tables)
  std::vector<const qel_CToolPrepVertex*> aPieceRec(corner_cnt);
  std::vector<int> aPieceCnt(piece_cnt);
  ParFor(
      piece_cnt,
      [&](size_t p) {
        const size_t begin = p * kCornerPieceSize;
        const size_t end = std::min(corner_cnt, begin + kCornerPieceSize);
        qel_CToolPrepVertexNumbers numbers;
        int cnt = 0;
        for (size_t c = begin; c < end; ++c) {
          const qel_CToolPrepVertex* v = CornerOf(variant->face_array->FetchAtRaw(int(c / 3)), int(c % 3));
          const int local = numbers.NumberOf(v, cnt);
          if (local == cnt) aPieceRec[begin + size_t(cnt++)] = v;
          recs.aCornerRec[c] = local;
        }
        aPieceCnt[p] = cnt;
      },
      1);

  // the entries (a piece's record) in piece order, then by bucket, keeping that order
  std::vector<int> aPieceBase(piece_cnt + 1, 0);
  for (size_t p = 0; p < piece_cnt; ++p) aPieceBase[p + 1] = aPieceBase[p] + aPieceCnt[p];
  const int entry_cnt = aPieceBase[piece_cnt];
  std::vector<const qel_CToolPrepVertex*> aEntryRec(static_cast<size_t>(entry_cnt));
  ParFor(
      piece_cnt,
      [&](size_t p) {
        const auto first = aPieceRec.begin() + std::ptrdiff_t(p * kCornerPieceSize);
        std::copy(first, first + aPieceCnt[p], aEntryRec.begin() + aPieceBase[p]);
      },
      1);
  aPieceRec = {};
  auto bucket_of = [&](int e) {
    const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(aEntryRec[size_t(e)])) >> 4) * 0x9e3779b97f4a7c15ull;
    return int(h >> (64 - kKeyBucketBits));
  };
  std::vector<int> aStart((size_t(1) << kKeyBucketBits) + 1);
  std::vector<int> aBucketEntry(static_cast<size_t>(entry_cnt));
  BuildRows(entry_cnt, 1 << kKeyBucketBits, aStart.data(), bucket_of,
            [&](int e, int place) { aBucketEntry[size_t(place)] = e; });

  // the first entry of every entry's record, bucket by bucket
  std::vector<int> aFirst(static_cast<size_t>(entry_cnt));
  ParFor(
      size_t(1) << kKeyBucketBits,
      [&](size_t b) {
        qel_CToolPrepVertexNumbers numbers(size_t(aStart[b + 1] - aStart[b]));
        for (int i = aStart[b]; i < aStart[b + 1]; ++i) {
          const int e = aBucketEntry[size_t(i)];
          aFirst[size_t(e)] = numbers.NumberOf(aEntryRec[size_t(e)], e);
        }
      },
      1);

  // the first entries numbered in piece order; then every corner's number through its entry
  std::vector<int> aNum(static_cast<size_t>(entry_cnt));
  ParFor(size_t(entry_cnt), [&](size_t e) { aNum[e] = aFirst[e] == int(e) ? 1 : 0; });
  recs.aRec.resize(size_t(ExclusiveScan(aNum)));
  ParFor(size_t(entry_cnt), [&](size_t e) {
    if (aFirst[e] == int(e)) recs.aRec[size_t(aNum[e])] = aEntryRec[e];
  });
  ParFor(size_t(entry_cnt), [&](size_t e) { aFirst[e] = aNum[size_t(aFirst[e])]; });
  ParFor(
      piece_cnt,
      [&](size_t p) {
        const size_t end = std::min(corner_cnt, (p + 1) * kCornerPieceSize);
        const int* num = aFirst.data() + aPieceBase[p];
        for (size_t c = p * kCornerPieceSize; c < end; ++c) recs.aCornerRec[c] = num[recs.aCornerRec[c]];
      },
      1);
}

bool GroupCornersByKey(const qel_CToolPrepCornerRecs& recs, qel_EToolPrepStageKey key,
                        qel_CToolPrepCornerGroups& groups) {
  const std::vector<const qel_CToolPrepVertex*>& aRec = recs.aRec;
  const int rec_cnt = int(aRec.size());
  groups.group_cnt = 0;
  struct Scan {
    bool has_nan = false;
    bool all_const = true;
  };
  const Scan scan = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, aRec.size(), kParGrain), Scan{},
      [&](const tbb::blocked_range<size_t>& r, Scan s) {
        for (size_t i = r.begin(); i < r.end() && !s.has_nan; ++i) {
          const qel_CToolPrepVertex* v = aRec[i];
          s.has_nan = qel_ToolPrepHasNan(v->point) || (key == qel_STAGE_KEY_POINT_NORMAL && qel_ToolPrepHasNan(v->normal));
          s.all_const = s.all_const && !v->point.HasFrmArray() && (key == qel_STAGE_KEY_POINT || !v->normal.HasFrmArray());
        }
        return s;
      },
      [](Scan a, Scan b) { return Scan{a.has_nan || b.has_nan, a.all_const && b.all_const}; });
  if (scan.has_nan) return false;

  // records numbered by key as they first come; their first corners come in the same order
  std::vector<int> aRecGroup;
  if (scan.all_const) {
    const int comp_cnt = key == qel_STAGE_KEY_POINT ? 3 : 6;
    std::vector<float> aComp(size_t(rec_cnt) * size_t(comp_cnt));
    ParFor(size_t(rec_cnt), [&](size_t r) {
      float* comp = aComp.data() + r * size_t(comp_cnt);
      const qel_CToolPrepVec3& p = aRec[r]->point.GetConst();
      comp[0] = p.x;
      comp[1] = p.y;
      comp[2] = p.z;
      if (key == qel_STAGE_KEY_POINT) return;
      const qel_CToolPrepVec3& n = aRec[r]->normal.GetConst();
      comp[3] = n.x;
      comp[4] = n.y;
      comp[5] = n.z;
    });
    groups.group_cnt = NumberFlatKeys(aComp, comp_cnt, aRecGroup);
  } else {
    std::vector<int> aOrder(static_cast<size_t>(rec_cnt));
    for (int r = 0; r < rec_cnt; ++r) aOrder[size_t(r)] = r;
    // runs of equal keys come out the same whatever order a run's members take
    tbb::parallel_sort(aOrder.begin(), aOrder.end(),
                       [&](int a, int b) { return CompareKey(aRec[size_t(a)], aRec[size_t(b)], key) < 0; });
    std::vector<int> aRun(static_cast<size_t>(rec_cnt));
    int run = -1;
    for (int r = 0; r < rec_cnt; ++r) {
      if (r == 0 || CompareKey(aRec[size_t(aOrder[size_t(r) - 1])], aRec[size_t(aOrder[size_t(r)])], key) != 0) ++run;
      aRun[size_t(aOrder[size_t(r)])] = run;
    }
    std::vector<int> aRunGroup(static_cast<size_t>(run) + 1, -1);
    aRecGroup.resize(static_cast<size_t>(rec_cnt));
    for (int r = 0; r < rec_cnt; ++r) {
      int& g = aRunGroup[size_t(aRun[size_t(r)])];
      if (g < 0) g = groups.group_cnt++;
      aRecGroup[size_t(r)] = g;
    }
  }
  groups.aCornerGroup.resize(recs.aCornerRec.size());
  ParFor(recs.aCornerRec.size(), [&](size_t c) { groups.aCornerGroup[c] = aRecGroup[size_t(recs.aCornerRec[c])]; });
  return true;
}

void GroupCornersByMap(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant,
                       const std::vector<uint8_t>* aDefine, qel_CToolPrepCornerGroups& groups) {
  const int face_cnt = qel_CntOf(variant->face_array);
  const int corner_cnt = 3 * face_cnt;
  groups.aCornerGroup.assign(size_t(corner_cnt), -1);
  groups.group_cnt = 0;
  auto corner_of = [&](int c) { return CornerOf(variant->face_array->FetchAtRaw(c / 3), c % 3); };

  // nodes hold 1 + their group, numbered in the order of insertion; the map goes with the pool frame
  qel_CUtilMemPoolMap<qel_CToolPrepStageKey, int, qel_CToolPrepStageKeyCompare> map;
  std::unordered_map<const qel_CToolPrepVertex*, int> mRecNode;  // look-up only
  mRecNode.reserve(size_t(corner_cnt));
  int node_cnt = 0;
  for (int c = 0; c < corner_cnt; ++c) {
    if (aDefine && !(*aDefine)[size_t(c)]) continue;
    const qel_CToolPrepVertex* v = corner_of(c);
    auto [it, fresh] = mRecNode.try_emplace(v, 0);
    if (fresh) {
      int& node = map.RefAtDefine(pool, {v->point, v->normal});
      if (node == 0) node = ++node_cnt;
      it->second = node;
    }
    groups.aCornerGroup[size_t(c)] = it->second;
  }
  for (int c = 0; c < corner_cnt; ++c) {
    if (!aDefine || (*aDefine)[size_t(c)]) continue;
    const qel_CToolPrepVertex* v = corner_of(c);
    const auto it = mRecNode.find(v);
    const int* node = it != mRecNode.end() ? &it->second : map.RefAtOrNull({v->point, v->normal});
    if (node) groups.aCornerGroup[size_t(c)] = *node;
  }

  groups.group_cnt = node_cnt;
  for (int& g : groups.aCornerGroup)
    if (g > 0) --g;
}
