// Vertex and triangle keys, and the rank table that numbers a runtime variant's records by them.
#pragma once

#include <vector>

#include "tool/prep/tool_prep.h"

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

// The triangle records of one runtime variant (its faces and every neighbour they reach) in
// key order, and the vertices of their corners and opposite vertices numbered by key: equal
// keys share a rank and ranks ascend with the keys. Pool-resident; read only once built.
struct qel_CToolPrepRtRankTable {
  // per record
  qel_CUtilMemPoolArray<qel_CToolPrepFace*> tri_face;
  qel_CUtilMemPoolArray<float> tri_hash;
  qel_CUtilMemPoolArray<int> tri_rank;
  qel_CUtilMemPoolArray<int> tri_vert;   // 6 per record: ranks of corners 0-2 and opposite vertices 0-2, -1 for none
  qel_CUtilMemPoolArray<int> tri_neigh;  // 3 per record: the neighbour's record, -1 for none
  int tri_rank_cnt = 0;
  // per vertex rank: a record of that key (none for the absent vertex) and its hash
  qel_CUtilMemPoolArray<qel_CToolPrepVertex*> rank_vertex;
  qel_CUtilMemPoolArray<float> rank_vertex_hash;

  int GetRecCnt() const { return tri_face.GetCnt(); }
  int GetVertexRankCnt() const { return rank_vertex.GetCnt(); }
  const int* VertsOf(int rec) const { return tri_vert.GetPtrRaw() + 6 * rec; }
  const int* NeighsOf(int rec) const { return tri_neigh.GetPtrRaw() + 3 * rec; }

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
// The record of this face; -1 when it has none.
int FindTriRec(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepFace* tri);
// The rank of the face's key; -1 for none or a key the table does not know.
int FindTriRank(const qel_CToolPrepRtRankTable* table, const qel_CToolPrepFace* tri);
