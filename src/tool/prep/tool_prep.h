// Shared types and operations of the prepare tool, grouped by the source that defines them.
#pragma once

#include <functional>
#include <set>
#include <vector>

#include "tool/prep/tool_prep_frm.h"
#include "util/cont/util_array.h"
#include "util/cont/util_staticarray.h"
#include "util/mempool/util_mempool.h"
#include "util/mempool/util_mempool_array.h"
#include "util/mempool/util_mempool_map.h"
#include "util/mempool/util_mempool_set.h"
#include "util/snk/util_snk.h"
#include "util/util_file.h"
#include "util/util_msg.h"

// ---------------------------------------------------------------------------
// Source model records (tool_prep_model.cpp). All live in a memory pool and are
// never freed one by one; lists are pool arrays held through pointers (none = empty).

struct qel_CToolPrepFamily;
struct qel_CToolPrepVertex;
struct qel_CToolPrepFace;

using qel_CToolPrepKindSet = qel_CUtilMemPoolSet<qel_CUtilCoStr>;
using qel_CToolPrepBoneWghMap = qel_CUtilMemPoolMap<qel_CUtilCoStr, float>;

struct qel_CToolPrepLayer {
  qel_CUtilCoStr tex_name, wrap_x, wrap_y, wrap_z, filter;
  static qel_CToolPrepLayer* Create(qel_CUtilMemPool* pool);
};

struct qel_CToolPrepFamily {
  qel_CUtilMemPoolArray<qel_CToolPrepLayer*>* layer_array = nullptr;
  qel_CUtilCoStr mtl;
  float frict = 0;
  float softness = 0;
  float bounce = 0;
  static qel_CToolPrepFamily* Create(qel_CUtilMemPool* pool);
};

struct qel_CToolPrepBone {
  qel_CUtilCoStr name;
  qel_CToolPrepVec3 transl;
  qel_CToolPrepQuat quat;  // (0, 0, 0, 0) until the reader sets the identity
  static qel_CToolPrepBone* Create(qel_CUtilMemPool* pool);
};

struct qel_CToolPrepVertex {
  qel_CToolPrepFrmVec3 point;
  qel_CToolPrepFrmVec3 normal;
  qel_CToolPrepFrmVec3 tangentu;
  qel_CToolPrepFrmVec3 tangentv;
  qel_CToolPrepFrmVec4 coloralpha;
  qel_CUtilMemPoolArray<qel_CToolPrepFrmVec2> tex_coord_array;
  qel_CToolPrepBoneWghMap* bone_wgh_map = nullptr;  // by bone name; none = no weights
  uint64_t serial = 0;  // creation order within the run: the identity order of records
  static qel_CToolPrepVertex* Create(qel_CUtilMemPool* pool);
};

struct qel_CToolPrepFace {
  qel_CToolPrepFamily* family = nullptr;
  qel_CUtilCoStr label;
  // slot i of opp_array and neigh_array belongs to the edge from corner (i + 1) % 3 to (i + 2) % 3
  qel_CUtilStaticArray<qel_CToolPrepVertex*, 3> vertex_array;
  qel_CUtilStaticArray<qel_CToolPrepVertex*, 3> opp_array;
  qel_CUtilStaticArray<qel_CToolPrepFace*, 3> neigh_array;
  uint64_t serial = 0;  // creation order within the run: the identity order of records
  static qel_CToolPrepFace* Create(qel_CUtilMemPool* pool);
};

struct qel_CToolPrepPrimSphere {
  qel_CToolPrepFamily* family = nullptr;
  qel_CToolPrepVec3 center;
  float radius = 0;
};
struct qel_CToolPrepPrimCapsule {
  qel_CToolPrepFamily* family = nullptr;
  qel_CToolPrepVec3 start;
  qel_CToolPrepVec3 end;
  float radius = 0;
};
struct qel_CToolPrepPrimBox {
  qel_CToolPrepFamily* family = nullptr;
  qel_CToolPrepVec3 center;
  qel_CToolPrepQuat quat;
  qel_CToolPrepVec3 locextend;
};

struct qel_CToolPrepVariant {
  qel_CToolPrepKindSet* kind_set = nullptr;
  float prec = 0;
  int surf_chan = -1;
  float seal_tol = 0;
  qel_CToolPrepFrmFloat key;
  qel_CUtilMemPoolArray<qel_CToolPrepFace*>* face_array = nullptr;
  qel_CUtilMemPoolArray<qel_CToolPrepPrimSphere*>* prim_sphere_array = nullptr;
  qel_CUtilMemPoolArray<qel_CToolPrepPrimCapsule*>* prim_capsule_array = nullptr;
  qel_CUtilMemPoolArray<qel_CToolPrepPrimBox*>* prim_box_array = nullptr;
  bool could_more_prim = false;
  qel_CUtilInitBool has_normal;
  qel_CUtilInitBool has_tangentu;
  qel_CUtilInitBool has_tangentv;
  qel_CUtilInitBool has_coloralpha;
  qel_CUtilInitBool has_bones;
  qel_CUtilInitBool has_opp;
  qel_CUtilInitBool has_neigh;
  qel_CUtilInitBool closed;
  qel_CUtilInitBool sealed;
  qel_CUtilInitBool caulked;
  static qel_CToolPrepVariant* Create(qel_CUtilMemPool* pool);
};

using qel_CToolPrepVariantArray = qel_CUtilMemPoolArray<qel_CToolPrepVariant*>;

struct qel_CToolPrepModel {
  qel_CUtilCoStr source;
  qel_CUtilCoStr name;
  float range[2] = {0, 0};
  qel_CUtilMemPoolArray<qel_CToolPrepBone*>* bone_array = nullptr;
  qel_CToolPrepVariantArray* model_variant_array = nullptr;
  static qel_CToolPrepModel* Create(qel_CUtilMemPool* pool);
};

using qel_CToolPrepModelArray = qel_CUtilMemPoolArray<qel_CToolPrepModel*>;

// ---------------------------------------------------------------------------
// Configuration (tool_prep_cfg.cpp).

class qel_CToolPrepCfgPack : public qel_CUtilPtrBase {
 public:
  qel_CUtilStr kind_pat_info, kind_pat;
  qel_CUtilStr usage_pat_info, usage_pat;
  qel_CUtilStr usage_set_info;
  qel_CUtilArray<qel_CUtilStr> usage_set;
  int packet_max_vert_cnt = 0;
  int packet_max_tri_cnt = 0;
  int packet_max_bone_cnt = 0;
  qel_CUtilArray<float> vertex_dist_score_array;

  void Read(qel_CUtilMsgHandler* handler, qel_CUtilSnkChunk* chunk);
};

class qel_CToolPrepCfg : public qel_CUtilPtrBase {
 public:
  bool optimize = false;
  qel_CUtilInitBool binary;
  float process_msg_step = 0;
  qel_CUtilStr normal_gen_kind_pat_info, normal_gen_kind_pat;
  qel_CUtilStr normal_new_kind;
  qel_CUtilStr tangentu_gen_kind_pat_info, tangentu_gen_kind_pat;
  qel_CUtilStr tangentv_gen_kind_pat_info, tangentv_gen_kind_pat;
  qel_CUtilStr tangent_new_kind;
  qel_CUtilStr partic_gen_kind_pat_info, partic_gen_kind_pat;
  qel_CUtilStr partic_new_kind;
  qel_CUtilStr seal_gen_kind_pat_info, seal_gen_kind_pat;
  qel_CUtilStr seal_caulk_kind_pat_info, seal_caulk_kind_pat;
  qel_CUtilStr seal_new_kind;
  qel_CUtilStr opp_gen_kind_pat_info, opp_gen_kind_pat;
  qel_CUtilStr opp_new_kind;
  qel_CUtilStr neigh_gen_kind_pat_info, neigh_gen_kind_pat;
  qel_CUtilStr neigh_new_kind;
  qel_CUtilPtrArray<qel_CToolPrepCfgPack> pack_array;

  void Read(qel_CUtilMsgHandler* handler, qel_CUtilSnkChunk* chunk);
};

// ---------------------------------------------------------------------------
// Kinds, clones, vertex orderings and the stage frame (tool_prep_kind.cpp).

bool IsKindMatching(qel_CUtilMsgHandler* handler, const qel_CUtilStr& info, const qel_CUtilStr& pattern,
                    const qel_CToolPrepVariant* variant);
// the set's insertion result (true when the kind was present)
bool AddKind(qel_CUtilMemPool* pool, qel_CToolPrepVariant* variant, qel_CUtilCoStr kind);
void AppendVariant(qel_CUtilMemPool* pool, qel_CToolPrepVariantArray*& array, qel_CToolPrepVariant* variant);
// quoted kinds separated by one blank, "<none>" for an absent or empty set
qel_CUtilStr StrOfKindSet(const qel_CToolPrepKindSet* kind_set);

qel_CToolPrepModel* CloneModel(qel_CUtilMemPool* pool, const qel_CToolPrepModel* model);
qel_CToolPrepVariant* CloneVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant);
qel_CToolPrepFace* CloneFace(qel_CUtilMemPool* pool, const qel_CToolPrepFace* face);
qel_CToolPrepFace* CloneFaceFull(qel_CUtilMemPool* pool, const qel_CToolPrepFace* face);
qel_CToolPrepVertex* CloneVertex(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* vertex);
qel_CToolPrepVertex* CloneVertexNoBones(qel_CUtilMemPool* pool, const qel_CToolPrepVertex* vertex);

int CompareVertexPos(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b);
int CompareVertexPosNormal(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b);
int CompareVertexAll(const qel_CToolPrepVertex* a, const qel_CToolPrepVertex* b);

// The stage frame: clones the model; each variant that select accepts is replaced by the
// worker's result (new_kind empty) or followed by it with the kinds {new_kind}. select is
// called for a variant right before the worker runs on it.
qel_CToolPrepModel* RunStage(qel_CUtilMemPool* pool, const qel_CToolPrepModel* model, const qel_CUtilStr& new_kind,
                             const std::function<bool(qel_CToolPrepVariant*)>& select,
                             const std::function<qel_CToolPrepVariant*(qel_CToolPrepVariant*)>& worker);

// The model's name as text (empty for none).
qel_CUtilStr ModelNameOf(const qel_CToolPrepModel* model);

// ---------------------------------------------------------------------------
// Source model reader (tool_prep_load.cpp).

qel_CToolPrepModelArray* LoadModels(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, qel_CUtilInStream* stream);

// ---------------------------------------------------------------------------
// Generation stages. Each returns a new model and leaves its input unchanged.

// tool_prep_normal.cpp
qel_CToolPrepModel* GenNormal(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                              const qel_CToolPrepModel* model);
qel_CToolPrepVariant* GenNormalVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                       const qel_CToolPrepVariant* variant, const qel_CUtilStr& model_name);
qel_CToolPrepModel* GenOpp(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                           const qel_CToolPrepModel* model);
// The opposite and neighbour workers report nothing; they take the handler as every worker does.
qel_CToolPrepVariant* GenOppVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                    const qel_CToolPrepVariant* variant);
qel_CToolPrepModel* GenNeigh(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                             const qel_CToolPrepModel* model);
qel_CToolPrepVariant* GenNeighVariant(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                      const qel_CToolPrepVariant* variant);

// tool_prep_tangent.cpp
qel_CToolPrepModel* GenTangent(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                               const qel_CToolPrepModel* model);
qel_CToolPrepVariant* GenTangentVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, int surf_chan,
                                        bool gen_u, bool gen_v);

// tool_prep_partic.cpp
qel_CToolPrepModel* GenPartic(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                              const qel_CToolPrepModel* model);
qel_CToolPrepVariant* GenParticVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant);

// tool_prep_seal.cpp
qel_CToolPrepModel* GenSeal(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                            const qel_CToolPrepModel* model);
qel_CToolPrepVariant* GenSealVariant(qel_CUtilMemPool* pool, const qel_CToolPrepVariant* variant, bool caulk);

// ---------------------------------------------------------------------------
// Model check (tool_prep_check.cpp).

// one flag per kind of broken attribute or primitive, in report order
struct qel_CToolPrepCheckFindings {
  qel_CUtilInitBool point, normal, tangentu, tangentv, coloralpha, tex_coord, bone_wgh;
  qel_CUtilInitBool prim_sphere, prim_capsule, prim_box;
};

bool CheckModel(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, qel_CToolPrepModel* model);
bool CheckVariant(qel_CToolPrepVariant* variant, qel_CToolPrepCheckFindings& findings);
bool CheckFace(qel_CToolPrepFace* face, qel_CToolPrepCheckFindings& findings);
bool CheckVertex(qel_CToolPrepVertex* vertex, qel_CToolPrepCheckFindings& findings);
// Removes the primitives with a non-finite value from the variant's lists; true when none was.
bool CheckPrims(qel_CToolPrepVariant* variant, qel_CToolPrepCheckFindings& findings);

// ---------------------------------------------------------------------------
// Model pipeline (tool_prep_pipeline.cpp).

// Files a run has written or will write, so that no model's files replace another's.
using qel_CToolPrepPathSet = std::set<qel_CUtilStr>;

// A model the run wrote: its model file and how many variant files it has.
struct qel_CToolPrepWrittenModel {
  qel_CUtilStr path;
  int variant_cnt = 0;
};

// Where the pipeline takes its models from: model i read into the pool given (called in
// model order, one call at a time, from the thread that runs the pipeline), reporting to
// the handler given, its vertices and faces into the bulk pool given (which goes once the
// stages have replaced them) where the feed can. Models whose records share one pool (frame
// values allocate from the pool of their operands) are worked on one at a time.
struct qel_CToolPrepModelFeed {
  int model_cnt = 0;
  std::function<qel_CToolPrepModel*(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, qel_CUtilMemPool* bulk,
                                    int i)>
      read;
  // called after each batch of models is read (none: nothing to do)
  std::function<void()> after_read;
  bool one_at_a_time = false;
  // Optional, in place of read: model i's reader, made in the model's turn on the running
  // thread and let go there, whose call (on a worker) reads the model into the pools given
  // as read would; read_size then gives the pool bytes model i takes as read.
  std::function<std::function<qel_CToolPrepModel*(qel_CUtilMemPool* pool, qel_CUtilMemPool* bulk)>(int i)> fork;
  std::function<size_t(int i)> read_size;
  // called once the workers are done with the models [first, end) (none: nothing to do)
  std::function<void(int first, int end)> after_work;
  // pool bytes as read from which a model's stages make their records in pools of their own,
  // each let go once the stages after it have replaced what it holds (0: every model)
  size_t own_stage_pool_bytes = size_t(4) << 20;
};

// Runs every model through the stages, the check, the build and the writer. Models are
// read a few at a time and worked on at once, each in a pool and with a message recorder
// of its own; the models are then written one after another in source order, each after
// its recorded messages, so that files, log and messages are those of a one-thread run.
// The log receives "model_array" with one chunk per written model. Returns the written
// models in the order written.
std::vector<qel_CToolPrepWrittenModel> RunPipeline(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                                   const qel_CToolPrepModelFeed& feed, const qel_CUtilStr& ModelBase,
                                                   qel_CUtilSnkSeqWrite* LogSnk, qel_CToolPrepPathSet& sTakenPath);
// The same over models already read into pool, the stages of each in pools of their own.
std::vector<qel_CToolPrepWrittenModel> RunPipeline(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                                   const qel_CToolPrepCfg* cfg,
                                                   const qel_CToolPrepModelArray* model_array,
                                                   const qel_CUtilStr& ModelBase, qel_CUtilSnkSeqWrite* LogSnk,
                                                   qel_CToolPrepPathSet& sTakenPath);

// ---------------------------------------------------------------------------
// Runtime build and output (tool_prep_variant.cpp and its companions; records in
// tool_prep_store.h).

struct qel_CToolPrepRtModel;
struct qel_CToolPrepRtVariant;

// Where the runtime variants of a model built at once go as each is built, on the thread
// that built it, so that no model's output is held whole. start is called once, before any
// variant is built, with how many will be, and tells whether they go to write; write then
// gets each at its place in the model's list (its file) and keeps what goes wrong with it
// (it must not throw). The variant is let go after it: the model keeps its summary, what
// the model file and the index read.
struct qel_CToolPrepRtVariantSink {
  std::function<bool(int variant_cnt)> start;
  std::function<void(int place, const qel_CToolPrepRtVariant* rt_variant)> write;
  // then (none: nothing to do) with the variant's index in the model's list: nothing of the
  // build reads that source variant any more
  std::function<void(int variant_idx)> done;
};

// Without variant_pools, the variants are built one after the other, their rank tables,
// triangle lists and packets left in pool. With it, they are built at once, each in a pool
// of its own added there (to be kept as long as the model), with a scratch pool for those
// that goes when it is built (the variant's rank_table, each family's tri_rec_array and
// packet_rec_array then empty), and go to the sink where it takes them; the reports come in
// the order of the build one variant after the other.
qel_CToolPrepRtModel* BuildRtModel(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                                   qel_CToolPrepModel* model,
                                   std::vector<qel_CUtilPtr<qel_CUtilMemPool>>* variant_pools = nullptr,
                                   const qel_CToolPrepRtVariantSink* sink = nullptr);
int GetRtVariantCnt(const qel_CToolPrepRtModel* rt_model);

// File names (tool_prep_naming.cpp). A variant's file: the model path with "$" and the
// variant index before its suffix.
qel_CUtilStr RtVariantPath(const qel_CUtilStr& model_path, int variant_idx);
// The files of a model with variant_cnt variants: the model file, then each variant's.
std::vector<qel_CUtilStr> RtFilePaths(const qel_CUtilStr& model_path, int variant_cnt);
// Removes, beside each written model's file, the regular files named as its variant files
// of index variant_cnt and above (an earlier run's), never a file of taken (the run's own);
// each folder is listed once. Call it once the written files are in place. Reports each
// removal and what it cannot remove.
void RemoveStaleVariantFiles(qel_CUtilMsgHandler* handler, const std::vector<qel_CToolPrepWrittenModel>& written,
                             const qel_CToolPrepPathSet& taken);

// Writes the variant files, the model file and the log's chunk of the model
// (tool_prep_rtfiles.cpp).
void WriteRtFiles(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, const qel_CToolPrepCfg* cfg,
                  qel_CUtilSnkSeqWrite* log_snk, const qel_CUtilStr& model_path, qel_CToolPrepRtModel* rt_model);
// The same to the files of paths, as RtFilePaths gives them.
void WriteRtFiles(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg, qel_CUtilSnkSeqWrite* log_snk,
                  const std::vector<qel_CUtilStr>& paths, qel_CToolPrepRtModel* rt_model);
// Writes the variant files and the model file to paths, at once, each reported, written to
// the end and flushed but not closed; each goes to done in that order, to be closed
// (committed) or released (left out) later, the reports coming as if written one after the
// other. The log's chunk is not written.
void WriteRtFilesUncommitted(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                             const std::vector<qel_CUtilStr>& paths, const qel_CToolPrepRtModel* rt_model,
                             const std::function<void(qel_CUtilPtr<qel_CUtilDestFile>)>& done);
// One file of those, on its own: the variant at place (its file path) of the model named
// model_name, or the model file; reported, written to the end and flushed, not closed.
qel_CUtilPtr<qel_CUtilDestFile> WriteRtVariantFileUncommitted(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                                              const qel_CUtilStr& path, const qel_CUtilStr& model_name,
                                                              int place, const qel_CToolPrepRtVariant* rt_variant);
qel_CUtilPtr<qel_CUtilDestFile> WriteRtModelFileUncommitted(qel_CUtilMsgHandler* handler, const qel_CToolPrepCfg* cfg,
                                                            const qel_CUtilStr& path,
                                                            const qel_CToolPrepRtModel* rt_model);
