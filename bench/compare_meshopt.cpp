// Peer pipeline for bench/compare: welding, vertex cache order and 64/124 meshlets on an OBJ mesh; and the
// FIFO cache miss ratio of one of our runtime variant files.
//   compare_meshopt FILE.obj        prints parse_ms, the times of the three steps, their sum work_ms, the
//                                   meshlet count and ACMR with FIFO caches of 16 and 32 entries
//   compare_meshopt --acmr FILE     prints the same ACMR figures over the essential triangles of the
//                                   packets of a runtime variant file, in file order
#include <meshoptimizer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "util/snk/util_snk.h"
#include "util/util_file.h"
#include "util/util_msg.h"

namespace {

// the packet limits of the configuration bench/compare writes; 124 is the peer's largest
// triangle count below 126 that keeps its meshlet triangle data aligned
constexpr size_t kMeshletVerts = 64;
constexpr size_t kMeshletTris = 124;
constexpr unsigned kSmallCache = 16;
constexpr unsigned kLargeCache = 32;

struct Corner {
  float p[3], t[2], n[3];
};

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// misses of a first-in first-out cache over the index stream, per triangle; negative indices skipped
double FifoAcmr(const std::vector<unsigned>& aIdx, size_t tri_cnt, unsigned size, size_t vert_cnt) {
  if (tri_cnt == 0) return 0;
  std::vector<unsigned> aStamp(vert_cnt, 0);  // insertion number + 1 of the vertex in the cache, 0 if never
  unsigned long inserted = 0, misses = 0;
  for (unsigned v : aIdx) {
    if (v >= vert_cnt) continue;
    if (aStamp[v] != 0 && inserted - (aStamp[v] - 1) <= size) continue;
    ++misses;
    aStamp[v] = unsigned(++inserted);
  }
  return double(misses) / double(tri_cnt);
}

// the subset of OBJ that bench/compare_gen writes: v, vt, vn and triangles of v/vt/vn corners
bool ReadObj(const char* path, std::vector<Corner>& aCorner) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::string text;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  std::vector<float> aP, aT, aN;
  const char* s = text.c_str();
  while (*s) {
    char* e = nullptr;
    if (s[0] == 'v' && s[1] == ' ') {
      for (int k = 0; k < 3; ++k, s = e) aP.push_back(std::strtof(s + (k ? 0 : 2), &e));
    } else if (s[0] == 'v' && s[1] == 't') {
      for (int k = 0; k < 2; ++k, s = e) aT.push_back(std::strtof(s + (k ? 0 : 3), &e));
    } else if (s[0] == 'v' && s[1] == 'n') {
      for (int k = 0; k < 3; ++k, s = e) aN.push_back(std::strtof(s + (k ? 0 : 3), &e));
    } else if (s[0] == 'f' && s[1] == ' ') {
      ++s;
      for (int k = 0; k < 3; ++k) {
        const long ip = std::strtol(s, &e, 10) - 1;
        const long it = std::strtol(e + 1, &e, 10) - 1;
        // the normal index is optional (v/vt): zero normals then
        const bool has_n = *e == '/';
        const long in = has_n ? std::strtol(e + 1, &e, 10) - 1 : 0;
        s = e;
        if (ip < 0 || it < 0 || in < 0 || size_t(ip) * 3 >= aP.size() || size_t(it) * 2 >= aT.size() ||
            (has_n && size_t(in) * 3 >= aN.size()))
          return false;
        Corner c{};
        std::memcpy(c.p, &aP[size_t(ip) * 3], sizeof c.p);
        std::memcpy(c.t, &aT[size_t(it) * 2], sizeof c.t);
        if (has_n) std::memcpy(c.n, &aN[size_t(in) * 3], sizeof c.n);
        aCorner.push_back(c);
      }
    }
    while (*s && *s != '\n') ++s;
    if (*s) ++s;
  }
  return true;
}

int RunPipeline(const char* path) {
  auto start = std::chrono::steady_clock::now();
  std::vector<Corner> aCorner;
  if (!ReadObj(path, aCorner)) {
    std::fprintf(stderr, "compare_meshopt: cannot read %s\n", path);
    return 2;
  }
  const double parse_ms = MsSince(start);
  const size_t idx_cnt = aCorner.size();

  // weld identical corners
  start = std::chrono::steady_clock::now();
  std::vector<unsigned> aRemap(idx_cnt);
  const size_t vert_cnt =
      meshopt_generateVertexRemap(aRemap.data(), nullptr, idx_cnt, aCorner.data(), idx_cnt, sizeof(Corner));
  std::vector<unsigned> aIdx(idx_cnt);
  meshopt_remapIndexBuffer(aIdx.data(), nullptr, idx_cnt, aRemap.data());
  std::vector<Corner> aVert(vert_cnt);
  meshopt_remapVertexBuffer(aVert.data(), aCorner.data(), idx_cnt, sizeof(Corner), aRemap.data());
  const double remap_ms = MsSince(start);

  start = std::chrono::steady_clock::now();
  std::vector<unsigned> aOpt(idx_cnt);
  meshopt_optimizeVertexCache(aOpt.data(), aIdx.data(), idx_cnt, vert_cnt);
  const double vcache_ms = MsSince(start);

  start = std::chrono::steady_clock::now();
  const size_t bound = meshopt_buildMeshletsBound(idx_cnt, kMeshletVerts, kMeshletTris);
  std::vector<meshopt_Meshlet> aMeshlet(bound);
  std::vector<unsigned> aMeshletVert(bound * kMeshletVerts);
  std::vector<unsigned char> aMeshletTri(bound * kMeshletTris * 3);
  const size_t meshlet_cnt =
      meshopt_buildMeshlets(aMeshlet.data(), aMeshletVert.data(), aMeshletTri.data(), aOpt.data(), idx_cnt,
                            aVert[0].p, vert_cnt, sizeof(Corner), kMeshletVerts, kMeshletTris, 0.0f);
  const double meshlet_ms = MsSince(start);

  // the meshlets as packets: every meshlet owns its vertices, numbered in meshlet order
  std::vector<unsigned> aPacketIdx;
  aPacketIdx.reserve(idx_cnt);
  size_t packet_vert_cnt = 0;
  for (size_t m = 0; m < meshlet_cnt; ++m) {
    const meshopt_Meshlet& ml = aMeshlet[m];
    for (size_t i = 0; i < size_t(ml.triangle_count) * 3; ++i)
      aPacketIdx.push_back(unsigned(packet_vert_cnt + aMeshletTri[ml.triangle_offset + i]));
    packet_vert_cnt += ml.vertex_count;
  }
  const size_t tri_cnt = idx_cnt / 3;
  std::printf(
      "parse_ms %.1f remap_ms %.1f vcache_ms %.1f meshlet_ms %.1f work_ms %.1f vertices %zu triangles %zu "
      "meshlets %zu acmr16 %.3f acmr32 %.3f meshlet_acmr16 %.3f meshlet_acmr32 %.3f\n",
      parse_ms, remap_ms, vcache_ms, meshlet_ms, remap_ms + vcache_ms + meshlet_ms, vert_cnt, tri_cnt, meshlet_cnt,
      FifoAcmr(aOpt, tri_cnt, kSmallCache, vert_cnt), FifoAcmr(aOpt, tri_cnt, kLargeCache, vert_cnt),
      FifoAcmr(aPacketIdx, tri_cnt, kSmallCache, packet_vert_cnt),
      FifoAcmr(aPacketIdx, tri_cnt, kLargeCache, packet_vert_cnt));
  return 0;
}

std::vector<int> ReadInts(qel_CUtilSnkSeqRead* snk) {
  std::vector<int> a(size_t(snk->GetRestIntCnt()));
  snk->ReadIntArray(a.data(), int(a.size()));
  return a;
}

// packet_array holds six counts per packet (vert, vert_ess, idx, idx_ess, bone, bone_ess); the
// essential indices open each packet's slice of idx_array
int RunAcmr(const char* path) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CUtilCachedFile> file = qel_MakePtr<qel_CUtilCachedFile>(handler.Get(), "", "", path, 10, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> snk = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", file.Get(), true);
  std::vector<int> aPacket, aIdxArray;
  int vert_cnt = 0;
  while (snk->GetRestEntryCnt() > 0) {
    if (snk->ReadKey() == "data") {
      snk->BeginChunk();
      while (snk->GetRestEntryCnt() > 0) {
        const qel_CUtilStr key = snk->ReadKey();
        if (key == "packet_array") aPacket = ReadInts(snk.Get());
        else if (key == "idx_array") aIdxArray = ReadInts(snk.Get());
        else if (key == "vert_cnt") vert_cnt = snk->ReadInt();
        snk->EndEntry();
      }
      snk->EndChunk();
    }
    snk->EndEntry();
  }
  snk->Finish();
  std::vector<unsigned> aIdx;
  size_t at = 0, tri_cnt = 0;
  for (size_t p = 0; p + 6 <= aPacket.size(); p += 6) {
    const size_t idx = size_t(aPacket[p + 2]), idx_ess = size_t(aPacket[p + 3]);
    for (size_t i = 0; i < idx_ess && at + i < aIdxArray.size(); ++i) aIdx.push_back(unsigned(aIdxArray[at + i]));
    tri_cnt += idx_ess / 3;
    at += idx;
  }
  std::printf("packets %zu vertices %d triangles %zu acmr16 %.3f acmr32 %.3f\n", aPacket.size() / 6, vert_cnt,
              tri_cnt, FifoAcmr(aIdx, tri_cnt, kSmallCache, size_t(vert_cnt)),
              FifoAcmr(aIdx, tri_cnt, kLargeCache, size_t(vert_cnt)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 2) return RunPipeline(argv[1]);
    if (argc == 3 && std::strcmp(argv[1], "--acmr") == 0) return RunAcmr(argv[2]);
  } catch (const qel_CUtilMsg& msg) {
    std::fprintf(stderr, "compare_meshopt: %s [%s]\n", msg.GetSubstText().GetChars(), msg.GetCode().GetChars());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compare_meshopt: %s\n", e.what());
    return 2;
  }
  std::fputs("usage: compare_meshopt FILE.obj | compare_meshopt --acmr RUNTIME_VARIANT_FILE\n", stderr);
  return 2;
}
