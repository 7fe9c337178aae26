// Source model records: construction in the pool with their defaults.
#include "tool/prep/tool_prep.h"

// Each factory constructs its record in the caller's pool, and only vertices and faces also draw a
// serial from it.
qel_CToolPrepLayer* qel_CToolPrepLayer::Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepLayer>(pool); }

qel_CToolPrepFamily* qel_CToolPrepFamily::Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepFamily>(pool); }

qel_CToolPrepBone* qel_CToolPrepBone::Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepBone>(pool); }

qel_CToolPrepVertex* qel_CToolPrepVertex::Create(qel_CUtilMemPool* pool) {
  qel_CToolPrepVertex* v = qel_PoolNew<qel_CToolPrepVertex>(pool);
  // Drawing a serial advances the pool's counter, so creation order decides the numbering.
  v->serial = pool->NextSerial();
  return v;
}

qel_CToolPrepFace* qel_CToolPrepFace::Create(qel_CUtilMemPool* pool) {
  qel_CToolPrepFace* f = qel_PoolNew<qel_CToolPrepFace>(pool);
  // Faces draw from the same counter as vertices: a face numbered n, then three new vertices,
  // gives them n+1 to n+3.
  f->serial = pool->NextSerial();
  return f;
}

qel_CToolPrepVariant* qel_CToolPrepVariant::Create(qel_CUtilMemPool* pool) {
  return qel_PoolNew<qel_CToolPrepVariant>(pool);
}

qel_CToolPrepModel* qel_CToolPrepModel::Create(qel_CUtilMemPool* pool) { return qel_PoolNew<qel_CToolPrepModel>(pool); }
