// Vertex order optimisation: the choice of the next triangle, without rescanning the family per step.
#include "tool/prep/tool_prep_optim.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tool/prep/tool_prep_bone.h"
#include "tool/prep/tool_prep_order.h"

namespace {

// bucket keys: kind, iw, ib and the group, then the class
constexpr uint64_t kBucketAll = 0;
constexpr uint64_t kBucketWgh = 1;
constexpr uint64_t kBucketName = 2;
// vertices that this many triangles reach are valued through signatures instead of touches
constexpr int kBigValence = 32;
// a signature with more plain buckets than this (many bone sets around one vertex) is
// not asked: the triangles of its big vertices are scored one by one instead
constexpr int kMaxSigBuckets = 64;

// Lists of ints, list i being item[start[i] .. start[i + 1]).
struct Csr {
  std::vector<int> start{0};
  std::vector<int> item;

  void Close() { start.push_back(static_cast<int>(item.size())); }
  int GetListCnt() const { return static_cast<int>(start.size()) - 1; }
};

// the transposed lists: list x holds every i whose list holds x, ascending
Csr Transpose(const Csr& fwd, int cnt) {
  Csr rev;
  rev.start.assign(static_cast<size_t>(cnt) + 1, 0);
  for (int x : fwd.item) ++rev.start[static_cast<size_t>(x) + 1];
  for (int i = 0; i < cnt; ++i) rev.start[i + 1] += rev.start[i];
  rev.item.resize(fwd.item.size());
  std::vector<int> fill(rev.start.begin(), rev.start.end() - 1);
  for (int i = 0; i < fwd.GetListCnt(); ++i)
    for (int p = fwd.start[i]; p < fwd.start[i + 1]; ++p) rev.item[fill[fwd.item[p]]++] = i;
  return rev;
}

// bone maps by names and weights, and by names only, as map orders
struct WghLess {
  bool operator()(const qel_CToolPrepBoneWghMap* a, const qel_CToolPrepBoneWghMap* b) const {
    return CompareBoneWeights(a, b) < 0;
  }
};
struct NameLess {
  bool operator()(const qel_CToolPrepBoneWghMap* a, const qel_CToolPrepBoneWghMap* b) const {
    return CompareBoneNames(a, b) < 0;
  }
};
struct NameListLess {
  bool operator()(const std::vector<qel_CUtilCoStr>& a, const std::vector<qel_CUtilCoStr>& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

struct BucketKey {
  uint64_t hi = ~uint64_t{0};
  uint32_t cls = 0;
  bool operator==(const BucketKey& o) const { return hi == o.hi && cls == o.cls; }
  bool operator!=(const BucketKey& o) const { return !(*this == o); }
};
struct BucketKeyHash {
  size_t operator()(const BucketKey& k) const { return static_cast<size_t>(k.hi * 0x9e3779b97f4a7c15u ^ k.cls); }
};

// A score with the entry (3 * triangle id + rotation) that breaks ties: the later wins.
struct Ranked {
  qel_CToolPrepRtScore score;
  int entry = -1;

  bool IsBeatenBy(const qel_CToolPrepRtScore& s, int e) const {
    if (entry < 0) return true;
    int r = qel_CToolPrepRtScore::Compare(s, score);
    return r > 0 || (r == 0 && e > entry);
  }
  void Offer(const qel_CToolPrepRtScore& s, int e) {
    if (IsBeatenBy(s, e)) {
      score = s;
      entry = e;
    }
  }
};

}  // namespace

int qel_CToolPrepRtScore::Compare(const qel_CToolPrepRtScore& a, const qel_CToolPrepRtScore& b) {
  if (int r = qel_ToolPrepCompare(a.fits, b.fits)) return r;
  if (int r = qel_ToolPrepCompare(a.new_tris, b.new_tris)) return r;
  if (int r = qel_ToolPrepCompare(a.new_verts, b.new_verts)) return r;
  if (int r = qel_ToolPrepCompare(a.new_bones, b.new_bones)) return r;
  if (int r = qel_ToolPrepCompare(a.same_wghs, b.same_wghs)) return r;
  if (int r = qel_ToolPrepCompare(a.same_bones, b.same_bones)) return r;
  return qel_ToolPrepCompare(a.dist_score, b.dist_score);
}

float DistScoreOf(const qel_CToolPrepCfgPack* pack, int d) {
  int len = pack ? pack->vertex_dist_score_array.GetCnt() : 0;
  if (d >= 1 && d - 1 < len) return pack->vertex_dist_score_array.FetchAtRaw(d - 1);
  return 1.0f / static_cast<float>(d);
}

namespace {

// Per-family state of the optimised chooser. Triangle ids 0 .. tri_cnt - 1 follow the
// family's key order; higher ids name neighbours outside the family. Vertex ids name the
// distinct vertex ranks of the triangles' corners, opposite vertices and neighbour corners.
struct Ctx {
  struct Group {
    int x = 0;  // triangle and neighbours
    int v = 0;  // vertices
    int bone_class = 0;
    int bone_cnt = 0;
    int rem_cnt = 0;
  };

  const qel_CToolPrepRtRankTable* table = nullptr;
  const qel_CToolPrepCfgPack* pack = nullptr;
  int rem_cnt = 0;

  // triangles
  int tri_cnt = 0;
  std::vector<int> tri_rec;   // per triangle id: its record in the rank table
  std::vector<int> tri_rank;  // per triangle id: its rank, ascending
  std::vector<const qel_CToolPrepFace*> tri_face;
  std::vector<char> rem;
  std::vector<int> corner_vert;   // 3 per triangle, -1 for an absent corner
  std::vector<uint8_t> corner_match;  // 3 per triangle: corner k against corner k - 1
  std::vector<int> corner_wgh_class;  // 3 per triangle, -1 never matches
  std::vector<int> corner_name_class;
  Csr tri_verts;  // distinct vertices
  Csr tri_tris;   // the triangle and its distinct neighbours
  Csr tri_pend;   // vertices placing it makes pending
  std::vector<int> tri_group;
  int vert_cnt = 0;
  Csr entry_tris;  // per vertex id: the family triangles with a corner of it
  std::vector<int> entry_rem;
  Csr tri_entries;  // per triangle: the distinct vertex ids of its corners
  Csr vert_tris;   // triangles holding the vertex
  Csr touch_tris;  // triangles holding the triangle among themselves and their neighbours

  // bones
  std::vector<std::vector<qel_CUtilCoStr>> bone_class_names;
  std::vector<int> bone_class_new;
  std::vector<uint32_t> bone_class_stamp;
  std::vector<int> bone_class_at;  // bone_set size the cached count belongs to
  std::map<const qel_CToolPrepBoneWghMap*, int, WghLess> wgh_class;
  std::map<const qel_CToolPrepBoneWghMap*, int, NameLess> name_class;

  // groups and buckets of entries
  std::vector<Group> groups;
  std::unordered_map<BucketKey, int, BucketKeyHash> bucket_of;
  std::vector<int> bucket_start;
  std::vector<int> bucket_top;
  std::vector<int> bucket_entry;

  // High-valence vertices. Placing one touches none of its triangles: those a big vertex
  // reaches are valued through their signature (the big vertices among their vertices,
  // with the corners each one takes) in signature buckets.
  struct SigBucket {
    int group = 0;
    int pos[3] = {-1, -1, -1};  // per rotation position: the signature member at that corner, -1 for none
    int match[3] = {0, 0, 0};   // per position 1 and 2: the fixed bone match with the corner before
    int run = 0;                // its entries
  };
  std::vector<int> big_of_vert;  // per vertex: its index among the big ones, -1 for none
  std::vector<int> big_vert;     // per big vertex: its vertex id
  std::vector<uint32_t> big_stamp;            // per big vertex: the packet big_explicit belongs to
  std::vector<std::vector<int>> big_explicit;  // per big vertex: touched triangles it is a corner of
  std::vector<int> big_in_u;     // big vertices of vert_u, in the order they came
  std::vector<int> tri_sig;      // per triangle: its signature, -1 for none
  Csr sig_member;                // per signature: its vertex ids
  Csr big_sigs;                  // per big vertex: the signatures holding it
  Csr big_corner_sigs;           // per big vertex: the signatures holding it as a corner
  std::vector<SigBucket> sig_bucket;  // the plain buckets (corner 0 unmatched)
  Csr sig_buckets;                    // per signature: its plain buckets
  std::unordered_map<uint64_t, int> class_run_of;  // (plain bucket, kind, class) -> run of the class bucket
  std::vector<int> run_start;    // per run of sig_entry: its first entry; one more at the end
  std::vector<int> run_top;      // per run: the latest entry whose triangle may remain
  std::vector<int> sig_entry;    // entries (3 * triangle + rotation), ascending within each run
  std::vector<uint32_t> sig_stamp;  // per signature: the step that asked it last
  std::vector<char> sig_scanned;    // per signature: above kMaxSigBuckets
  std::vector<char> big_scan_local;   // per big vertex: a signature holding it as a corner is scanned
  std::vector<char> big_scan_global;  // per big vertex: a signature holding it is scanned
  uint32_t step = 0;

  // the packet
  uint32_t stamp = 1;  // marks of the open packet; the arrays start below it
  int absorbed = 0;
  int vert_u_cnt = 0;  // held and expected vertices
  int vert_s_cnt = 0;  // held vertices
  int tri_u_cnt = 0;   // held and expected triangles
  std::vector<uint32_t> vert_u, vert_s, tri_u, tri_touched;
  std::vector<int> vert_last;
  std::vector<int> stack;    // placed triangles whose candidates may remain
  std::vector<int> touched;  // remaining triangles the packet touches
  std::vector<int> scratch;
};

int ClassOf(std::map<const qel_CToolPrepBoneWghMap*, int, WghLess>& classes, const qel_CToolPrepBoneWghMap* map) {
  auto it = classes.emplace(map, static_cast<int>(classes.size())).first;
  return it->second;
}
int ClassOf(std::map<const qel_CToolPrepBoneWghMap*, int, NameLess>& classes, const qel_CToolPrepBoneWghMap* map) {
  auto it = classes.emplace(map, static_cast<int>(classes.size())).first;
  return it->second;
}

// the family id of the triangle rank, -1 for one outside the family
int FamilyIdOfRank(const Ctx& ctx, int rank) {
  auto it = std::lower_bound(ctx.tri_rank.begin(), ctx.tri_rank.end(), rank);
  return it != ctx.tri_rank.end() && *it == rank ? static_cast<int>(it - ctx.tri_rank.begin()) : -1;
}
int FamilyIdOf(const Ctx& ctx, int rec) { return FamilyIdOfRank(ctx, ctx.table->tri_rank.FetchAtRaw(rec)); }

// Per family triangle, in ranks: its vertices (corners first), pending vertices and
// neighbours (family ids, outside ones as -1 - rank), its corners, and the outside ranks.
struct RankLists {
  Csr verts, pend, tris;
  std::vector<int> corner;
  std::vector<int> others;
};

// The lists of every family triangle, read from the rank table's records.
void ReadRankLists(const Ctx& ctx, const qel_CToolPrepRtRankTable* t, RankLists& raw) {
  const int n = ctx.tri_cnt;

  raw.corner.assign(3 * static_cast<size_t>(n), -1);
  for (int i = 0; i < n; ++i) {
    const int* vert = t->VertsOf(ctx.tri_rec[i]);
    const int* neigh = t->NeighsOf(ctx.tri_rec[i]);
    const qel_CToolPrepFace* tri = ctx.tri_face[i];
    for (int k = 0; k < 3; ++k)
      if (vert[k] >= 0) raw.verts.item.push_back(raw.corner[3 * i + k] = vert[k]);
    for (int k = 3; k < 6; ++k)
      if (vert[k] >= 0) {
        raw.verts.item.push_back(vert[k]);
        raw.pend.item.push_back(vert[k]);
      }
    raw.tris.item.push_back(i);
    for (int k = 0; k < 3; ++k) {
      const int nr = neigh[k];
      if (nr < 0) continue;
      const qel_CToolPrepFace* nb = t->tri_face.FetchAtRaw(nr);
      const int* nvert = t->VertsOf(nr);
      for (int j = 0; j < 3; ++j) {
        if (nvert[j] < 0) continue;
        raw.verts.item.push_back(nvert[j]);
        if (nb->neigh_array.FetchAtRaw(j) == tri) raw.pend.item.push_back(nvert[j]);
      }
      const int rank = t->tri_rank.FetchAtRaw(nr);
      int id = FamilyIdOfRank(ctx, rank);
      if (id < 0) {
        raw.others.push_back(rank);
        id = -1 - rank;
      }
      raw.tris.item.push_back(id);
    }
    raw.verts.Close();
    raw.pend.Close();
    raw.tris.Close();
  }
}

// Vertex ids for the ranks the lists use (ascending with the ranks), then the context's
// lists in ids; neighbours outside the family get ids after the family's in rank order.
void StoreRankLists(Ctx& ctx, const qel_CToolPrepRtRankTable* t, RankLists& raw) {
  const int n = ctx.tri_cnt;
  const int vrank_cnt = t->GetVertexRankCnt();
  // vertex ids: a table over all ranks when the family uses a fair share of them
  std::vector<int> id_of_rank, used;
  int nv = 0;
  const bool dense = static_cast<size_t>(vrank_cnt) <= 4 * raw.verts.item.size() + 64;
  if (dense) {
    id_of_rank.assign(static_cast<size_t>(vrank_cnt), -1);
    for (int r : raw.verts.item) id_of_rank[r] = 0;
    for (int r = 0; r < vrank_cnt; ++r)
      if (id_of_rank[r] == 0) id_of_rank[r] = nv++;
  } else {
    used = raw.verts.item;
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    nv = static_cast<int>(used.size());
  }
  auto vid = [&](int r) {
    return dense ? id_of_rank[r] : static_cast<int>(std::lower_bound(used.begin(), used.end(), r) - used.begin());
  };
  std::vector<int>& others = raw.others;
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());

  ctx.vert_cnt = nv;
  ctx.corner_vert.resize(raw.corner.size());
  for (size_t i = 0; i < raw.corner.size(); ++i) ctx.corner_vert[i] = raw.corner[i] < 0 ? -1 : vid(raw.corner[i]);
  for (int i = 0; i < n; ++i) {
    int first = static_cast<int>(ctx.tri_verts.item.size());
    for (int p = raw.verts.start[i]; p < raw.verts.start[i + 1]; ++p) {
      int v = vid(raw.verts.item[p]);
      if (std::find(ctx.tri_verts.item.begin() + first, ctx.tri_verts.item.end(), v) == ctx.tri_verts.item.end())
        ctx.tri_verts.item.push_back(v);
    }
    ctx.tri_verts.Close();
    for (int p = raw.pend.start[i]; p < raw.pend.start[i + 1]; ++p) ctx.tri_pend.item.push_back(vid(raw.pend.item[p]));
    ctx.tri_pend.Close();
    first = static_cast<int>(ctx.tri_tris.item.size());
    for (int p = raw.tris.start[i]; p < raw.tris.start[i + 1]; ++p) {
      int id = raw.tris.item[p];
      if (id < 0)
        id = n + static_cast<int>(std::lower_bound(others.begin(), others.end(), -1 - id) - others.begin());
      if (std::find(ctx.tri_tris.item.begin() + first, ctx.tri_tris.item.end(), id) == ctx.tri_tris.item.end())
        ctx.tri_tris.item.push_back(id);
    }
    ctx.tri_tris.Close();
  }
  ctx.vert_tris = Transpose(ctx.tri_verts, nv);
  ctx.vert_u.assign(nv, 0);
  ctx.vert_s.assign(nv, 0);
  ctx.vert_last.assign(nv, 0);
  int all = n + static_cast<int>(others.size());
  ctx.touch_tris = Transpose(ctx.tri_tris, all);
  ctx.tri_u.assign(all, 0);
  ctx.tri_touched.assign(n, 0);
}

// Per vertex id the family triangles with a corner of it, ascending, and their remaining
// count; per triangle the distinct vertex ids of its corners.
void BuildEntries(Ctx& ctx) {
  for (int t = 0; t < ctx.tri_cnt; ++t) {
    for (int k = 0; k < 3; ++k) {
      int v = ctx.corner_vert[3 * t + k];
      bool seen = false;
      for (int j = 0; j < k; ++j) seen = seen || ctx.corner_vert[3 * t + j] == v;
      if (v >= 0 && !seen) ctx.tri_entries.item.push_back(v);
    }
    ctx.tri_entries.Close();
  }
  ctx.entry_tris = Transpose(ctx.tri_entries, ctx.vert_cnt);
  ctx.entry_rem.resize(static_cast<size_t>(ctx.vert_cnt));
  for (int v = 0; v < ctx.vert_cnt; ++v) ctx.entry_rem[v] = ctx.entry_tris.start[v + 1] - ctx.entry_tris.start[v];
}

// Bone sets of the triangles, bone-map classes of their corners, corner matches.
void BuildBones(Ctx& ctx, std::vector<int>& tri_bone_class) {
  std::map<std::vector<qel_CUtilCoStr>, int, NameListLess> bone_classes;
  std::vector<qel_CUtilCoStr> names;
  bone_classes.emplace(names, 0);
  ctx.bone_class_names.push_back(names);
  tri_bone_class.assign(ctx.tri_cnt, 0);
  std::unordered_map<const qel_CToolPrepBoneWghMap*, std::pair<int, int>> map_class;
  ctx.corner_wgh_class.assign(3 * static_cast<size_t>(ctx.tri_cnt), -1);
  ctx.corner_name_class.assign(3 * static_cast<size_t>(ctx.tri_cnt), -1);
  ctx.corner_match.assign(3 * static_cast<size_t>(ctx.tri_cnt), qel_BONE_MATCH_NONE);
  for (int t = 0; t < ctx.tri_cnt; ++t) {
    const qel_CToolPrepFace* tri = ctx.tri_face[t];
    // a triangle without weights keeps the empty class
    CollectBoneNames(tri, true, names);
    if (!names.empty()) {
      auto it = bone_classes.emplace(names, static_cast<int>(ctx.bone_class_names.size()));
      if (it.second) ctx.bone_class_names.push_back(names);
      tri_bone_class[t] = it.first->second;
    }
    for (int k = 0; k < 3; ++k) {
      const qel_CToolPrepVertex* v = tri->vertex_array.FetchAtRaw(k);
      const qel_CToolPrepBoneWghMap* map = v ? v->bone_wgh_map : nullptr;
      auto it = map_class.find(map);
      if (it == map_class.end()) {
        int wc = HasNanWeight(map) ? -1 : ClassOf(ctx.wgh_class, map);
        it = map_class.emplace(map, std::make_pair(wc, ClassOf(ctx.name_class, map))).first;
      }
      ctx.corner_wgh_class[3 * t + k] = it->second.first;
      ctx.corner_name_class[3 * t + k] = it->second.second;
      const qel_CToolPrepVertex* prev = tri->vertex_array.FetchAtRaw((k + 2) % 3);
      if (prev) ctx.corner_match[3 * t + k] = static_cast<uint8_t>(BoneMatchOf(prev, v));
    }
  }
  size_t cnt = ctx.bone_class_names.size();
  ctx.bone_class_new.assign(cnt, 0);
  ctx.bone_class_stamp.assign(cnt, 0);
  ctx.bone_class_at.assign(cnt, 0);
}

// the fixed bone matches (corners 1 and 2 against their predecessors) of an entry
void FixedMatches(const Ctx& ctx, int t, int rot, int& iw, int& ib) {
  iw = ib = 0;
  for (int c = 1; c < 3; ++c) {
    int m = ctx.corner_match[3 * t + (rot + c) % 3];
    if (m == qel_BONE_MATCH_WEIGHTS) ++iw;
    if (m == qel_BONE_MATCH_NAMES) ++ib;
  }
}

uint64_t ClassRunKey(int plain, int kind, int cls) {
  return static_cast<uint64_t>(plain) << 34 | static_cast<uint64_t>(kind) << 32 | static_cast<uint32_t>(cls);
}

BucketKey BucketKeyOf(uint64_t kind, int iw, int ib, int group, int cls) {
  return {kind << 40 | static_cast<uint64_t>(iw) << 36 | static_cast<uint64_t>(ib) << 32 | static_cast<uint32_t>(group),
          static_cast<uint32_t>(cls)};
}

// Groups of the triangles and the buckets of the remaining ones' entries.
void BuildGroups(Ctx& ctx, const std::vector<int>& tri_bone_class) {
  std::map<std::tuple<int, int, int>, int> group_of;
  ctx.tri_group.assign(ctx.tri_cnt, 0);
  for (int t = 0; t < ctx.tri_cnt; ++t) {
    int x = ctx.tri_tris.start[t + 1] - ctx.tri_tris.start[t];
    int v = ctx.tri_verts.start[t + 1] - ctx.tri_verts.start[t];
    auto it = group_of.emplace(std::make_tuple(x, v, tri_bone_class[t]), static_cast<int>(ctx.groups.size()));
    if (it.second) {
      Ctx::Group g;
      g.x = x;
      g.v = v;
      g.bone_class = tri_bone_class[t];
      g.bone_cnt = static_cast<int>(ctx.bone_class_names[g.bone_class].size());
      ctx.groups.push_back(g);
    }
    ctx.tri_group[t] = it.first->second;
    if (ctx.rem[t]) ++ctx.groups[it.first->second].rem_cnt;
  }

  // bucket of every entry of every remaining triangle: all, weight class, name class
  std::vector<int> slot_bucket;
  std::vector<int> bucket_cnt;
  BucketKey last_key[3];
  int last_bucket[3] = {-1, -1, -1};
  auto bucket = [&](int kind, const BucketKey& key) {
    if (key != last_key[kind]) {
      auto it = ctx.bucket_of.emplace(key, static_cast<int>(bucket_cnt.size()));
      if (it.second) bucket_cnt.push_back(0);
      last_key[kind] = key;
      last_bucket[kind] = it.first->second;
    }
    ++bucket_cnt[last_bucket[kind]];
    slot_bucket.push_back(last_bucket[kind]);
  };
  for (int t = 0; t < ctx.tri_cnt; ++t) {
    if (!ctx.rem[t]) continue;
    int g = ctx.tri_group[t];
    for (int rot = 0; rot < 3; ++rot) {
      int iw, ib;
      FixedMatches(ctx, t, rot, iw, ib);
      bucket(0, BucketKeyOf(kBucketAll, iw, ib, g, 0));
      int wc = ctx.corner_wgh_class[3 * t + rot];
      if (wc >= 0)
        bucket(1, BucketKeyOf(kBucketWgh, iw, ib, g, wc));
      else
        slot_bucket.push_back(-1);
      bucket(2, BucketKeyOf(kBucketName, iw, ib, g, ctx.corner_name_class[3 * t + rot]));
    }
  }
  // counting sort keeps the entries of each bucket ascending
  size_t nb = bucket_cnt.size();
  ctx.bucket_start.assign(nb + 1, 0);
  for (size_t b = 0; b < nb; ++b) ctx.bucket_start[b + 1] = ctx.bucket_start[b] + bucket_cnt[b];
  ctx.bucket_entry.resize(static_cast<size_t>(ctx.bucket_start[nb]));
  std::vector<int> fill(ctx.bucket_start.begin(), ctx.bucket_start.end() - 1);
  size_t s = 0;
  for (int t = 0; t < ctx.tri_cnt; ++t) {
    if (!ctx.rem[t]) continue;
    for (int rot = 0; rot < 3; ++rot)
      for (int k = 0; k < 3; ++k, ++s)
        if (slot_bucket[s] >= 0) ctx.bucket_entry[fill[slot_bucket[s]]++] = 3 * t + rot;
  }
  ctx.bucket_top.resize(nb);
  for (size_t b = 0; b < nb; ++b) ctx.bucket_top[b] = ctx.bucket_start[b + 1] - 1;
}

// Vertices that at least kBigValence triangles reach.
void FindBigVertices(Ctx& ctx) {
  const int nv = ctx.vert_cnt;
  ctx.big_of_vert.assign(nv, -1);
  for (int v = 0; v < nv; ++v)
    if (ctx.vert_tris.start[v + 1] - ctx.vert_tris.start[v] >= kBigValence) {
      ctx.big_of_vert[v] = static_cast<int>(ctx.big_vert.size());
      ctx.big_vert.push_back(v);
    }
  ctx.tri_sig.assign(ctx.tri_cnt, -1);
  const int nbig = static_cast<int>(ctx.big_vert.size());
  ctx.big_stamp.assign(nbig, 0);
  ctx.big_explicit.resize(nbig);
}

// The signatures, and the triangles that have one (sig_tris, ascending).
void BuildSignatureLists(Ctx& ctx, std::vector<int>& sig_tris) {
  // per triangle its (vertex, corner mask) pairs ascending by vertex; equal lists share a signature
  Csr tri_pairs;
  for (int t = 0; t < ctx.tri_cnt; ++t) {
    const int first = static_cast<int>(tri_pairs.item.size());
    for (int p = ctx.tri_verts.start[t]; p < ctx.tri_verts.start[t + 1]; ++p) {
      int v = ctx.tri_verts.item[p];
      if (ctx.big_of_vert[v] < 0) continue;
      int mask = 0;
      for (int k = 0; k < 3; ++k)
        if (ctx.corner_vert[3 * t + k] == v) mask |= 1 << k;
      // insertion keeps the few pairs ascending by vertex
      tri_pairs.item.insert(tri_pairs.item.end(), {v, mask});
      for (size_t i = tri_pairs.item.size() - 2; i > static_cast<size_t>(first) && tri_pairs.item[i - 2] > v; i -= 2) {
        std::swap(tri_pairs.item[i - 2], tri_pairs.item[i]);
        std::swap(tri_pairs.item[i - 1], tri_pairs.item[i + 1]);
      }
    }
    tri_pairs.Close();
    if (tri_pairs.start[t + 1] > first) sig_tris.push_back(t);
  }
  auto pairs_less = [&](int a, int b) {
    return std::lexicographical_compare(tri_pairs.item.begin() + tri_pairs.start[a],
                                        tri_pairs.item.begin() + tri_pairs.start[a + 1],
                                        tri_pairs.item.begin() + tri_pairs.start[b],
                                        tri_pairs.item.begin() + tri_pairs.start[b + 1]);
  };
  std::vector<int> by_pairs = sig_tris;
  std::stable_sort(by_pairs.begin(), by_pairs.end(), pairs_less);
  Csr sig_big, sig_corner_big;
  for (size_t i = 0; i < by_pairs.size(); ++i) {
    const int t = by_pairs[i];
    if (i == 0 || pairs_less(by_pairs[i - 1], t)) {
      for (int p = tri_pairs.start[t]; p < tri_pairs.start[t + 1]; p += 2) {
        const int v = tri_pairs.item[p];
        ctx.sig_member.item.push_back(v);
        sig_big.item.push_back(ctx.big_of_vert[v]);
        if (tri_pairs.item[p + 1]) sig_corner_big.item.push_back(ctx.big_of_vert[v]);
      }
      ctx.sig_member.Close();
      sig_big.Close();
      sig_corner_big.Close();
    }
    ctx.tri_sig[t] = ctx.sig_member.GetListCnt() - 1;
  }
  ctx.big_sigs = Transpose(sig_big, static_cast<int>(ctx.big_vert.size()));
  ctx.big_corner_sigs = Transpose(sig_corner_big, static_cast<int>(ctx.big_vert.size()));
  ctx.sig_stamp.assign(ctx.sig_member.GetListCnt(), 0);
}

// The class runs beside the plain ones, then every run's entries in the order visited
// and the plain buckets by signature.
void FillSignatureRuns(Ctx& ctx, const std::vector<int>& entries, std::vector<int>& entry_run,
                       std::vector<int>& run_cnt, const std::vector<int>& sig_of_bucket) {
  // plain runs keep the ids of their buckets; class runs follow
  const size_t visited = entries.size();
  for (size_t i = 0; i < visited; ++i) {
    const int e = entries[i];
    const int plain = entry_run[i];
    const int classes[2] = {ctx.corner_wgh_class[e], ctx.corner_name_class[e]};
    for (int kind = 1; kind <= 2; ++kind) {
      int run = -1;
      if (classes[kind - 1] >= 0) {
        auto it = ctx.class_run_of.emplace(ClassRunKey(plain, kind, classes[kind - 1]), static_cast<int>(run_cnt.size()));
        if (it.second) run_cnt.push_back(0);
        run = it.first->second;
        ++run_cnt[run];
      }
      entry_run.push_back(run);
    }
  }
  const size_t run_total = run_cnt.size();
  ctx.run_start.assign(run_total + 1, 0);
  for (size_t r = 0; r < run_total; ++r) ctx.run_start[r + 1] = ctx.run_start[r] + run_cnt[r];
  ctx.sig_entry.resize(static_cast<size_t>(ctx.run_start[run_total]));
  std::vector<int> fill(ctx.run_start.begin(), ctx.run_start.end() - 1);
  for (size_t i = 0; i < visited; ++i) {
    ctx.sig_entry[static_cast<size_t>(fill[entry_run[i]]++)] = entries[i];
    for (int k = 0; k < 2; ++k)
      if (int run = entry_run[visited + 2 * i + k]; run >= 0) ctx.sig_entry[static_cast<size_t>(fill[run]++)] = entries[i];
  }
  ctx.run_top.resize(run_total);
  for (size_t r = 0; r < run_total; ++r) ctx.run_top[r] = ctx.run_start[r + 1] - 1;
  // the plain buckets by signature
  Csr bucket_sig;
  for (int sig : sig_of_bucket) {
    bucket_sig.item.push_back(sig);
    bucket_sig.Close();
  }
  ctx.sig_buckets = Transpose(bucket_sig, ctx.sig_member.GetListCnt());
}

// The buckets of the remaining triangles' entries, by signature.
void BuildSignatureRuns(Ctx& ctx, const std::vector<int>& sig_tris) {
  // Runs of entries: one plain bucket per (signature, group, members at positions 0-2,
  // matches of positions 1 and 2); beside each, one per (kind, class) of corner 0. Entries
  // are visited ascending, so a counting sort keeps every run ascending.
  std::unordered_map<BucketKey, int, BucketKeyHash> plain_of;
  std::vector<int> run_cnt;
  std::vector<int> entry_run;  // per entry visited: its plain run, then its class runs (-1 for none)
  std::vector<int> entries;
  std::vector<int> sig_of_bucket;
  BucketKey last_key[3];
  int last_run[3] = {-1, -1, -1};
  for (int t : sig_tris) {
    if (!ctx.rem[t]) continue;
    const int sig = ctx.tri_sig[t];
    const int m0 = ctx.sig_member.start[sig], m1 = ctx.sig_member.start[sig + 1];
    auto member = [&](int v) {
      for (int i = m0; i < m1; ++i)
        if (ctx.sig_member.item[i] == v) return i - m0;
      return -1;
    };
    for (int rot = 0; rot < 3; ++rot) {
      uint32_t lo = 0;
      for (int c = 0; c < 3; ++c) {
        int v = ctx.corner_vert[3 * t + (rot + c) % 3];
        lo = lo << 5 | static_cast<uint32_t>((v < 0 ? -1 : member(v)) + 1);
      }
      lo = lo << 2 | ctx.corner_match[3 * t + (rot + 1) % 3];
      lo = lo << 2 | ctx.corner_match[3 * t + (rot + 2) % 3];
      const BucketKey key{static_cast<uint64_t>(sig) << 32 | static_cast<uint32_t>(ctx.tri_group[t]), lo};
      if (key != last_key[rot]) {
        auto it = plain_of.emplace(key, static_cast<int>(run_cnt.size()));
        if (it.second) {
          run_cnt.push_back(0);
          Ctx::SigBucket b;
          b.group = ctx.tri_group[t];
          for (int c = 0; c < 3; ++c) b.pos[c] = static_cast<int>(lo >> (4 + 5 * (2 - c)) & 31) - 1;
          b.match[1] = static_cast<int>(lo >> 2 & 3);
          b.match[2] = static_cast<int>(lo & 3);
          b.run = it.first->second;
          ctx.sig_bucket.push_back(b);
          sig_of_bucket.push_back(sig);
        }
        last_key[rot] = key;
        last_run[rot] = it.first->second;
      }
      ++run_cnt[last_run[rot]];
      entry_run.push_back(last_run[rot]);
      entries.push_back(3 * t + rot);
    }
  }
  FillSignatureRuns(ctx, entries, entry_run, run_cnt, sig_of_bucket);
}

// The signatures above kMaxSigBuckets, and the big vertices that hold one.
void MarkScannedSignatures(Ctx& ctx) {
  const int nsig = ctx.sig_member.GetListCnt();
  const int nbig = static_cast<int>(ctx.big_vert.size());
  ctx.sig_scanned.assign(nsig, 0);
  for (int sig = 0; sig < nsig; ++sig)
    ctx.sig_scanned[sig] = ctx.sig_buckets.start[sig + 1] - ctx.sig_buckets.start[sig] > kMaxSigBuckets;
  auto any_scanned = [&](const Csr& sigs, int big) {
    for (int p = sigs.start[big]; p < sigs.start[big + 1]; ++p)
      if (ctx.sig_scanned[sigs.item[p]]) return true;
    return false;
  };
  ctx.big_scan_local.assign(nbig, 0);
  ctx.big_scan_global.assign(nbig, 0);
  for (int big = 0; big < nbig; ++big) {
    ctx.big_scan_local[big] = any_scanned(ctx.big_corner_sigs, big);
    ctx.big_scan_global[big] = any_scanned(ctx.big_sigs, big);
  }
}

// The big vertices, the signatures of the triangles that reach one, and their buckets. A
// signature lists the big vertices among a triangle's vertices with the corners each one
// takes; a plain bucket holds the entries of one signature, group, member per rotation
// position and fixed matches of positions 1 and 2; beside it one bucket per weight class
// and one per name class of corner 0. Entries ascend within every bucket.
void BuildSignatures(Ctx& ctx) {
  FindBigVertices(ctx);
  if (ctx.big_vert.empty()) return;
  std::vector<int> sig_tris;
  BuildSignatureLists(ctx, sig_tris);
  BuildSignatureRuns(ctx, sig_tris);
  MarkScannedSignatures(ctx);
}

// The context of a family, every triangle remaining, from the variant's rank table.
std::unique_ptr<Ctx> BuildCtx(const qel_CToolPrepRtRankTable* t, const qel_CToolPrepRtFamily* rt_family,
                              const qel_CToolPrepCfgPack* pack) {
  auto ctx = std::make_unique<Ctx>();
  ctx->table = t;
  ctx->pack = pack;
  ctx->tri_cnt = rt_family->tri_rec_array.GetCnt();
  ctx->rem_cnt = ctx->tri_cnt;
  ctx->tri_rec.assign(rt_family->tri_rec_array.begin(), rt_family->tri_rec_array.end());
  ctx->tri_face.reserve(static_cast<size_t>(ctx->tri_cnt));
  ctx->tri_rank.reserve(static_cast<size_t>(ctx->tri_cnt));
  for (int rec : ctx->tri_rec) {
    ctx->tri_face.push_back(t->tri_face.FetchAtRaw(rec));
    ctx->tri_rank.push_back(t->tri_rank.FetchAtRaw(rec));
    assert((ctx->tri_rank.size() == 1 || ctx->tri_rank.end()[-2] < ctx->tri_rank.back()) &&
           "one record per key, in key order");
  }
  ctx->rem.assign(static_cast<size_t>(ctx->tri_cnt), 1);
  {
    RankLists raw;
    ReadRankLists(*ctx, t, raw);
    StoreRankLists(*ctx, t, raw);
  }
  BuildEntries(*ctx);
  std::vector<int> tri_bone_class;
  BuildBones(*ctx, tri_bone_class);
  BuildGroups(*ctx, tri_bone_class);
  BuildSignatures(*ctx);
  return ctx;
}

void RemoveTri(Ctx& ctx, int t) {
  if (!ctx.rem[t]) return;
  ctx.rem[t] = 0;
  --ctx.rem_cnt;
  --ctx.groups[ctx.tri_group[t]].rem_cnt;
  for (int p = ctx.tri_entries.start[t]; p < ctx.tri_entries.start[t + 1]; ++p) --ctx.entry_rem[ctx.tri_entries.item[p]];
}

// the packet's touched triangles that a big vertex is a corner of
std::vector<int>& BigExplicit(Ctx& ctx, int big) {
  if (ctx.big_stamp[big] != ctx.stamp) {
    ctx.big_stamp[big] = ctx.stamp;
    ctx.big_explicit[big].clear();
  }
  return ctx.big_explicit[big];
}

void Touch(Ctx& ctx, int t) {
  if (!ctx.rem[t] || ctx.tri_touched[t] == ctx.stamp) return;
  ctx.tri_touched[t] = ctx.stamp;
  ctx.touched.push_back(t);
  if (ctx.tri_sig[t] < 0) return;
  for (int k = 0; k < 3; ++k) {
    int v = ctx.corner_vert[3 * t + k];
    if (v < 0 || ctx.big_of_vert[v] < 0) continue;
    bool seen = false;
    for (int j = 0; j < k; ++j) seen = seen || ctx.corner_vert[3 * t + j] == v;
    if (!seen) BigExplicit(ctx, ctx.big_of_vert[v]).push_back(t);
  }
}

// A big vertex touches nothing: the triangles it reaches are valued by their signatures.
void AddVertU(Ctx& ctx, int v) {
  if (ctx.vert_u[v] == ctx.stamp) return;
  ctx.vert_u[v] = ctx.stamp;
  ++ctx.vert_u_cnt;
  if (ctx.big_of_vert[v] >= 0) {
    ctx.big_in_u.push_back(v);
    return;
  }
  for (int p = ctx.vert_tris.start[v]; p < ctx.vert_tris.start[v + 1]; ++p) Touch(ctx, ctx.vert_tris.item[p]);
}

void AddTriU(Ctx& ctx, int x) {
  if (ctx.tri_u[x] == ctx.stamp) return;
  ctx.tri_u[x] = ctx.stamp;
  ++ctx.tri_u_cnt;
  for (int p = ctx.touch_tris.start[x]; p < ctx.touch_tris.start[x + 1]; ++p) Touch(ctx, ctx.touch_tris.item[p]);
}

void StartPacket(Ctx& ctx) {
  ++ctx.stamp;
  ctx.absorbed = 0;
  ctx.vert_u_cnt = ctx.vert_s_cnt = ctx.tri_u_cnt = 0;
  ctx.stack.clear();
  ctx.touched.clear();
  ctx.big_in_u.clear();
}

// Mirrors what the builder did with the packet's triangle i: its corners join the held
// vertices at positions 3i + c, its opposite vertices and facing neighbour corners the
// expected ones, it and its neighbours the triangles.
void Absorb(Ctx& ctx, int i, int t, int rot) {
  for (int c = 0; c < 3; ++c) {
    int v = ctx.corner_vert[3 * t + (c + rot) % 3];
    if (v < 0) continue;
    AddVertU(ctx, v);
    if (ctx.vert_s[v] != ctx.stamp) {
      ctx.vert_s[v] = ctx.stamp;
      ++ctx.vert_s_cnt;
    }
    ctx.vert_last[v] = 3 * i + c;
  }
  for (int p = ctx.tri_pend.start[t]; p < ctx.tri_pend.start[t + 1]; ++p) AddVertU(ctx, ctx.tri_pend.item[p]);
  for (int p = ctx.tri_tris.start[t]; p < ctx.tri_tris.start[t + 1]; ++p) AddTriU(ctx, ctx.tri_tris.item[p]);
  ctx.stack.push_back(t);
}

// The packet's counts that every score of one step shares.
struct StepView {
  const qel_CToolPrepRtPacket* packet = nullptr;
  const qel_CToolPrepVertex* last_vertex = nullptr;
  bool has_tri = false;
  int vert_cnt = 0;
  int tri_cnt = 0;
  int bone_cnt = 0;
  int idx_cnt = 0;
  int max_vert = 0, max_tri = 0, max_bone = 0;
};

int NewBones(Ctx& ctx, const StepView& view, int bone_class) {
  const std::vector<qel_CUtilCoStr>& names = ctx.bone_class_names[bone_class];
  if (names.empty()) return 0;
  if (ctx.bone_class_stamp[bone_class] != ctx.stamp || ctx.bone_class_at[bone_class] != view.bone_cnt) {
    int fresh = 0;
    for (const qel_CUtilCoStr& name : names)
      if (!view.packet->bone_set.IsDefined(name)) ++fresh;
    ctx.bone_class_new[bone_class] = fresh;
    ctx.bone_class_stamp[bone_class] = ctx.stamp;
    ctx.bone_class_at[bone_class] = view.bone_cnt;
  }
  return ctx.bone_class_new[bone_class];
}

bool Fits(const StepView& view, int new_verts, int new_tris, int new_bones) {
  if (!view.has_tri) return false;
  if (view.max_vert > 0 && view.vert_cnt + new_verts > view.max_vert) return false;
  if (view.max_tri > 0 && view.tri_cnt + new_tris > view.max_tri) return false;
  if (view.max_bone > 0 && view.bone_cnt + new_bones > view.max_bone) return false;
  return true;
}

// ScoreTriangle for all three rotations of triangle t, read from the mirror.
void ScoreTri(Ctx& ctx, const StepView& view, int t, Ranked& best) {
  qel_CToolPrepRtScore base;
  const Ctx::Group& g = ctx.groups[ctx.tri_group[t]];
  if (!view.packet) {
    base.new_tris = -g.x;
    base.new_verts = -g.v;
    base.new_bones = -g.bone_cnt;
  } else {
    int nt = 0, nv = 0;
    for (int p = ctx.tri_tris.start[t]; p < ctx.tri_tris.start[t + 1]; ++p)
      if (ctx.tri_u[ctx.tri_tris.item[p]] != ctx.stamp) ++nt;
    for (int p = ctx.tri_verts.start[t]; p < ctx.tri_verts.start[t + 1]; ++p)
      if (ctx.vert_u[ctx.tri_verts.item[p]] != ctx.stamp) ++nv;
    int nb = NewBones(ctx, view, g.bone_class);
    base.fits = Fits(view, nv, nt, nb) ? 1 : 0;
    base.new_tris = -nt;
    base.new_verts = -nv;
    base.new_bones = -(base.fits ? nb : g.bone_cnt);
  }
  const qel_CToolPrepFace* tri = ctx.tri_face[t];
  for (int rot = 0; rot < 3; ++rot) {
    qel_CToolPrepRtScore s = base;
    for (int c = 0; c < 3; ++c) {
      int k = (rot + c) % 3;
      int v = ctx.corner_vert[3 * t + k];
      if (view.packet && v >= 0 && ctx.vert_s[v] == ctx.stamp) {
        s.dist_score += DistScoreOf(ctx.pack, view.idx_cnt + c - ctx.vert_last[v]);
        continue;
      }
      int m = qel_BONE_MATCH_NONE;
      if (c > 0)
        m = ctx.corner_match[3 * t + k];
      else if (view.last_vertex)
        m = BoneMatchOf(view.last_vertex, tri->vertex_array.FetchAtRaw(k));
      if (m == qel_BONE_MATCH_WEIGHTS) ++s.same_wghs;
      if (m == qel_BONE_MATCH_NAMES) ++s.same_bones;
    }
    best.Offer(s, 3 * t + rot);
  }
}

bool HasCandidates(const Ctx& ctx, int t) {
  for (int k = 0; k < 3; ++k) {
    int e = ctx.corner_vert[3 * t + k];
    if (e >= 0 && ctx.entry_rem[e] > 0) return true;
  }
  return false;
}

// the latest entry of the bucket whose triangle remains, -1 for none
int BestRemaining(Ctx& ctx, const BucketKey& key) {
  auto it = ctx.bucket_of.find(key);
  if (it == ctx.bucket_of.end()) return -1;
  int b = it->second;
  int& top = ctx.bucket_top[b];
  while (top >= ctx.bucket_start[b] && !ctx.rem[ctx.bucket_entry[top] / 3]) --top;
  return top >= ctx.bucket_start[b] ? ctx.bucket_entry[top] : -1;
}

// the weight and name classes of the last vertex's bone map; -1 for none or no corner's
void LastClasses(const Ctx& ctx, const StepView& view, int& wc, int& nc) {
  wc = nc = -1;
  if (!view.last_vertex) return;
  const qel_CToolPrepBoneWghMap* map = view.last_vertex->bone_wgh_map;
  if (!HasNanWeight(map)) {
    auto it = ctx.wgh_class.find(map);
    if (it != ctx.wgh_class.end()) wc = it->second;
  }
  auto it = ctx.name_class.find(map);
  if (it != ctx.name_class.end()) nc = it->second;
}

// the latest entry of the run whose triangle remains, -1 for none
int BestOfRun(Ctx& ctx, int run) {
  int& top = ctx.run_top[run];
  while (top >= ctx.run_start[run] && !ctx.rem[ctx.sig_entry[top] / 3]) --top;
  return top >= ctx.run_start[run] ? ctx.sig_entry[top] : -1;
}

void OfferRun(Ctx& ctx, int run, const qel_CToolPrepRtScore& s, Ranked& best) {
  int e = BestOfRun(ctx, run);
  if (e >= 0) best.Offer(s, e);
}

// Offers the best remaining entry of each bucket of the signature at the value of an
// untouched triangle: only the members in the packet's vertices count as known, only the
// members the packet holds score distances. A touched triangle is worth more than that in
// the first four fields, and it is scored directly.
void OfferSignature(Ctx& ctx, const StepView& view, int sig, int wc, int nc, Ranked& best) {
  if (ctx.sig_stamp[sig] == ctx.step || ctx.sig_scanned[sig]) return;
  ctx.sig_stamp[sig] = ctx.step;
  const int* member = &ctx.sig_member.item[static_cast<size_t>(ctx.sig_member.start[sig])];
  const int member_cnt = ctx.sig_member.start[sig + 1] - ctx.sig_member.start[sig];
  int known = 0;
  for (int i = 0; i < member_cnt; ++i)
    if (ctx.vert_u[member[i]] == ctx.stamp) ++known;
  for (int p = ctx.sig_buckets.start[sig]; p < ctx.sig_buckets.start[sig + 1]; ++p) {
    const int plain = ctx.sig_buckets.item[p];
    const Ctx::SigBucket& b = ctx.sig_bucket[plain];
    if (ctx.run_top[b.run] < ctx.run_start[b.run]) continue;
    const Ctx::Group& g = ctx.groups[b.group];
    qel_CToolPrepRtScore s;
    const int nb = NewBones(ctx, view, g.bone_class);
    const int nv = g.v - known;
    s.fits = Fits(view, nv, g.x, nb) ? 1 : 0;
    s.new_tris = -g.x;
    s.new_verts = -nv;
    s.new_bones = -(s.fits ? nb : g.bone_cnt);
    bool corner0_new = true;
    for (int c = 0; c < 3; ++c) {
      const int i = b.pos[c];
      if (i >= 0 && ctx.vert_s[member[i]] == ctx.stamp) {
        s.dist_score += DistScoreOf(ctx.pack, view.idx_cnt + c - ctx.vert_last[member[i]]);
        if (c == 0) corner0_new = false;
        continue;
      }
      if (c == 0) continue;
      if (b.match[c] == qel_BONE_MATCH_WEIGHTS) ++s.same_wghs;
      if (b.match[c] == qel_BONE_MATCH_NAMES) ++s.same_bones;
    }
    OfferRun(ctx, b.run, s, best);
    if (!corner0_new) continue;
    // corner 0 matching the last vertex: kind 1 by weights, kind 2 by names
    const int classes[2] = {wc, nc};
    for (int kind = 1; kind <= 2; ++kind) {
      if (classes[kind - 1] < 0) continue;
      auto it = ctx.class_run_of.find(ClassRunKey(plain, kind, classes[kind - 1]));
      if (it == ctx.class_run_of.end()) continue;
      qel_CToolPrepRtScore matched = s;
      ++(kind == 1 ? matched.same_wghs : matched.same_bones);
      OfferRun(ctx, it->second, matched, best);
    }
  }
}

// The candidates of a big corner vertex: its touched triangles scored directly, the others
// through the signatures that hold it as a corner.
void ScoreBigCorner(Ctx& ctx, const StepView& view, int v, int wc, int nc, Ranked& best) {
  const int big = ctx.big_of_vert[v];
  std::vector<int>& list = BigExplicit(ctx, big);
  size_t live = 0;
  for (int t : list)
    if (ctx.rem[t]) {
      list[live++] = t;
      ScoreTri(ctx, view, t, best);
    }
  list.resize(live);
  for (int p = ctx.big_corner_sigs.start[big]; p < ctx.big_corner_sigs.start[big + 1]; ++p)
    OfferSignature(ctx, view, ctx.big_corner_sigs.item[p], wc, nc, best);
}

// The best of the whole family: touched triangles scored directly, all remaining ones
// valued from the buckets of the best groups and, where a big vertex of the packet reaches
// them, of their signatures.
void ChooseGlobal(Ctx& ctx, const StepView& view, Ranked& best) {
  // drop touched triangles that were placed
  size_t live = 0;
  for (int t : ctx.touched)
    if (ctx.rem[t]) {
      ctx.touched[live++] = t;
      ScoreTri(ctx, view, t, best);
    }
  ctx.touched.resize(live);

  auto group_key = [&](const Ctx::Group& g) {
    qel_CToolPrepRtScore key;
    int nb = view.packet ? NewBones(ctx, view, g.bone_class) : g.bone_cnt;
    key.fits = view.packet && Fits(view, g.v, g.x, nb) ? 1 : 0;
    key.new_tris = -g.x;
    key.new_verts = -g.v;
    key.new_bones = -(key.fits ? nb : g.bone_cnt);
    return key;
  };
  bool found = false;
  qel_CToolPrepRtScore top;
  for (const Ctx::Group& g : ctx.groups) {
    if (g.rem_cnt == 0) continue;
    qel_CToolPrepRtScore key = group_key(g);
    if (!found || qel_CToolPrepRtScore::Compare(key, top) > 0) top = key;
    found = true;
  }
  if (!found) return;

  int wc, nc;
  LastClasses(ctx, view, wc, nc);
  for (int v : ctx.big_in_u) {
    const int big = ctx.big_of_vert[v];
    if (ctx.big_scan_global[big])
      for (int p = ctx.vert_tris.start[v]; p < ctx.vert_tris.start[v + 1]; ++p)
        if (ctx.rem[ctx.vert_tris.item[p]]) ScoreTri(ctx, view, ctx.vert_tris.item[p], best);
    for (int p = ctx.big_sigs.start[big]; p < ctx.big_sigs.start[big + 1]; ++p)
      OfferSignature(ctx, view, ctx.big_sigs.item[p], wc, nc, best);
  }
  // the fixed parts (iw, ib) two corners can give
  static constexpr int kFixed[6][2] = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {1, 1}, {0, 2}};
  for (int gi = 0; gi < static_cast<int>(ctx.groups.size()); ++gi) {
    const Ctx::Group& g = ctx.groups[gi];
    if (g.rem_cnt == 0 || qel_CToolPrepRtScore::Compare(group_key(g), top) != 0) continue;
    auto offer = [&](const BucketKey& key, int sw, int sb) {
      int e = BestRemaining(ctx, key);
      if (e < 0) return;
      qel_CToolPrepRtScore s = top;
      s.same_wghs = sw;
      s.same_bones = sb;
      best.Offer(s, e);
    };
    for (const auto& f : kFixed) {
      offer(BucketKeyOf(kBucketAll, f[0], f[1], gi, 0), f[0], f[1]);
      if (wc >= 0) offer(BucketKeyOf(kBucketWgh, f[0], f[1], gi, wc), f[0] + 1, f[1]);
      if (nc >= 0) offer(BucketKeyOf(kBucketName, f[0], f[1], gi, nc), f[0], f[1] + 1);
    }
  }
}

// The chooser chooses exactly what the step-by-step rules choose: from the candidates of the
// latest placed triangle that has any, else from every remaining triangle, the largest
// (score, entry). Its per-family context mirrors what those rules recompute on every call:
//
// Walk-back. The rules take the candidates of the last triangle j of the packet
// whose candidate set (remaining triangles with a corner of the same vertex key) is
// not empty. Candidate sets only shrink, since triangles only leave the remaining ones, so once
// empty a set stays empty. The context keeps the packet's triangles on a stack in
// placement order and pops the top while its sets hold no remaining triangle (a count per
// corner vertex); the top is then that j.
//
// Whole-family search. It runs only when no placed triangle has a candidate, and at the
// start (packet none). Call a remaining triangle T touched when one of its vertices
// (corners, opposite vertices, neighbour corners) is held or expected by the packet,
// or T or one of its neighbours is held or expected. Both
// unions only grow while a packet is open, so the touched triangles are collected as the
// packet grows and scored directly. An untouched T has no corner in the packet, so its
// distance score is 0 and all three corners are new; all its vertices and triangles are
// new; its new bones depend only on its bone set. Its score is therefore
//   (fits(g), -X, -V, -(fits(g) ? new bones of its bone set : all its bones), sw, sb, 0)
// with g = (X, V, bone set) its group and fits(g) a function of g and the packet's
// counts. sw and sb are the bone matches of corners 1 and 2 with their predecessors
// (fixed per triangle and rotation) plus the match of corner 0 with the last vertex L:
// +1 sw when L's weights equal the corner's, else +1 sb when the names do. Per group and
// per fixed part (iw, ib) the entries (triangle, rotation) sit in buckets ordered by
// (triangle key, rotation): one of all entries, valued (iw, ib); one per weight class of
// corner 0, valued (iw + 1, ib); one per name class of corner 0, valued (iw, ib + 1).
// Each entry is valued at most its true score in every bucket of L's classes and exactly
// at it in one. A touched entry is valued strictly below its true score already in the
// first four fields (it brings fewer new triangles or vertices, so it also fits at least
// as well), so it may stay in the buckets while its true score is offered directly.
// Hence, with m the rules' answer (the largest (score, entry)): nothing offered
// exceeds (score of m, m); every group key is at most the first four fields of m's score,
// m's group's key equals them, so m's group is asked; and the bucket that values m
// exactly yields its latest remaining entry, which cannot be later than m without beating
// it, so it is m. The largest offer is m, ties going to the later triangle and rotation
// as the rules' "greater or equal" gives.
//
// Big vertices. Around a vertex that kBigValence or more triangles reach, scanning the
// candidates or touching every triangle it reaches would make each step linear in its
// valence. A big vertex joining the packet therefore touches nothing; only small vertices
// and triangles do. A remaining triangle that only big vertices reach has H, the big
// vertices of its signature that the packet holds or expects, as its only known
// vertices; so its score is (fits, -X, -(V - |H|), bones, sw, sb, d), where the members of
// H that the packet holds score their distances at the positions they take and every other corner
// scores its bone match as above. Signature buckets keep the entries by signature, group,
// member per position and fixed matches, with corner 0's class buckets beside them; all
// of one bucket share that value, computed from the members' state when asked. A touched
// triangle is valued below its true score in the first four fields again, and is scored
// directly: the local step scans the touched triangles each big corner keeps and asks the
// buckets of the signatures holding that corner; the whole-family search asks those of
// the signatures of every big vertex in the packet. The argument above then holds for
// the signature buckets as for the group buckets. A step costs the small entries' triangles,
// the touched triangles around its big corners and the buckets of their signatures (one
// per group, position pattern and bone match pattern), whatever the valence. The buckets
// of a signature are asked one by one, so a signature with more than kMaxSigBuckets of
// them (the triangles around one vertex carrying that many bone sets) is not asked: the
// triangles of its big vertices are scored directly, exact and linear in the valence per
// step, as for a small vertex.
//
// The packet is mirrored from the placements the chooser is told of, following what the
// builder does; after every placement the mirror's counts are checked against the builder's.
class OptimChooser : public qel_CToolPrepRtChooser {
 public:
  OptimChooser(const qel_CToolPrepRtVariant* rt_variant, const qel_CToolPrepRtFamily* rt_family,
               const qel_CToolPrepCfgPack* pack, qel_CToolPrepRtOptimStats* stats)
      : m_Stats(stats), m_Ctx(BuildCtx(rt_variant->rank_table, rt_family, pack)) {
    m_MaxVert = rt_variant->packet_max_vert_cnt;
    m_MaxTri = rt_variant->packet_max_tri_cnt;
    m_MaxBone = rt_variant->packet_max_bone_cnt;
    Count(&qel_CToolPrepRtOptimStats::build_cnt);
  }

  qel_CToolPrepRtChoice Next(qel_CToolPrepRtPacketBuilder& builder) override;
  void Placed(const qel_CToolPrepRtPacketBuilder& builder, const qel_CToolPrepRtChoice& choice, bool fresh) override;

 private:
  void Count(int64_t qel_CToolPrepRtOptimStats::*field) {
    if (m_Stats) ++(m_Stats->*field);
  }
  StepView ViewOf(const qel_CToolPrepRtPacketBuilder& builder) const;
  void ChooseLocal(const StepView& view, int t, Ranked& best);

  qel_CToolPrepRtOptimStats* m_Stats;
  std::unique_ptr<Ctx> m_Ctx;
  int m_MaxVert = 0, m_MaxTri = 0, m_MaxBone = 0;
  int m_Chosen = -1;  // the triangle id returned last
};

StepView OptimChooser::ViewOf(const qel_CToolPrepRtPacketBuilder& builder) const {
  StepView view;
  const qel_CToolPrepRtPacket* packet = builder.GetPacket();
  view.packet = packet;
  if (packet) {
    view.last_vertex = packet->vertex_array.IsEmpty() ? nullptr : packet->vertex_array.GetBack();
    view.has_tri = packet->tri_array.GetCnt() > 0;
    view.vert_cnt = packet->vertex_array.GetCnt() + builder.GetExpectedVertexCnt();
    view.tri_cnt = packet->tri_array.GetCnt() + builder.GetExpectedTriCnt();
    view.bone_cnt = packet->bone_set.GetCnt();
    view.idx_cnt = packet->idx_array.GetCnt();
  }
  view.max_vert = m_MaxVert;
  view.max_tri = m_MaxTri;
  view.max_bone = m_MaxBone;
  return view;
}

// The candidates of placed triangle t: the remaining triangles with one of its corners.
void OptimChooser::ChooseLocal(const StepView& view, int t, Ranked& best) {
  Ctx& ctx = *m_Ctx;
  int wc, nc;
  LastClasses(ctx, view, wc, nc);
  ctx.scratch.clear();
  for (int k = 0; k < 3; ++k) {
    const int v = ctx.corner_vert[3 * t + k];
    if (v < 0) continue;
    const int big = ctx.big_of_vert[v];
    if (big >= 0 && !ctx.big_scan_local[big]) {
      ScoreBigCorner(ctx, view, v, wc, nc, best);
      continue;
    }
    for (int p = ctx.entry_tris.start[v]; p < ctx.entry_tris.start[v + 1]; ++p)
      if (ctx.rem[ctx.entry_tris.item[p]]) ctx.scratch.push_back(ctx.entry_tris.item[p]);
  }
  std::sort(ctx.scratch.begin(), ctx.scratch.end());
  ctx.scratch.erase(std::unique(ctx.scratch.begin(), ctx.scratch.end()), ctx.scratch.end());
  for (int u : ctx.scratch) ScoreTri(ctx, view, u, best);
}

qel_CToolPrepRtChoice OptimChooser::Next(qel_CToolPrepRtPacketBuilder& builder) {
  Ctx& ctx = *m_Ctx;
  if (ctx.rem_cnt == 0) return {};
  const StepView view = ViewOf(builder);
  // the latest placed triangle with remaining candidates
  while (!ctx.stack.empty() && !HasCandidates(ctx, ctx.stack.back())) ctx.stack.pop_back();

  ++ctx.step;
  Ranked best;
  if (!ctx.stack.empty()) {
    Count(&qel_CToolPrepRtOptimStats::local_cnt);
    ChooseLocal(view, ctx.stack.back(), best);
  } else {
    Count(&qel_CToolPrepRtOptimStats::global_cnt);
    ChooseGlobal(ctx, view, best);
  }
  if (best.entry < 0) return {};
  m_Chosen = best.entry / 3;
  return {ctx.tri_rec[m_Chosen], best.entry % 3};
}

void OptimChooser::Placed(const qel_CToolPrepRtPacketBuilder& builder, const qel_CToolPrepRtChoice& choice,
                          bool fresh) {
  Ctx& ctx = *m_Ctx;
  const int t = m_Chosen >= 0 && ctx.tri_rec[m_Chosen] == choice.rec ? m_Chosen : FamilyIdOf(ctx, choice.rec);
  assert(t >= 0 && "the placement is one of the family's");
  m_Chosen = -1;
  if (t < 0) return;
  RemoveTri(ctx, t);
  if (fresh) StartPacket(ctx);
  Absorb(ctx, ctx.absorbed++, t, choice.rot);
  const qel_CToolPrepRtPacket* p = builder.GetPacket();
  assert(p->vertex_array.GetCnt() == ctx.vert_s_cnt &&
         p->vertex_array.GetCnt() + builder.GetExpectedVertexCnt() == ctx.vert_u_cnt &&
         p->tri_array.GetCnt() + builder.GetExpectedTriCnt() == ctx.tri_u_cnt && "the mirror follows the builder");
  (void)p;
}

}  // namespace

std::unique_ptr<qel_CToolPrepRtChooser> MakeOptimChooser(const qel_CToolPrepRtVariant* rt_variant,
                                                         const qel_CToolPrepRtFamily* rt_family,
                                                         const qel_CToolPrepCfgPack* pack,
                                                         qel_CToolPrepRtOptimStats* stats) {
  return std::make_unique<OptimChooser>(rt_variant, rt_family, pack, stats);
}
