// Corner groups of the generation stages: the vertex records of a variant's corners and their groups by key.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tool/prep/tool_prep_stage.h"

namespace {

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

// Exact numbers by record address: open addressing, kept at most half full, grown by
// doubling. Asked only where the cache misses, so mostly once per record.
class qel_CToolPrepVertexNumbers {
 public:
  qel_CToolPrepVertexNumbers() : m_SlotArray(kInitSlotCnt) {}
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

// A hash table finds the keys and is only looked up, so the numbers do not depend on it.
int NumberFlatKeys(const std::vector<float>& aComp, int comp_cnt, std::vector<int>& aKeyNum) {
  const size_t key_cnt = aComp.size() / size_t(comp_cnt);
  aKeyNum.assign(key_cnt, -1);
  size_t slot_cnt = 16;
  while (slot_cnt < 2 * key_cnt) slot_cnt *= 2;
  std::vector<int> aSlot(slot_cnt, -1);  // the first key of a number
  int num_cnt = 0;
  for (size_t i = 0; i < key_cnt; ++i) {
    const float* key = aComp.data() + i * size_t(comp_cnt);
    uint64_t h = 0;
    for (int k = 0; k < comp_cnt; ++k) {
      const uint32_t bits = key[k] == 0 ? 0u : std::bit_cast<uint32_t>(key[k]);
      h = (h ^ bits) * 0x9e3779b97f4a7c15ull;
    }
    for (size_t s = (h ^ (h >> 29)) & (slot_cnt - 1);; s = (s + 1) & (slot_cnt - 1)) {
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

void NumberCornerRecs(const qel_CToolPrepVariant* variant, qel_CToolPrepCornerRecs& recs, bool exact) {
  const int corner_cnt = 3 * qel_CntOf(variant->face_array);
  recs.aCornerRec.assign(static_cast<size_t>(corner_cnt), -1);
  recs.aRec.clear();
  recs.aRec.reserve(static_cast<size_t>(corner_cnt));
  qel_CToolPrepVertexCache cache;
  qel_CToolPrepVertexNumbers numbers;
  for (int c = 0; c < corner_cnt; ++c) {
    const qel_CToolPrepVertex* v = CornerOf(variant->face_array->FetchAtRaw(c / 3), c % 3);
    int rec = cache.Find(v);
    if (rec < 0) {
      rec = exact ? numbers.NumberOf(v, int(recs.aRec.size())) : int(recs.aRec.size());
      if (rec == int(recs.aRec.size())) recs.aRec.push_back(v);
      cache.Set(v, rec);
    }
    recs.aCornerRec[size_t(c)] = rec;
  }
}

bool GroupCornersByKey(const qel_CToolPrepCornerRecs& recs, qel_EToolPrepStageKey key,
                        qel_CToolPrepCornerGroups& groups) {
  const std::vector<const qel_CToolPrepVertex*>& aRec = recs.aRec;
  groups.group_cnt = 0;
  bool all_const = true;
  for (const qel_CToolPrepVertex* v : aRec) {
    if (qel_ToolPrepHasNan(v->point) || (key == qel_STAGE_KEY_POINT_NORMAL && qel_ToolPrepHasNan(v->normal))) return false;
    all_const = all_const && !v->point.HasFrmArray() && (key == qel_STAGE_KEY_POINT || !v->normal.HasFrmArray());
  }

  // records numbered by key as they first come; their first corners come in the same order
  const int rec_cnt = int(aRec.size());
  std::vector<int> aRecGroup;
  if (all_const) {
    const int comp_cnt = key == qel_STAGE_KEY_POINT ? 3 : 6;
    std::vector<float> aComp;
    aComp.reserve(size_t(rec_cnt) * size_t(comp_cnt));
    for (const qel_CToolPrepVertex* v : aRec) {
      const qel_CToolPrepVec3& p = v->point.GetConst();
      aComp.insert(aComp.end(), {p.x, p.y, p.z});
      if (key == qel_STAGE_KEY_POINT) continue;
      const qel_CToolPrepVec3& n = v->normal.GetConst();
      aComp.insert(aComp.end(), {n.x, n.y, n.z});
    }
    groups.group_cnt = NumberFlatKeys(aComp, comp_cnt, aRecGroup);
  } else {
    std::vector<int> aOrder(static_cast<size_t>(rec_cnt));
    for (int r = 0; r < rec_cnt; ++r) aOrder[size_t(r)] = r;
    std::sort(aOrder.begin(), aOrder.end(),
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
  for (size_t c = 0; c < recs.aCornerRec.size(); ++c) groups.aCornerGroup[c] = aRecGroup[size_t(recs.aCornerRec[c])];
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
