// Packet building: the open packet of a runtime variant, the placement loop over a family, extras and limit warnings.
#include "tool/prep/tool_prep_packet.h"

#include <algorithm>
#include <cassert>

#include "tool/prep/tool_prep_bone.h"
#include "tool/prep/tool_prep_par.h"
#include "util/util_time.h"

namespace {

// vertices one triangle can bring: corners, opposite vertices, corners of three neighbours
constexpr int kMaxTriVertices = 3 + 3 + 9;
// triangles one triangle can bring: itself and three neighbours
constexpr int kMaxTriTris = 1 + 3;

// Appends r to the first cnt entries of list unless it is there or below 0.
void AddDistinct(int* list, int& cnt, int r) {
  // A rank below 0 stands for no vertex and must not get into the list, since Fits uses the
  // entries as indexes into the slot arrays.
  if (r < 0) return;
  for (int k = 0; k < cnt; ++k)
    if (list[k] == r) return;
  // There is no bounds check here; the caller's array has to hold the worst case, 15 vertex ranks
  // or 4 triangle ranks in Fits.
  list[cnt++] = r;
}

// A limit of 0 or less means unlimited, and a count equal to the limit still passes: with limit
// 64, 64 is silent and 65 is reported. The texts number their infos from [1], so info 0 stays
// empty.
void ReportLimit(qel_CUtilMsgHandler* handler, const qel_CToolPrepRtModel* rt_model, const char* code,
                 const char* text, int limit, int cnt) {
  if (limit <= 0 || cnt <= limit) return;
  qel_CUtilMsgHandler::ReportOf(
      handler, qel_MSG_ERROR,
      qel_CUtilMsg(code, text, {qel_CUtilStr(), RtModelNameOf(rt_model), StrOfInt(limit, 0, 0), StrOfInt(cnt, 0, 0)}));
}

// Walks the family's record list by position. The position moves in Placed, not in Next, so asking
// twice without placing gives the same triangle again. The family is borrowed and has to outlive
// the chooser.
class KeyOrderChooser : public qel_CToolPrepRtChooser {
 public:
  explicit KeyOrderChooser(const qel_CToolPrepRtFamily* rt_family) : m_RtFamily(rt_family) {}
  qel_CToolPrepRtChoice Next(qel_CToolPrepRtPacketBuilder&) override {
    // No range check: PlaceFamily asks once per triangle of the family, which keeps m_Placed below
    // the list's count.
    return {m_RtFamily->tri_rec_array.FetchAtRaw(m_Placed), 0};
  }
  void Placed(const qel_CToolPrepRtPacketBuilder&, const qel_CToolPrepRtChoice&, bool) override { ++m_Placed; }

 private:
  const qel_CToolPrepRtFamily* m_RtFamily;
  int m_Placed = 0;
};

// EndEssential has to come first: it works on the open packet and looks up vertices through the
// slots that Close resets.
void CloseInto(qel_CToolPrepRtPacketBuilder& builder, qel_CToolPrepRtFamily* rt_family) {
  builder.EndEssential();
  rt_family->packet_rec_array.InsertBack(builder.GetPool(), builder.Close());
}

// The family's progress report, one message whose changing infos are set per report.
class FamilyProgress {
 public:
  // The initialisers build on one another (handler before m_Shown, m_Total before m_TotalText
  // before m_Msg), so the fields must stay declared in this order.
  FamilyProgress(const qel_CToolPrepRtPacketBuilder& builder, const qel_CToolPrepCfg* cfg, int variant_idx,
                 int variant_cnt, const qel_CToolPrepRtFamily* rt_family, int family_idx, int family_cnt)
      : m_Handler(builder.GetHandler()),
        m_Shown(m_Handler && m_Handler->IsKindEvaluated(qel_MSG_INFO)),
        m_RtFamily(rt_family),
        m_Step(cfg ? cfg->process_msg_step : 0),
        m_Total(rt_family->tri_rec_array.GetCnt()),
        m_TotalText(StrOfIntps(m_Total, 0, 0)),
        m_Msg("tool/prep/tool_prep_store.calcfamily_progress",
              "Generating output data ('[1]') for model '[2]', variant [3] of [4], family [5] of [6]: [7] "
              "packets, [8] of [9] triangles, [10]% done...",
              {qel_CUtilStr(), cfg && cfg->optimize ? "optimized" : "unoptimized",
               RtModelNameOf(builder.GetRtModel()), StrOfInt(variant_idx + 1, 0, 0), StrOfInt(variant_cnt, 0, 0),
               StrOfInt(family_idx + 1, 0, 0), StrOfInt(family_cnt, 0, 0), qel_CUtilStr(), qel_CUtilStr(),
               m_TotalText, qel_CUtilStr()}) {}

  // Called before each placement with the number placed so far, so the last call of a family of
  // 200 says 199; the full count is left to ReportDone.
  void Report(int placed) {
    // with no step every iteration reports, whatever the clock says
    if (m_Step > 0) {
      m_Elapsed += m_Time.Update();
      // Below the step the time stays in m_Elapsed and adds up over the calls. Once a step is
      // reached the sum restarts at 0, and any excess over the step is dropped.
      if (m_Step > m_Elapsed) return;
      m_Elapsed = 0;
    }
    // a report nobody takes into account is not made
    if (!m_Shown) return;
    // m_Total cannot be 0 here, because the placement loop that calls this does not run for an
    // empty family. 50 placed of 200 gives 0.25, shown as 25 percent.
    float done = static_cast<float>(placed) / static_cast<float>(m_Total);
    // the packet count changes rarely
    if (m_PacketCnt != m_RtFamily->packet_rec_array.GetCnt()) {
      m_PacketCnt = m_RtFamily->packet_rec_array.GetCnt();
      // Info numbers match the bracketed numbers of the text: 7 is the packet count, 8 the
      // triangles placed, 10 the percentage. The other infos keep their values from the
      // constructor.
      m_Msg.SetInfo(7, StrOfIntps(m_PacketCnt, 0, 0));
    }
    m_Msg.SetInfo(8, StrOfIntps(placed, 0, 0));
    m_Msg.SetInfo(10, StrOfFloat(100 * done, 0, 0, 3));
    m_Handler->Report(qel_MSG_INFO, m_Msg);
  }

  // Ignores the time step, so a family finished within one step is still reported. The packet
  // count is read anew, because the last packet is closed after the last Report.
  void ReportDone() const {
    qel_CUtilMsgHandler::ReportOf(
        m_Handler, qel_MSG_INFO,
        qel_CUtilMsg("tool/prep/tool_prep_store.calcfamily_done",
                     "Finished output data ('[1]') for model '[2]', variant [3] of [4], family [5] of [6]. [7] packets, "
                     "[8] triangles.",
                     {qel_CUtilStr(), m_Msg.GetInfo(1), m_Msg.GetInfo(2), m_Msg.GetInfo(3), m_Msg.GetInfo(4),
                      m_Msg.GetInfo(5), m_Msg.GetInfo(6), StrOfIntps(m_RtFamily->packet_rec_array.GetCnt(), 0, 0),
                      m_TotalText}));
  }

 private:
  qel_CUtilMsgHandler* m_Handler;
  bool m_Shown;
  const qel_CToolPrepRtFamily* m_RtFamily;
  float m_Step;
  int m_Total;
  qel_CUtilStr m_TotalText;
  qel_CUtilMsg m_Msg;
  float m_Elapsed = 0;
  qel_CUtilTimeState m_Time;
  // Starts at a value no count can have, so the first report fills info 7 even while the family
  // has 0 closed packets.
  int m_PacketCnt = -1;
};

// The latest essential rotation of every triangle rank; -1 for one essential nowhere.
std::vector<int> HomeRotations(const qel_CToolPrepRtRankTable* t, const qel_CToolPrepRtVariant* rv) {
  // Indexed by triangle rank, not by record, so records of equal rank share an entry and the one
  // visited last wins. Going only up to tri_ess_cnt keeps extras from setting a rotation.
  std::vector<int> home(static_cast<size_t>(t ? t->tri_rank_cnt : 0), -1);
  for (const qel_CToolPrepRtFamily* rf : rv->family_rec_array)
    for (const qel_CToolPrepRtPacket* p : rf->packet_rec_array)
      for (int i = 0; i < p->tri_ess_cnt; ++i)
        home[t->tri_rank.FetchAtRaw(p->tri_rec_array.FetchAtRaw(i))] = p->rot_array.FetchAtRaw(i);
  return home;
}

// The open packet's neighbour lists: per essential corner, the packet position of the
// neighbour across its edge, -1 where the packet does not hold one.
void AppendNeighLists(qel_CToolPrepRtPacketBuilder& builder, qel_CToolPrepRtPacket* p) {
  // Needs p to be the builder's open packet with its extras already placed, because GetTriSlot
  // answers for the open packet alone.
  const qel_CToolPrepRtRankTable* t = builder.GetTable();
  p->neigh_array.Reserve(builder.GetPool(), 3 * p->tri_ess_cnt);
  for (int i = 0; i < p->tri_ess_cnt; ++i) {
    const int* neigh = t->NeighsOf(p->tri_rec_array.FetchAtRaw(i));
    int rot = p->rot_array.FetchAtRaw(i);
    for (int c = 0; c < 3; ++c) {
      // Follows the corner order of the index list: with rotation 1, corners 0, 1, 2 read the
      // neighbours 1, 2, 0.
      int n = neigh[(c + rot) % 3];
      // The lookup goes by rank, so a neighbour counts as held when any record of the same rank
      // was placed.
      int slot = n >= 0 ? builder.GetTriSlot(t->tri_rank.FetchAtRaw(n)) : -1;
      p->neigh_array.InsertBack(builder.GetPool(), slot);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The open packet.

qel_CToolPrepRtPacketBuilder::qel_CToolPrepRtPacketBuilder(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                                                           const qel_CToolPrepRtModel* rt_model,
                                                           const qel_CToolPrepRtVariant* rt_variant)
    : m_Handler(handler), m_Pool(pool), m_RtModel(rt_model), m_RtVariant(rt_variant), m_Table(rt_variant->rank_table) {
  // Without a rank table the arrays stay empty, and no triangle can then be placed or looked up.
  const size_t vrank_cnt = m_Table ? static_cast<size_t>(m_Table->GetVertexRankCnt()) : 0;
  const size_t trank_cnt = m_Table ? static_cast<size_t>(m_Table->tri_rank_cnt) : 0;
  m_VertexSlot.assign(vrank_cnt, -1);
  m_VertexExpected.assign(vrank_cnt, 0);
  m_TriSlot.assign(trank_cnt, -1);
  m_TriExpected.assign(trank_cnt, 0);
}

void qel_CToolPrepRtPacketBuilder::Open(qel_CToolPrepRtPacket* packet) {
  // A second packet would mix its entries with the first one's, as the slot arrays describe a
  // single packet.
  assert(!m_Packet && "one packet open at a time");
  m_Packet = packet ? packet : qel_CToolPrepRtPacket::Create(m_Pool);
  const qel_CToolPrepRtPacket& p = *m_Packet;
  // Close left the slots at -1, so filling in the packet's own entries restores its membership
  // completely.
  for (int x = 0; x < p.vertex_rank_array.GetCnt(); ++x) m_VertexSlot[p.vertex_rank_array.FetchAtRaw(x)] = x;
  // Earlier index positions are not rebuilt: in a reopened packet a vertex reads -1 until it is
  // placed again.
  m_VertexLast.assign(static_cast<size_t>(p.vertex_array.GetCnt()), -1);
  for (int i = 0; i < p.tri_rec_array.GetCnt(); ++i)
    m_TriSlot[m_Table->tri_rank.FetchAtRaw(p.tri_rec_array.FetchAtRaw(i))] = i;
  // A triangle expected early may have been placed essential later in the same packet. It is still
  // in the pending list but held by now, so it must not be counted as expected.
  for (int rec : p.pend_tri_rec_array) {
    int r = m_Table->tri_rank.FetchAtRaw(rec);
    if (m_TriSlot[r] >= 0 || m_TriExpected[r]) continue;
    m_TriExpected[r] = 1;
    ++m_ExpectedTriCnt;
  }
  // Has to be set before ReserveLists, which picks its sizes by it; Close reads it as well.
  m_Reopened = packet != nullptr;
  m_OpenVertexCnt = p.vertex_array.GetCnt();
  ReserveLists();
}

void qel_CToolPrepRtPacketBuilder::ReserveLists() {
  qel_CToolPrepRtPacket& p = *m_Packet;
  // a reopened packet takes at most the triangles it expects
  const int tri_cnt = m_Reopened ? p.tri_array.GetCnt() + m_ExpectedTriCnt : m_FreshTriCnt;
  // The vertices that extras will add are unknown here, so the number added to the previously
  // reopened packet serves as the estimate. It affects reservation only; the lists can still grow.
  const int vert_cnt = m_Reopened ? p.vertex_array.GetCnt() + m_AddedVertexCnt : m_FreshVertexCnt;
  p.tri_array.Reserve(m_Pool, tri_cnt);
  p.rot_array.Reserve(m_Pool, tri_cnt);
  p.tri_rec_array.Reserve(m_Pool, tri_cnt);
  p.idx_array.Reserve(m_Pool, 3 * tri_cnt);
  p.vertex_array.Reserve(m_Pool, vert_cnt);
  p.vertex_rank_array.Reserve(m_Pool, vert_cnt);
  // A reopened packet's pending list does not grow, since extras are placed non-essential and so
  // expect no further triangles.
  if (!m_Reopened) p.pend_tri_rec_array.Reserve(m_Pool, m_FreshPendCnt);
}

// Needs an open packet. It changes no membership, but leaves the triangle's bones in m_Bones,
// where Place finds them again.
bool qel_CToolPrepRtPacketBuilder::Fits(int rec) {
  const qel_CToolPrepRtVariant& rv = *m_RtVariant;
  const int* vert = m_Table->VertsOf(rec);
  const int* neigh = m_Table->NeighsOf(rec);

  if (rv.packet_max_vert_cnt > 0) {
    int ranks[kMaxTriVertices];
    int cnt = 0;
    for (int k = 0; k < 6; ++k) AddDistinct(ranks, cnt, vert[k]);
    // Counts all three corners of each neighbour, while Place later expects just the corner facing
    // the triangle. The estimate can be too high but not too low, so the extras find room as well.
    for (int k = 0; k < 3; ++k)
      if (neigh[k] >= 0)
        for (int j = 0; j < 3; ++j) AddDistinct(ranks, cnt, m_Table->VertsOf(neigh[k])[j]);
    int fresh = 0;
    for (int k = 0; k < cnt; ++k)
      if (m_VertexSlot[ranks[k]] < 0 && !m_VertexExpected[ranks[k]]) ++fresh;
    // Expected vertices are in the sum already and therefore not fresh. With 20 held, 3 expected
    // and 2 fresh the sum is 25: too many for a limit of 24, accepted for 25.
    if (m_Packet->vertex_array.GetCnt() + m_ExpectedVertexCnt + fresh > rv.packet_max_vert_cnt) return false;
  }

  if (rv.packet_max_tri_cnt > 0) {
    int ranks[kMaxTriTris];
    int cnt = 0;
    AddDistinct(ranks, cnt, m_Table->tri_rank.FetchAtRaw(rec));
    for (int k = 0; k < 3; ++k)
      if (neigh[k] >= 0) AddDistinct(ranks, cnt, m_Table->tri_rank.FetchAtRaw(neigh[k]));
    int fresh = 0;
    for (int k = 0; k < cnt; ++k)
      if (m_TriSlot[ranks[k]] < 0 && !m_TriExpected[ranks[k]]) ++fresh;
    // A triangle already expected adds nothing of its own, as placing it merely turns one expected
    // into one held. With 10 held, 4 expected and one new neighbour the sum is 15.
    if (m_Packet->tri_array.GetCnt() + m_ExpectedTriCnt + fresh > rv.packet_max_tri_cnt) return false;
  }

  if (rv.packet_max_bone_cnt > 0) {
    int fresh = 0;
    for (qel_CUtilCoStr name : BonesOf(rec, true)) fresh += m_Packet->bone_set.IsDefined(name) ? 0 : 1;
    if (m_Packet->bone_set.GetCnt() + fresh > rv.packet_max_bone_cnt) return false;
  }
  return true;
}

// Apart from reporting a triangle's bones it enforces no limit; callers that care ask Fits
// beforehand. The packet must be open.
void qel_CToolPrepRtPacketBuilder::Place(int rec, int rot, bool essential) {
  qel_CToolPrepRtPacket& p = *m_Packet;
  qel_CToolPrepFace* tri = m_Table->tri_face.FetchAtRaw(rec);
  const int* vert = m_Table->VertsOf(rec);
  const int ti = p.tri_array.GetCnt();
  p.tri_array.InsertBack(m_Pool, tri);
  p.rot_array.InsertBack(m_Pool, rot);
  p.tri_rec_array.InsertBack(m_Pool, rec);

  // bones, checked against the limit before they join the packet
  const std::vector<qel_CUtilCoStr>& bones = BonesOf(rec, essential);
  ReportBones(tri, bones);
  for (qel_CUtilCoStr name : bones) p.bone_set.DefineAt(m_Pool, name);

  for (int c = 0; c < 3; ++c) {
    // Rotation 2 visits the corners in the order 2, 0, 1; the cyclic order, and with it the
    // winding, is kept.
    int k = (c + rot) % 3;
    qel_CToolPrepVertex* v = tri->vertex_array.FetchAtRaw(k);
    int x = -1;
    if (v) {
      x = RefVertex(vert[k], v);
      // Taken before the index is appended, so the count is exactly the position this corner is
      // about to get.
      m_VertexLast[x] = p.idx_array.GetCnt();
    }
    // A corner without a vertex still takes an entry, -1, so that triangle i keeps its indices at
    // 3 * i to 3 * i + 2.
    p.idx_array.InsertBack(m_Pool, x);
  }

  // Runs after the corners have joined, so ExpectVertex passes over vertices the triangle itself
  // just brought. Extras skip this, which keeps a packet to one ring of neighbours.
  if (essential) {
    for (int c = 0; c < 3; ++c) ExpectVertex(vert[3 + (c + rot) % 3]);
    const int* neigh = m_Table->NeighsOf(rec);
    for (int c = 0; c < 3; ++c) {
      int n = neigh[(c + rot) % 3];
      if (n < 0) continue;
      ExpectTri(n);
      const qel_CToolPrepFace* nf = m_Table->tri_face.FetchAtRaw(n);
      for (int j = 0; j < 3; ++j)
        if (nf->neigh_array.FetchAtRaw(j) == tri) ExpectVertex(m_Table->VertsOf(n)[j]);
    }
  }

  // held from now on; the slot names the latest placement
  int r = m_Table->tri_rank.FetchAtRaw(rec);
  // Moves the triangle from expected to held, so the sum Fits tests counts it once.
  if (m_TriExpected[r]) {
    m_TriExpected[r] = 0;
    --m_ExpectedTriCnt;
  }
  m_TriSlot[r] = ti;
}

int qel_CToolPrepRtPacketBuilder::RefVertex(int vrank, qel_CToolPrepVertex* vertex) {
  int& slot = m_VertexSlot[vrank];
  if (slot >= 0) return slot;
  // An expected vertex becomes held, so the sum of both counts stays the same. Its rank remains in
  // m_ExpectedVertexRanks, where Close merely clears the flag once more.
  if (m_VertexExpected[vrank]) {
    m_VertexExpected[vrank] = 0;
    --m_ExpectedVertexCnt;
  }
  slot = m_Packet->vertex_array.GetCnt();
  m_Packet->vertex_array.InsertBack(m_Pool, vertex);
  m_Packet->vertex_rank_array.InsertBack(m_Pool, vrank);
  // Grows together with vertex_array, so that each packet vertex index is valid in m_VertexLast.
  m_VertexLast.push_back(-1);
  return slot;
}

void qel_CToolPrepRtPacketBuilder::EndEssential() {
  qel_CToolPrepRtPacket& p = *m_Packet;
  // The counts are taken before opposite vertices join below, so vertices added just for opp_array
  // lie at or after vert_ess_cnt.
  p.bone_idx_ess_cnt = p.bone_set.GetCnt();
  p.vert_ess_cnt = p.vertex_array.GetCnt();
  p.tri_ess_cnt = p.tri_array.GetCnt();
  if (!m_RtVariant->has_opp) return;
  p.opp_array.Reserve(m_Pool, 3 * p.tri_ess_cnt);
  for (int i = 0; i < p.tri_ess_cnt; ++i) {
    const int rec = p.tri_rec_array.FetchAtRaw(i);
    const qel_CToolPrepFace* tri = p.tri_array.FetchAtRaw(i);
    const int rot = p.rot_array.FetchAtRaw(i);
    for (int c = 0; c < 3; ++c) {
      int k = (c + rot) % 3;
      qel_CToolPrepVertex* v = tri->opp_array.FetchAtRaw(k);
      // Stores packet indices, three per essential triangle in rotated corner order, with -1 where
      // there is no opposite vertex.
      p.opp_array.InsertBack(m_Pool, v ? RefVertex(m_Table->VertsOf(rec)[3 + k], v) : -1);
    }
  }
}

qel_CToolPrepRtPacket* qel_CToolPrepRtPacketBuilder::Close() {
  qel_CToolPrepRtPacket* p = m_Packet;
  if (m_Reopened) {
    // These sizes must be read before the expected counts are reset below; they steer the
    // reservation for the next packet.
    m_AddedVertexCnt = p->vertex_array.GetCnt() - m_OpenVertexCnt;
  } else {
    // with what it expects, so that the extras placed later fit as well
    m_FreshTriCnt = p->tri_array.GetCnt() + m_ExpectedTriCnt;
    m_FreshVertexCnt = p->vertex_array.GetCnt() + m_ExpectedVertexCnt;
    m_FreshPendCnt = p->pend_tri_rec_array.GetCnt();
  }
  // Walks the packet's own lists instead of the whole rank arrays, so closing costs by packet size
  // and not by model size. A membership entry not reachable through these lists would leak into
  // the next packet.
  for (int r : p->vertex_rank_array) m_VertexSlot[r] = -1;
  for (int r : m_ExpectedVertexRanks) m_VertexExpected[r] = 0;
  for (int rec : p->tri_rec_array) m_TriSlot[m_Table->tri_rank.FetchAtRaw(rec)] = -1;
  for (int rec : p->pend_tri_rec_array) m_TriExpected[m_Table->tri_rank.FetchAtRaw(rec)] = 0;
  m_ExpectedVertexRanks.clear();
  m_VertexLast.clear();
  m_ExpectedVertexCnt = 0;
  m_ExpectedTriCnt = 0;
  m_Packet = nullptr;
  return p;
}

void qel_CToolPrepRtPacketBuilder::ExpectVertex(int vrank) {
  if (vrank < 0 || m_VertexSlot[vrank] >= 0 || m_VertexExpected[vrank]) return;
  m_VertexExpected[vrank] = 1;
  m_ExpectedVertexRanks.push_back(vrank);
  ++m_ExpectedVertexCnt;
}

// Flags go by rank but the list stores the record. As held and expected ranks are both turned
// away, a rank enters a packet's pending list at most once.
void qel_CToolPrepRtPacketBuilder::ExpectTri(int rec) {
  int r = m_Table->tri_rank.FetchAtRaw(rec);
  if (m_TriSlot[r] >= 0 || m_TriExpected[r]) return;
  m_TriExpected[r] = 1;
  m_Packet->pend_tri_rec_array.InsertBack(m_Pool, rec);
  ++m_ExpectedTriCnt;
}

const std::vector<qel_CUtilCoStr>& qel_CToolPrepRtPacketBuilder::BonesOf(int rec, bool essential) {
  if (m_Weightless) {
    m_Bones.clear();
    m_BonesRec = -1;
  } else if (!essential || rec != m_BonesRec) {
    CollectBoneNames(m_Table->tri_face.FetchAtRaw(rec), essential, m_Bones);
    // Only essential results are remembered. A non-essential collection overwrites m_Bones, so the
    // mark is dropped; otherwise a later essential request would get the wrong bones.
    m_BonesRec = essential ? rec : -1;
  }
  return m_Bones;
}

void qel_CToolPrepRtPacketBuilder::ReportBones(const qel_CToolPrepFace* tri,
                                               const std::vector<qel_CUtilCoStr>& bones) const {
  int limit = m_RtVariant->packet_max_bone_cnt;
  // Tests one triangle alone, not the packet: a triangle with 5 bones against a limit of 4 fits no
  // packet, yet is placed as a packet's first and reported here.
  if (limit <= 0 || static_cast<int>(bones.size()) <= limit) return;
  qel_CUtilMsgHandler::ReportOf(
      m_Handler, qel_MSG_ERROR,
      qel_CUtilMsg("tool/prepare/tool_prep_store.tri_influence_cnt",
                   "Triangle at [4] [5] [6] of model '[1]' is affected by more than [2] bones [#3].",
                   {qel_CUtilStr(), RtModelNameOf(m_RtModel), StrOfInt(limit, 0, 0), StrOfBoneNames(bones),
                    StrOfVertexPos(tri->vertex_array.FetchAtRaw(0)), StrOfVertexPos(tri->vertex_array.FetchAtRaw(1)),
                    StrOfVertexPos(tri->vertex_array.FetchAtRaw(2))}));
}

// ---------------------------------------------------------------------------
// Placing a family.

std::unique_ptr<qel_CToolPrepRtChooser> MakeKeyOrderChooser(const qel_CToolPrepRtFamily* rt_family) {
  return std::make_unique<KeyOrderChooser>(rt_family);
}

void PlaceFamily(qel_CToolPrepRtPacketBuilder& builder, qel_CToolPrepRtFamily* rt_family,
                 qel_CToolPrepRtChooser& chooser, const std::function<void(int)>& step) {
  const int total = rt_family->tri_rec_array.GetCnt();
  for (int placed = 0; placed < total; ++placed) {
    if (step) step(placed);
    qel_CToolPrepRtChoice choice = chooser.Next(builder);
    assert(choice.rec >= 0 && "the chooser has a triangle for every step");
    // Where asserts are compiled out this ends the loop early; the packet open by then is still
    // closed below.
    if (choice.rec < 0) break;
    bool fresh = !builder.GetPacket();
    // Fits needs an open packet, so fresh is tested first. A fresh packet takes its triangle
    // untested, which lets the loop move on even when a triangle exceeds a limit by itself.
    if (!fresh && !builder.Fits(choice.rec)) {
      CloseInto(builder, rt_family);
      fresh = true;
    }
    if (fresh) builder.Open();
    builder.Place(choice.rec, choice.rot, true);
    // Told after Place, so the chooser sees the slots and expectations with this triangle
    // included.
    chooser.Placed(builder, choice, fresh);
  }
  if (builder.GetPacket()) CloseInto(builder, rt_family);
}

void PacketizeFamily(qel_CToolPrepRtPacketBuilder& builder, const qel_CToolPrepCfg* cfg, int variant_idx,
                     int variant_cnt, qel_CToolPrepRtFamily* rt_family, int family_idx, int family_cnt,
                     qel_CToolPrepRtChooser& chooser) {
  if (!rt_family) return;
  // a family without bone weights skips collecting bones per triangle
  std::vector<const qel_CToolPrepFace*> faces;
  faces.reserve(static_cast<size_t>(rt_family->tri_rec_array.GetCnt()));
  for (int rec : rt_family->tri_rec_array) faces.push_back(builder.GetTable()->tri_face.FetchAtRaw(rec));
  // The setting stays on the builder until changed, so it is renewed for each family before the
  // first placement.
  builder.SetWeightless(IsWeightless(faces, true));

  FamilyProgress progress(builder, cfg, variant_idx, variant_cnt, rt_family, family_idx, family_cnt);
  PlaceFamily(builder, rt_family, chooser, [&](int placed) { progress.Report(placed); });
  progress.ReportDone();
}

// ---------------------------------------------------------------------------
// After packetising.

namespace {

// The extras of one packet, as PlaceExtras gives them; weightless has been told the builder.
void PlacePacketExtras(qel_CToolPrepRtPacketBuilder& builder, const std::vector<int>& home, qel_CToolPrepRtPacket* p,
                       std::vector<int>& pend) {
  const qel_CToolPrepRtRankTable* t = builder.GetTable();
  builder.Open(p);
  // expected triangles in key order
  pend.clear();
  // Skips triangles that were placed essential in this packet after having been expected.
  for (int rec : p->pend_tri_rec_array)
    if (builder.IsTriExpected(t->tri_rank.FetchAtRaw(rec))) pend.push_back(rec);
  // Ranks in the list are distinct, so the order is fully determined although std::sort is not
  // stable.
  std::sort(pend.begin(), pend.end(),
            [&](int a, int b) { return t->tri_rank.FetchAtRaw(a) < t->tri_rank.FetchAtRaw(b); });
  for (int rec : pend) {
    int rot = home[t->tri_rank.FetchAtRaw(rec)];
    if (rot < 0) continue;
    builder.Place(rec, rot, false);
  }
  // After the extras, so that neighbours placed just now are found, and before Close, which resets
  // the slots.
  AppendNeighLists(builder, p);
  builder.Close();
  // Cleared only after Close, which needs the list to reset the expected flags, including those of
  // triangles left out above.
  p->pend_tri_rec_array.Clear();
}

// Packets with extras enough to be worth a builder of their own per worker.
constexpr size_t kExtrasPerBuilder = 256;

}  // namespace

void PlaceExtras(qel_CToolPrepRtPacketBuilder& builder, std::vector<qel_CUtilPtr<qel_CUtilMemPool>>* pools) {
  const qel_CToolPrepRtVariant* rv = builder.GetRtVariant();
  const qel_CToolPrepRtRankTable* t = builder.GetTable();
  // Gathered from all families before any extra is placed, and only read afterwards, so the runs
  // below can share it.
  const std::vector<int> home = HomeRotations(t, rv);
  std::vector<qel_CToolPrepRtPacket*> packets;
  bool any_pend = false;
  for (qel_CToolPrepRtFamily* rf : rv->family_rec_array)
    for (qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
      packets.push_back(p);
      any_pend = any_pend || !p->pend_tri_rec_array.IsEmpty();
    }
  // whether the corners of the table's records carry bones, found once for all extras
  if (any_pend) {
    std::vector<const qel_CToolPrepFace*> faces(t->tri_face.begin(), t->tri_face.end());
    builder.SetWeightless(IsWeightless(faces, false));
  }

  // Each run gets at least 256 packets: with 8 workers, 1000 packets make 3 runs, while 500 give 1
  // and take the serial path.
  const size_t part_cnt =
      pools ? std::min<size_t>(size_t(std::max(1, WorkerCnt())), packets.size() / kExtrasPerBuilder) : 0;
  if (part_cnt <= 1) {
    std::vector<int> pend;
    for (qel_CToolPrepRtPacket* p : packets) PlacePacketExtras(builder, home, p, pend);
    return;
  }
  // packets in runs, each run with a builder and a pool of its own; a packet's extras depend
  // on nothing of another packet
  std::vector<qel_CUtilPtr<qel_CUtilMemPool>> aPool(part_cnt);
  for (qel_CUtilPtr<qel_CUtilMemPool>& pool : aPool) {
    pool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
    // Done before the runs start, so no worker touches the caller's vector.
    pools->push_back(pool);
  }
  const bool weightless = builder.IsWeightless();
  RunAtOnceInOrder(
      builder.GetHandler(), part_cnt,
      [&](size_t k, qel_CUtilMsgHandler* recorder) {
        // Slots and expectations live in the builder, so a separate one per run keeps them apart;
        // table, variant and rotations are shared for reading.
        qel_CToolPrepRtPacketBuilder own(recorder, aPool[k].Get(), builder.GetRtModel(), rv);
        own.SetWeightless(weightless);
        std::vector<int> pend;
        // Neighbouring runs meet without gap or overlap: 1000 packets in 3 runs split at 0, 333,
        // 666 and 1000.
        const size_t begin = packets.size() * k / part_cnt;
        const size_t end = packets.size() * (k + 1) / part_cnt;
        for (size_t i = begin; i < end; ++i) PlacePacketExtras(own, home, packets[i], pend);
      },
      [](size_t) {});
}

// Packets can exceed a limit despite Fits, as their first triangle is placed untested. The counts
// are the final ones, with opposite vertices and extras, and one packet can give up to three
// reports.
void ReportPacketLimits(qel_CUtilMsgHandler* handler, const qel_CToolPrepRtModel* rt_model,
                        const qel_CToolPrepRtVariant* rt_variant) {
  for (const qel_CToolPrepRtFamily* rf : rt_variant->family_rec_array)
    for (const qel_CToolPrepRtPacket* p : rf->packet_rec_array) {
      ReportLimit(handler, rt_model, "tool/prepare/tool_prep_store.packet_vert_cnt",
                  "Packet of model '[1]' has [3] vertices which is more than the limit of at maximum [2] vertices. ",
                  rt_variant->packet_max_vert_cnt, p->vertex_array.GetCnt());
      ReportLimit(handler, rt_model, "tool/prepare/tool_prep_store.packet_tri_cnt",
                  "Packet of model '[1]' has [3] triangles which is more than the limit of at maximum [2] triangles. ",
                  rt_variant->packet_max_tri_cnt, p->tri_array.GetCnt());
      ReportLimit(handler, rt_model, "tool/prepare/tool_prep_store.packet_bone_cnt",
                  "Packet of model '[1]' has [3] bones which is more than the limit of at maximum [2] bones. ",
                  rt_variant->packet_max_bone_cnt, p->bone_set.GetCnt());
    }
}
