// Peer import for bench/compare: reads models with the peer importer's post-processing and prints its time.
//   compare_assimp [--skin] FILE...
// --skin (anywhere among the files) adds bone splitting and the four-weight limit. Every file is imported in one process, one
// after the other; prints "import_ms" (all files), the scenes' counts and the FIFO cache miss ratio
// of the imported index order, over the whole buffer and cut into packets of 126 triangles with
// the cache cleared at each packet (the packet size of bench/compare's configuration).
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// the post-processing a renderer needs: triangles, welded vertices, normals, tangents, cache
// order, invalid data removed, the result validated
constexpr unsigned kSteps = aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_GenSmoothNormals |
                            aiProcess_CalcTangentSpace | aiProcess_ImproveCacheLocality | aiProcess_FindInvalidData |
                            aiProcess_ValidateDataStructure;
constexpr unsigned kSkinSteps = aiProcess_SplitByBoneCount | aiProcess_LimitBoneWeights;
constexpr unsigned kPacketTris = 126;

// cache misses of a FIFO vertex cache of the given size over triangles [begin, end)
struct Fifo {
  explicit Fifo(unsigned size) : m_Size(size) {}
  void Clear() { m_Entries.clear(); }
  unsigned Misses(const unsigned* idx, size_t tri_cnt) {
    unsigned misses = 0;
    for (size_t i = 0; i < tri_cnt * 3; ++i) {
      if (std::find(m_Entries.begin(), m_Entries.end(), idx[i]) != m_Entries.end()) continue;
      ++misses;
      m_Entries.push_back(idx[i]);
      if (m_Entries.size() > m_Size) m_Entries.erase(m_Entries.begin());
    }
    return misses;
  }

 private:
  unsigned m_Size;
  std::vector<unsigned> m_Entries;
};

struct Acmr {
  unsigned long whole16 = 0, whole32 = 0, packet16 = 0, packet32 = 0, tris = 0;
  void Add(const aiMesh* mesh) {
    std::vector<unsigned> aIdx;
    for (unsigned f = 0; f < mesh->mNumFaces; ++f)
      if (mesh->mFaces[f].mNumIndices == 3) aIdx.insert(aIdx.end(), mesh->mFaces[f].mIndices, mesh->mFaces[f].mIndices + 3);
    const size_t tri_cnt = aIdx.size() / 3;
    Fifo a16(16), a32(32);
    whole16 += a16.Misses(aIdx.data(), tri_cnt);
    whole32 += a32.Misses(aIdx.data(), tri_cnt);
    for (size_t t = 0; t < tri_cnt; t += kPacketTris) {
      const size_t n = std::min<size_t>(kPacketTris, tri_cnt - t);
      a16.Clear();
      a32.Clear();
      packet16 += a16.Misses(&aIdx[t * 3], n);
      packet32 += a32.Misses(&aIdx[t * 3], n);
    }
    tris += tri_cnt;
  }
  double Of(unsigned long misses) const { return tris ? double(misses) / double(tris) : 0.0; }
};

}  // namespace

int main(int argc, char** argv) {
  // --skin may stand anywhere among the files
  std::vector<const char*> aFile;
  bool skin = false;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--skin") == 0) skin = true;
    else aFile.push_back(argv[a]);
  }
  if (aFile.empty()) {
    std::fputs("usage: compare_assimp [--skin] FILE...\n", stderr);
    return 2;
  }
  unsigned long meshes = 0, verts = 0, faces = 0, bones = 0;
  double ms = 0;
  Acmr acmr;
  for (const char* file : aFile) {
    const auto start = std::chrono::steady_clock::now();
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(file, kSteps | (skin ? kSkinSteps : 0u));
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!scene) {
      std::fprintf(stderr, "compare_assimp: %s: %s\n", file, importer.GetErrorString());
      return 1;
    }
    meshes += scene->mNumMeshes;
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
      verts += scene->mMeshes[i]->mNumVertices;
      faces += scene->mMeshes[i]->mNumFaces;
      bones += scene->mMeshes[i]->mNumBones;
      // outside the timed import
      acmr.Add(scene->mMeshes[i]);
    }
  }
  std::printf(
      "import_ms %.1f files %d meshes %lu vertices %lu faces %lu bones %lu acmr16 %.3f acmr32 %.3f "
      "packet_acmr16 %.3f packet_acmr32 %.3f\n",
      ms, int(aFile.size()), meshes, verts, faces, bones, acmr.Of(acmr.whole16), acmr.Of(acmr.whole32),
      acmr.Of(acmr.packet16), acmr.Of(acmr.packet32));
  return 0;
}
