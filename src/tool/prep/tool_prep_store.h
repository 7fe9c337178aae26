// Runtime records, their vertex and triangle keys, and the operations the runtime build and writer share.
#pragma once

#include <memory>

#include <cstdint>
#include <vector>

#include "tool/prep/tool_prep.h"
#include "util/util_ptr.h"

// ---------------------------------------------------------------------------
// Keys (tool_prep_store.cpp).

// A vertex reference ordered by the hash of its frame-0 point, then by every attribute
// (CompareVertexAll); the hash is computed once, when the key is made. Distinct records
// that compare equal are the same runtime vertex. None has hash 0 and, at equal hash,
// orders before a present vertex.
struct qel_CToolPrepRtVertexKey {
  float hash = 0;
  qel_CToolPrepVertex* vertex = nullptr;

  static float HashOf(const qel_CToolPrepVertex* vertex);
  static qel_CToolPrepRtVertexKey Of(qel_CToolPrepVertex* vertex) { return {HashOf(vertex), vertex}; }
  // the hash inline, the rare tie out of line
  static int Compare(const qel_CToolPrepRtVertexKey& a, const qel_CToolPrepRtVertexKey& b) {
    if (a.hash < b.hash) return -1;
    if (b.hash < a.hash) return 1;
    return a.vertex == b.vertex ? 0 : CompareTie(a, b);
  }
  static int CompareTie(const qel_CToolPrepRtVertexKey& a, const qel_CToolPrepRtVertexKey& b);
};

// A triangle reference ordered by the hash of corner 0's frame-0 point, then the vertex
// keys of its corners and of its opposite vertices, then `serial`.
struct qel_CToolPrepRtTriKey {
  float hash = 0;
  qel_CToolPrepFace* tri = nullptr;

  static float HashOf(const qel_CToolPrepFace* tri);
  static qel_CToolPrepRtTriKey Of(qel_CToolPrepFace* tri) { return {HashOf(tri), tri}; }
  static int Compare(const qel_CToolPrepRtTriKey& a, const qel_CToolPrepRtTriKey& b) {
    if (a.hash < b.hash) return -1;
    if (b.hash < a.hash) return 1;
    return a.tri == b.tri ? 0 : CompareTie(a, b);
  }
  static int CompareTie(const qel_CToolPrepRtTriKey& a, const qel_CToolPrepRtTriKey& b);
};

// Source families by content: the same record, or equal layers (count, then every text of
// every layer), `mtl`, `frict`, `softness`, `bounce`. A NaN property orders after every
// number and equal to another NaN, so such families merge instead of breaking the order.
struct qel_CToolPrepRtFamilyCompare {
  static int Compare(qel_CToolPrepFamily* const& a, qel_CToolPrepFamily* const& b);
};

using qel_CToolPrepRtBoneSet = qel_CUtilMemPoolSet<qel_CUtilCoStr>;
using qel_CToolPrepRtUsageSet = qel_CUtilMemPoolSet<qel_CUtilCoStr>;
using qel_CToolPrepRtNameIdxMap = qel_CUtilMemPoolMap<qel_CUtilCoStr, int>;
using qel_CToolPrepRtVertexSet = qel_CUtilMemPoolSet<qel_CToolPrepRtVertexKey, qel_CToolPrepRtVertexKey>;
using qel_CToolPrepRtVertexIntMap = qel_CUtilMemPoolMap<qel_CToolPrepRtVertexKey, int, qel_CToolPrepRtVertexKey>;
using qel_CToolPrepRtTriSet = qel_CUtilMemPoolSet<qel_CToolPrepRtTriKey, qel_CToolPrepRtTriKey>;
using qel_CToolPrepRtTriIntMap = qel_CUtilMemPoolMap<qel_CToolPrepRtTriKey, int, qel_CToolPrepRtTriKey>;
using qel_CToolPrepRtVertexTriMap =
    qel_CUtilMemPoolMap<qel_CToolPrepRtVertexKey, qel_CToolPrepRtTriSet*, qel_CToolPrepRtVertexKey>;
using qel_CToolPrepRtFamilyMap = qel_CUtilMemPoolMap<qel_CToolPrepFamily*, int, qel_CToolPrepRtFamilyCompare>;

// ---------------------------------------------------------------------------
// Ranks (tool_prep_store.cpp).

struct qel_CToolPrepRtPacket;

// The vertex and triangle records of one runtime variant numbered by their keys. Equal keys
// share a rank and ranks ascend with the keys, so the packet sets hold ranks. Ranks from
// the first key_rank_cnt follow the key order; records met later (faces or vertices outside
// the variant) get further ranks in the order they came. Pool-resident, like the packets
// whose sets it caches.
struct qel_CToolPrepRtRankTable {
  // triangle records in key order: the variant's faces and every neighbour they reach
  qel_CUtilMemPoolArray<qel_CToolPrepFace*> tri_face;
  qel_CUtilMemPoolArray<float> tri_hash;
  qel_CUtilMemPoolArray<int> tri_rank;
  qel_CUtilMemPoolArray<int> tri_vert;   // 6 per record: ranks of corners 0-2 and opposite vertices 0-2, -1 for none
  qel_CUtilMemPoolArray<int> tri_neigh;  // 3 per record: the neighbour's record, -1 for none
  // per triangle rank: its first record (-1 after the key ranks) and a face of that key
  qel_CUtilMemPoolArray<int> rank_tri_rec;
  qel_CUtilMemPoolArray<qel_CToolPrepFace*> rank_tri_face;
  int tri_key_rank_cnt = 0;
  qel_CToolPrepRtTriIntMap extra_tri_rank;
  // per vertex rank: a record of that key (none for the absent vertex) and its hash
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> rank_vertex;
  qel_CUtilMemPoolArray<float> rank_vertex_hash;
  int vertex_key_rank_cnt = 0;
  qel_CToolPrepRtVertexIntMap extra_vertex_rank;

  // the sets of the packet last touched, by rank: an entry counts where its stamp is the
  // table's; the slot is the packet-local index, -1 for pending
  qel_CToolPrepRtPacket* active = nullptr;
  uint32_t stamp = 0;
  qel_CUtilMemPoolArray<uint32_t> vertex_stamp;
  qel_CUtilMemPoolArray<int> vertex_slot;
  qel_CUtilMemPoolArray<uint32_t> tri_stamp;
  qel_CUtilMemPoolArray<int> tri_slot;

  static qel_CToolPrepRtRankTable* Create(qel_CUtilMemPool* pool) {
    return qel_PoolNew<qel_CToolPrepRtRankTable>(pool);
  }
};

// The table of the variant's faces; face_rec receives the record of each face_array entry
// (-1 for none).
qel_CToolPrepRtRankTable* BuildRankTable(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant,
                                         std::vector<int>* face_rec);
// The rank of the vertex's key; -1 for none or a key the table does not know.
int FindVertexRank(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepVertex* vertex);
// The rank of the vertex's key, given a new one when the table does not know it; -1 for none.
int RefVertexRank(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* table, qel_CToolPrepVertex* vertex);
// The record of this face; -1 when it has none.
int FindTriRec(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepFace* tri);
int FindTriRank(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepFace* tri);
int RefTriRank(qel_CUtilMemPool* pool, qel_CToolPrepRtRankTable* table, qel_CToolPrepFace* tri);
// Triangle key order of two ranks.
bool IsTriRankLess(const qel_CToolPrepRtRankTable* table, int a, int b);

// ---------------------------------------------------------------------------
// Runtime records. All live in the model's pool and own no heap memory.

// One of a packet's vertex-keyed sets or maps, read through the member functions of the pool
// containers. The packet keeps them as ranks (see the packet's rank fields).
class qel_CToolPrepRtPacketVertexView {
 public:
  enum Field { kSet, kPendSet, kIdxMap, kLastMap };
  qel_CToolPrepRtPacketVertexView(qel_CToolPrepRtPacket* packet, Field field) : m_Packet(packet), m_Field(field) {}
  qel_CToolPrepRtPacketVertexView(const qel_CToolPrepRtPacketVertexView&) = delete;
  qel_CToolPrepRtPacketVertexView& operator=(const qel_CToolPrepRtPacketVertexView&) = delete;

  bool IsDefined(const qel_CToolPrepRtVertexKey& key) const;
  // the map's value; for a set 0 when defined
  int GetAtDefault(const qel_CToolPrepRtVertexKey& key, int def) const;
  int GetCnt() const;
  bool IsEmpty() const { return GetCnt() == 0; }

 private:
  qel_CToolPrepRtPacket* m_Packet;
  Field m_Field;
};

// One of a packet's triangle-keyed sets or maps, likewise.
class qel_CToolPrepRtPacketTriView {
 public:
  enum Field { kSet, kPendSet, kIdxMap };
  qel_CToolPrepRtPacketTriView(qel_CToolPrepRtPacket* packet, Field field) : m_Packet(packet), m_Field(field) {}
  qel_CToolPrepRtPacketTriView(const qel_CToolPrepRtPacketTriView&) = delete;
  qel_CToolPrepRtPacketTriView& operator=(const qel_CToolPrepRtPacketTriView&) = delete;

  bool IsDefined(const qel_CToolPrepRtTriKey& key) const;
  int GetAtDefault(const qel_CToolPrepRtTriKey& key, int def) const;
  int GetCnt() const;
  bool IsEmpty() const { return GetCnt() == 0; }

 private:
  qel_CToolPrepRtPacket* m_Packet;
  Field m_Field;
};

struct qel_CToolPrepRtPacket {
  using VertexView = qel_CToolPrepRtPacketVertexView;
  using TriView = qel_CToolPrepRtPacketTriView;

  qel_CToolPrepRtBoneSet bone_set;
  int bone_idx_ess_cnt = 0;
  VertexView vertex_idx_map{this, VertexView::kIdxMap};
  VertexView vertex_last_map{this, VertexView::kLastMap};  // position in idx_array of the latest placement
  qel_CUtilMemPoolArray<int> idx_array;
  qel_CUtilMemPoolArray<int> opp_array;
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> vertex_array;
  int vert_ess_cnt = 0;
  int tri_ess_cnt = 0;
  qel_CUtilMemPoolArray<int> neigh_array;
  VertexView vertex_set{this, VertexView::kSet};
  TriView tri_set{this, TriView::kSet};
  VertexView pend_vertex_set{this, VertexView::kPendSet};
  TriView pend_tri_set{this, TriView::kPendSet};
  qel_CUtilMemPoolArray<qel_CToolPrepFace*> tri_array;
  qel_CUtilMemPoolArray<int> rot_array;
  TriView tri_idx_map{this, TriView::kIdxMap};

  // what the sets and maps above are made of, in ranks of rank_table (none before the
  // packet receives anything); pending lists keep entries that joined the packet since
  qel_CToolPrepRtRankTable* rank_table = nullptr;
  qel_CUtilMemPoolArray<int> vertex_rank_array;  // per vertex_array entry
  qel_CUtilMemPoolArray<int> vertex_last_array;  // per vertex_array entry; -1 before its first placement
  int vertex_last_cnt = 0;
  qel_CUtilMemPoolArray<int> pend_vertex_list;
  int pend_vertex_cnt = 0;
  qel_CUtilMemPoolArray<int> tri_rank_array;  // per tri_array entry
  qel_CUtilMemPoolArray<int> tri_rec_array;   // per tri_array entry: its record, -1 for none
  int tri_distinct_cnt = 0;
  qel_CUtilMemPoolArray<int> pend_tri_list;
  qel_CUtilMemPoolArray<qel_CToolPrepFace*> pend_tri_face_list;
  int pend_tri_cnt = 0;

  qel_CToolPrepRtPacket() = default;
  qel_CToolPrepRtPacket(const qel_CToolPrepRtPacket&) = delete;
  qel_CToolPrepRtPacket& operator=(const qel_CToolPrepRtPacket&) = delete;

  static qel_CToolPrepRtPacket* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepRtPacket>(pool); }
};

struct qel_CToolPrepRtFamily {
  qel_CToolPrepFamily* family = nullptr;  // the first source family of this content
  qel_CUtilMemPoolArray<int>* tex_idx_array = nullptr;       // none without layers
  qel_CUtilMemPoolArray<int>* sampler_mode_array = nullptr;  // none without layers
  qel_CToolPrepRtTriSet tri_set;
  qel_CToolPrepRtVertexTriMap vertex_tri_map;  // filled when AssignTriangles is asked for it
  qel_CUtilMemPoolArray<qel_CToolPrepRtPacket*> packet_rec_array;
  qel_CUtilMemPoolArray<int> tri_rec_array;  // the records of tri_set's triangles in the rank table, in key order

  static qel_CToolPrepRtFamily* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepRtFamily>(pool); }
};

struct qel_CToolPrepRtSphere {
  int family_idx = 0;
  qel_CToolPrepVec3 center;
  float radius = 0;
};
struct qel_CToolPrepRtCapsule {
  int family_idx = 0;
  qel_CToolPrepVec3 start;
  qel_CToolPrepVec3 end;
  float radius = 0;
};
struct qel_CToolPrepRtBox {
  int family_idx = 0;
  qel_CToolPrepVec3 center;
  qel_CToolPrepQuat quat;
  qel_CToolPrepVec3 locextend;
};

// The six counts of one packet, and their sums over a variant or a family.
struct qel_CToolPrepRtPacketCnt {
  int vert_cnt = 0;
  int vert_ess_cnt = 0;
  int idx_cnt = 0;
  int idx_ess_cnt = 0;
  int bone_idx_cnt = 0;
  int bone_idx_ess_cnt = 0;
};
struct qel_CToolPrepRtFamilyCnt {
  int packet_cnt = 0;
  qel_CToolPrepRtPacketCnt sum;
};

struct qel_CToolPrepRtVariant {
  qel_CUtilCoStr kind_pat;
  int packet_max_vert_cnt = 0;
  int packet_max_tri_cnt = 0;
  int packet_max_bone_cnt = 0;
  qel_CToolPrepRtUsageSet usage;
  float prec = 0;
  bool has_bones = false;
  bool has_bone_subscr = false;
  bool has_opp = false;
  bool has_neigh = false;
  bool has_normal = false;
  bool has_tangentu = false;
  bool has_tangentv = false;
  bool has_coloralpha = false;
  int tex_layer_cnt = 0;
  int tex_attr_cnt = 0;
  bool closed = false;
  bool sealed = false;
  bool caulked = false;
  qel_CUtilMemPoolArray<qel_CToolPrepRtFamily*> family_rec_array;
  qel_CToolPrepRtFamilyMap family_map;
  qel_CToolPrepFrmFloat key_array;
  int bone_idx_cnt = 0;
  int bone_idx_ess_cnt = 0;
  int vert_cnt = 0;
  int vert_ess_cnt = 0;
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> packet_vertex_array;
  qel_CUtilMemPoolArray<qel_CToolPrepVec4> bone_wgh_array;
  qel_CUtilMemPoolArray<qel_CUtilSimpleVec4<int>> bone_subscr_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtPacketCnt> packet_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtFamilyCnt> family_array;
  int idx_cnt = 0;
  int idx_ess_cnt = 0;
  qel_CUtilMemPoolArray<int> idx_array;
  qel_CUtilMemPoolArray<int> opp_array;
  qel_CUtilMemPoolArray<int> neigh_array;
  qel_CUtilMemPoolArray<int> bone_idx_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtSphere> prim_sphere_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtCapsule> prim_capsule_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtBox> prim_box_array;
  bool could_more_prim = false;
  qel_CToolPrepRtRankTable* rank_table = nullptr;  // made by AssignTriangles or the first packet

  static qel_CToolPrepRtVariant* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepRtVariant>(pool); }
};

struct qel_CToolPrepRtBoneTransf {
  qel_CToolPrepVec3 transl;
  qel_CToolPrepQuat quat;
};

struct qel_CToolPrepRtModel {
  qel_CUtilCoStr name;
  qel_CUtilCoStr source;
  float range[2] = {0, 0};
  qel_CToolPrepVec3 bound_min{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
  qel_CToolPrepVec3 bound_max{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  qel_CUtilMemPoolArray<qel_CUtilCoStr> tex_name_array;
  qel_CToolPrepRtNameIdxMap tex_name_map;
  qel_CUtilMemPoolArray<qel_CUtilCoStr> bone_name_array;
  qel_CUtilMemPoolArray<qel_CToolPrepRtBoneTransf> bone_transf_array;
  qel_CToolPrepRtNameIdxMap bone_name_map;
  qel_CUtilMemPoolArray<qel_CToolPrepRtVariant*> variant_array;  // ascending by prec

  static qel_CToolPrepRtModel* Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepRtModel>(pool); }
};

// ---------------------------------------------------------------------------
// Pack selection, families and the model build (tool_prep_store.cpp).

// The first pack entry whose kind_pat matches the variant's kinds; none after reporting
// "kind_not_found" (variant_idx counts from 0, the message from 1).
const qel_CToolPrepCfgPack* SelectPack(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                       const qel_CToolPrepModel* model, const qel_CToolPrepVariant* variant,
                                       int variant_idx);
// Fills rt_variant's usage from the kinds matching usage_pat and the entry's usage_set.
void CollectUsage(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfgPack* pack,
                  const qel_CToolPrepVariant* variant, qel_CToolPrepRtVariant* rt_variant);
// The sampler mode word of a layer (0 for none).
int SamplerModeOf(const qel_CToolPrepLayer* layer);
// The index of the family's runtime family, created with its texture and sampler tables
// when no equal family has one yet; -1 for none.
int GetRtFamilyIdx(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                   qel_CToolPrepRtVariant* rt_variant, qel_CToolPrepFamily* family);
// Spheres, capsules and boxes with a family, in source order, then could_more_prim.
void BuildPrimitives(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, const qel_CToolPrepVariant* variant);
// Every face with a family into its runtime family's tri_set and, when asked, vertex_tri_map;
// builds the variant's rank table.
void AssignTriangles(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, const qel_CToolPrepVariant* variant,
                     bool with_vertex_tri_map = true);
// The runtime variant of one source variant; none without pack entry or usage.
qel_CToolPrepRtVariant* BuildRtVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                       const qel_CToolPrepCfg* cfg, const qel_CToolPrepCfgPack* pack,
                                       qel_CToolPrepRtModel* rt_model, const qel_CToolPrepModel* model,
                                       qel_CToolPrepVariant* variant, int variant_idx, int variant_cnt);

// ---------------------------------------------------------------------------
// Bones and packets (tool_prep_packet.cpp).

// What the packet operations of one runtime variant share: where they report and
// allocate, the limits (in rt_variant), and a bone set reused by every collection.
struct qel_CToolPrepRtOptimCtx;
struct qel_CToolPrepRtOptimStats;
struct qel_CToolPrepRtOptimCtxDeleter {
  void operator()(qel_CToolPrepRtOptimCtx* ctx) const;
};

struct qel_CToolPrepRtPacketEnv {
  qel_CUtilMsgHandler* handler = nullptr;
  qel_CUtilMemPool* pool = nullptr;
  const qel_CToolPrepRtModel* rt_model = nullptr;
  qel_CToolPrepRtVariant* rt_variant = nullptr;
  qel_CToolPrepRtBoneSet bone_scratch;
  // the bones of one triangle in name order, as the packet operations collect them
  std::vector<qel_CUtilCoStr> bone_names;
  // what the optimised order keeps across the steps of one family (tool_prep_optim.cpp)
  std::unique_ptr<qel_CToolPrepRtOptimCtx, qel_CToolPrepRtOptimCtxDeleter> optim_ctx;
  // counts of the optimised order's steps, when someone asks for them
  qel_CToolPrepRtOptimStats* optim_stats = nullptr;

  qel_CToolPrepRtPacketEnv(qel_CUtilMsgHandler* h, qel_CUtilMemPool* p, const qel_CToolPrepRtModel* m,
                           qel_CToolPrepRtVariant* v)
      : handler(h), pool(p), rt_model(m), rt_variant(v) {}
};

// A triangle and the rotation it is placed with.
struct qel_CToolPrepRtChoice {
  qel_CToolPrepFace* tri = nullptr;
  int rot = 0;
};

// Sets has_bones and has_bone_subscr of rt_variant from the variant's bone flag, the
// model's bones and the pack entry's bone limit.
void DecideBones(const qel_CToolPrepModel* model, const qel_CToolPrepVariant* variant,
                 const qel_CToolPrepCfgPack* pack, qel_CToolPrepRtVariant* rt_variant);
// Empties bone_set (keeping its nodes for reuse) and fills it with the bones of the
// triangle's corners and, when essential, of its opposite vertices and of the corners of
// its neighbours that face it.
void CollectTriangleBones(qel_CUtilMemPool* pool, const qel_CToolPrepFace* tri, bool essential,
                          qel_CToolPrepRtBoneSet* bone_set);
// "x/y/z" of the frame-0 point; empty for none.
qel_CUtilStr StrOfVertexPos(const qel_CToolPrepVertex* vertex);
// The names quoted and separated by one blank; empty for none or an empty set.
qel_CUtilStr StrOfBoneSet(const qel_CToolPrepRtBoneSet* bone_set);
qel_CUtilStr StrOfBoneSet(const qel_CToolPrepBoneWghMap* bone_wgh_map);

// Empties bone_list and fills it with the packet's bones in set order: a bone's position
// is its packet bone number.
void GetPacketBoneList(qel_CUtilMemPool* pool, const qel_CToolPrepRtPacket* packet,
                       qel_CUtilMemPoolArray<qel_CUtilCoStr>* bone_list);
// Appends the vertex's four weights (and subscripts) for a packet with these bones,
// reporting more than four influences.
void AppendVertexBones(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                       qel_CToolPrepRtVariant* rt_variant, const qel_CUtilMemPoolArray<qel_CUtilCoStr>& bone_list,
                       const qel_CToolPrepVertex* vertex);
// Appends the packet's palette to bone_idx_array (padded to four without subscripts);
// the number appended.
int AppendPacketBoneIdx(qel_CUtilMemPool* pool, const qel_CToolPrepRtModel* rt_model,
                        qel_CToolPrepRtVariant* rt_variant, const qel_CUtilMemPoolArray<qel_CUtilCoStr>& bone_list);

// Splits the family's triangles into packets, in triangle key order or, with the
// configuration's optimize, in the order ChooseNext gives; reports progress.
void PacketizeFamily(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                     const qel_CToolPrepCfgPack* pack, const qel_CToolPrepRtModel* rt_model,
                     qel_CToolPrepRtVariant* rt_variant, int variant_idx, int variant_cnt,
                     qel_CToolPrepRtFamily* rt_family, int family_idx, int family_cnt);
// True when the packet is none or the triangle, with the extras it brings, exceeds one of
// the variant's limits above 0.
bool IsPacketExceeded(qel_CToolPrepRtPacketEnv& env, const qel_CToolPrepRtPacket* packet, qel_CToolPrepFace* tri);
// Places the triangle with rotation rot; an essential one also makes its opposite vertices
// and its neighbours pending. Reports a bone set above the limit.
void AddTriangle(qel_CToolPrepRtPacketEnv& env, qel_CToolPrepRtPacket* packet, qel_CToolPrepFace* tri, int rot,
                 bool essential);
// The packet-local index of the vertex, appending it when new; -1 for none.
int GetPacketVertexIdx(qel_CUtilMemPool* pool, qel_CToolPrepRtPacket* packet, qel_CToolPrepVertex* vertex);

// After packetising, in this order: the essential counts, the opposite lists (has_opp),
// the neighbour extras and lists (has_neigh), the limit warnings.
void RecordEssentialCnts(qel_CToolPrepRtVariant* rt_variant);
void BuildOppLists(qel_CUtilMemPool* pool, qel_CToolPrepRtVariant* rt_variant);
void BuildNeighLists(qel_CToolPrepRtPacketEnv& env);
void ReportPacketLimits(qel_CUtilMsgHandler* handler, const qel_CToolPrepRtModel* rt_model,
                        const qel_CToolPrepRtVariant* rt_variant);

// The optimised choice of the next triangle (defined with the vertex order optimisation):
// from the current packet (or none), the last vertex it received (or none), the remaining
// triangles of the family and the pack entry's distance scores.
qel_CToolPrepRtChoice ChooseNext(qel_CToolPrepRtPacketEnv& env, const qel_CToolPrepRtPacket* packet,
                                 const qel_CToolPrepVertex* last_vertex, const qel_CToolPrepRtTriSet* remaining,
                                 const qel_CToolPrepRtFamily* rt_family, const qel_CToolPrepCfgPack* pack);

// ---------------------------------------------------------------------------
// Runtime files and the index (tool_prep_write.cpp).

void WriteRtVariant(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtVariant* rt_variant);
void WriteRtModel(qel_CUtilSnkSeqWrite* snk, const qel_CToolPrepRtModel* rt_model);
// The model's chunk content of the log; nothing without log or model.
void WriteIndexEntry(const qel_CToolPrepCfg* cfg, qel_CUtilSnkSeqWrite* log_snk, const qel_CToolPrepRtModel* rt_model);
