// Packet building: the open packet of a runtime variant, the placement loop over a family, extras and limit warnings.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tool/prep/tool_prep_rank.h"
#include "tool/prep/tool_prep_store.h"

// A triangle record of the variant's rank table and the rotation it is placed with; rec -1
// for none.
struct qel_CToolPrepRtChoice {
  int rec = -1;
  int rot = 0;
};

// The open packet of one runtime variant. Its membership lives in slots indexed by the
// ranks of the variant's rank table; only the open packet's entries are in use, and closing
// clears just those. A vertex or triangle is held by the packet, expected (an essential
// triangle brings it as an opposite vertex, a neighbour or a neighbour's facing corner, so
// it counts against the limits already) or absent.
class qel_CToolPrepRtPacketBuilder {
 public:
  qel_CToolPrepRtPacketBuilder(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool,
                               const qel_CToolPrepRtModel* rt_model, const qel_CToolPrepRtVariant* rt_variant);
  qel_CToolPrepRtPacketBuilder(const qel_CToolPrepRtPacketBuilder&) = delete;
  qel_CToolPrepRtPacketBuilder& operator=(const qel_CToolPrepRtPacketBuilder&) = delete;

  // No triangle placed from now on brings a bone (IsWeightless), so none are collected.
  void SetWeightless(bool weightless) { m_Weightless = weightless; }
  bool IsWeightless() const { return m_Weightless; }

  // Opens a new packet, or a closed one again with the vertices and triangles it holds and
  // the triangles it expects (its expected vertices are not kept).
  void Open(qel_CToolPrepRtPacket* packet = nullptr);
  // True when the record's triangle, with everything it brings, keeps the open packet
  // within each of the variant's limits above 0.
  bool Fits(int rec);
  // Places the record's triangle with rotation rot; an essential one also expects its
  // opposite vertices, its neighbours and their corners that face it. Reports a bone set
  // above the limit.
  void Place(int rec, int rot, bool essential);
  // The packet index of the vertex of rank vrank, appending the vertex when the packet does
  // not hold its key yet.
  int RefVertex(int vrank, qel_CToolPrepVertex* vertex);
  // Ends the essential part of the open packet: its essential counts and, with has_opp, its
  // opposite vertex lists (their vertices joining the packet).
  void EndEssential();
  // Clears the open packet's slots and gives it back.
  qel_CToolPrepRtPacket* Close();

  qel_CUtilMemPool* GetPool() const { return m_Pool; }
  qel_CUtilMsgHandler* GetHandler() const { return m_Handler; }
  const qel_CToolPrepRtModel* GetRtModel() const { return m_RtModel; }
  const qel_CToolPrepRtVariant* GetRtVariant() const { return m_RtVariant; }
  const qel_CToolPrepRtRankTable* GetTable() const { return m_Table; }
  // the open packet; none when closed
  const qel_CToolPrepRtPacket* GetPacket() const { return m_Packet; }
  // the packet index of the vertex rank, -1 when not held
  int GetVertexSlot(int vrank) const { return m_VertexSlot[vrank]; }
  bool IsVertexExpected(int vrank) const { return m_VertexExpected[vrank] != 0; }
  // the index list position of the latest placement of packet vertex x; -1 before one
  int GetVertexLast(int x) const { return m_VertexLast[x]; }
  // the position in tri_array of the latest placement of the triangle rank, -1 when not held
  int GetTriSlot(int trank) const { return m_TriSlot[trank]; }
  bool IsTriExpected(int trank) const { return m_TriExpected[trank] != 0; }
  int GetExpectedVertexCnt() const { return m_ExpectedVertexCnt; }
  int GetExpectedTriCnt() const { return m_ExpectedTriCnt; }

 private:
  void ExpectVertex(int vrank);
  void ExpectTri(int rec);
  const std::vector<qel_CUtilCoStr>& BonesOf(int rec, bool essential);
  void ReportBones(const qel_CToolPrepFace* tri, const std::vector<qel_CUtilCoStr>& bones) const;

  qel_CUtilMsgHandler* m_Handler;
  qel_CUtilMemPool* m_Pool;
  const qel_CToolPrepRtModel* m_RtModel;
  const qel_CToolPrepRtVariant* m_RtVariant;
  const qel_CToolPrepRtRankTable* m_Table;
  bool m_Weightless = false;

  qel_CToolPrepRtPacket* m_Packet = nullptr;
  // per vertex rank and per triangle rank
  std::vector<int> m_VertexSlot;
  std::vector<char> m_VertexExpected;
  std::vector<int> m_TriSlot;
  std::vector<char> m_TriExpected;
  // per packet vertex
  std::vector<int> m_VertexLast;
  // the vertex ranks the open packet expected, for closing
  std::vector<int> m_ExpectedVertexRanks;
  int m_ExpectedVertexCnt = 0;
  int m_ExpectedTriCnt = 0;
  // the essential bones of record m_BonesRec, shared by Fits and Place
  std::vector<qel_CUtilCoStr> m_Bones;
  int m_BonesRec = -1;
  // The open packet's lists start with room for what the packet opened before them took
  // (fresh: its triangles and vertices with those it expected as extras, and its expected
  // triangles; reopened: the vertices it added), so that a packet's lists grow once or not
  // at all instead of doubling up from one entry and leaving every smaller block behind in
  // the pool.
  void ReserveLists();
  bool m_Reopened = false;
  int m_OpenVertexCnt = 0;
  int m_FreshTriCnt = 0;
  int m_FreshVertexCnt = 0;
  int m_FreshPendCnt = 0;
  int m_AddedVertexCnt = 0;
};

// The order in which a family's triangles are placed.
class qel_CToolPrepRtChooser {
 public:
  virtual ~qel_CToolPrepRtChooser() = default;
  // The next triangle and its rotation. The builder holds the packet that received the last
  // placement; none before the family's first.
  virtual qel_CToolPrepRtChoice Next(qel_CToolPrepRtPacketBuilder& builder) = 0;
  // The choice was placed essential into the open packet, as its first triangle when fresh.
  virtual void Placed(const qel_CToolPrepRtPacketBuilder& builder, const qel_CToolPrepRtChoice& choice,
                      bool fresh) = 0;
};

// The family's triangles in key order, each with rotation 0.
std::unique_ptr<qel_CToolPrepRtChooser> MakeKeyOrderChooser(const qel_CToolPrepRtFamily* rt_family);

// Places every triangle of the family essential in the order the chooser gives: a packet
// takes its first triangle whatever it brings, and a triangle that does not fit closes it.
// step, when given, is told how many are placed before each choice.
void PlaceFamily(qel_CToolPrepRtPacketBuilder& builder, qel_CToolPrepRtFamily* rt_family,
                 qel_CToolPrepRtChooser& chooser, const std::function<void(int)>& step = {});
// PlaceFamily with progress reports and the final report of the family.
void PacketizeFamily(qel_CToolPrepRtPacketBuilder& builder, const qel_CToolPrepCfg* cfg, int variant_idx,
                     int variant_cnt, qel_CToolPrepRtFamily* rt_family, int family_idx, int family_cnt,
                     qel_CToolPrepRtChooser& chooser);
// After every family is packetised, with has_neigh: each packet receives the neighbours its
// essential triangles expect as extras, in key order, each with the rotation of its latest
// essential placement (a neighbour essential nowhere is left out), then its neighbour lists.
// With pools, runs of packets are worked on at once, each by a builder of its own whose
// blocks come from a pool added to pools (to be kept as long as the builder's); the reports
// come in packet order.
void PlaceExtras(qel_CToolPrepRtPacketBuilder& builder, std::vector<qel_CUtilPtr<qel_CUtilMemPool>>* pools = nullptr);
// Reports every packet above one of the variant's limits, packet by packet.
void ReportPacketLimits(qel_CUtilMsgHandler* handler, const qel_CToolPrepRtModel* rt_model,
                        const qel_CToolPrepRtVariant* rt_variant);
