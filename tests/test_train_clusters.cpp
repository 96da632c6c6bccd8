// The cluster targets of K-means assisted training: ObtainClusters, RegenerateClusters,
// AddTargetTable and the cluster report, on graph sets whose root outputs are their labels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compute.h"
#include "doag.h"
#include "kmean.h"
#include "network.h"
#include "testutil.h"
#include "train.h"

using namespace velktest;

namespace {

// Linear units that copy the label: one output, or two.
const char kCopy1[] = "1 2\n0\n0\n4 1 0 1\n0 0 -2\n1 0 -1\n1\n0\n";
const char kCopy2[] =
    "2 4\n0\n0\n"
    "4 1 0 1\n0 0 -2\n1 0 -1\n"
    "4 1 0 1\n0 0 -2\n1 1 -1\n"
    "2\n0\n1\n";

// A graph file of one-node graphs whose labels are the given root outputs, written so that
// the loaded list (which reverses the file) holds them in the order given.
std::string RootGraphs(const std::vector<std::vector<float>> &roots) {
  std::string text = "Dimension " + std::to_string(roots[0].size()) + "\nOutputs " +
                     std::to_string(roots[0].size()) + "\n";
  for (size_t i = roots.size(); i-- > 0;) {
    text += "graph r" + std::to_string(i) + " (1,1)\n0 *";
    for (float x : roots[i]) text += " " + std::to_string(x);
    text += " -\n";
  }
  return text;
}

// A network and a set linked in K-means mode in a temporary working directory, with the
// outputs made linear again so that every root's outputs are its label.
struct ClusterRun {
  TempDir dir;
  NETWORK *net = nullptr;
  doag *graphs = nullptr;
  CLUSTER *clusters = nullptr;
  char cwd[4096];
  QuietMsg quiet;

  ClusterRun(const char *netText, const std::string &graphText, int K, int lvq) {
    _VELK_Kmean = K;
    _VELK_Train_lvq = lvq;
    WriteFile(dir / "net.net", netText);
    WriteFile(dir / "data.gph", graphText);
    net = LoadNet((dir / "net.net").c_str());
    graphs = LoadGraphs((dir / "data.gph").c_str());
    EXPECT_TRUE(net != nullptr && graphs != nullptr) << _DOAG_ErrorMsg;
    if (net == nullptr || graphs == nullptr) return;
    EXPECT_EQ(DOAGNetLink(graphs, net), 1);
    SetLinearOutput(net);
    VELKSetup(net);
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(chdir(dir.path.c_str()), 0);
  }
  ~ClusterRun() {
    EXPECT_EQ(chdir(cwd), 0);
    _KMEAN_DeleteClusters(clusters, _VELK_Kmean);
    _KMEAN_CBase = nullptr;
    _KMEAN_K = 0;
    _VELK_Kmean = 0;
    _VELK_Train_lvq = 0;
    _TRAIN_Failed = 0;
    if (net != nullptr && net->XRows != nullptr) DOAGNetUnLink(graphs, net);
    DeleteGraphs(graphs);
    DeleteNetwork(net);
  }
  void Obtain() {
    _KMEAN_DeleteClusters(clusters, _VELK_Kmean);
    clusters = ObtainClusters(net, graphs);
    ASSERT_NE(clusters, nullptr);
  }
  doag *graph(int i) const {
    doag *g = graphs;
    while (i-- > 0) g = g->next;
    return g;
  }
  const NODE *root(int i) const { return graph(i)->root; }
  std::vector<float> target(int i, int n) const {
    const float *t = root(i)->T;
    return t == nullptr ? std::vector<float>() : std::vector<float>(t, t + n);
  }
  std::string symbols() const {
    return std::string((const char *)graphs->TSymbols, (size_t)graphs->nTSymbols);
  }
  std::vector<float> row(int s, int n) const { return std::vector<float>(graphs->TCode[s], graphs->TCode[s] + n); }
};

TEST(ClusterTargets, CodesInMode0CentresInMode1) {
  const std::string text = RootGraphs({{-0.9f}, {0.8f}});
  for (int lvq : {0, 1}) {
    SCOPED_TRACE(lvq);
    ClusterRun r(kCopy1, text, 2, lvq);
    r.Obtain();
    EXPECT_EQ(_KMEAN_CBase, r.clusters);
    EXPECT_EQ(r.root(0)->TSym, 'a');
    EXPECT_EQ(r.root(1)->TSym, 'b');
    const std::vector<float> first = lvq == 0 ? std::vector<float>{-1} : std::vector<float>{-0.9f};
    const std::vector<float> second = lvq == 0 ? std::vector<float>{1} : std::vector<float>{0.8f};
    EXPECT_EQ(r.target(0, 1), first);
    EXPECT_EQ(r.target(1, 1), second);
    // One table for the whole set, in the order of first appearance.
    EXPECT_EQ(r.symbols(), "ab");
    EXPECT_EQ(r.row(0, 1), first);
    EXPECT_EQ(r.row(1, 1), second);
    EXPECT_EQ(r.graph(1)->TSymbols, r.graphs->TSymbols);
    EXPECT_EQ(r.graph(1)->TCode, r.graphs->TCode);
    EXPECT_EQ(ReadFile(r.dir / "clusters.dat"), "-0.900000  a\n0.800000  b\n");
  }
}

TEST(ClusterTargets, ANonRootLosesItsTarget) {
  // The child carries a target from the file; the root has none.
  ClusterRun r(kCopy1, "Dimension 1\nOutputs 1\ngraph g (2,1)\n0 * 0.5 1\n1 0.25 0.3 -\n", 1, 0);
  const NODE *child = &r.graphs->node[1];
  ASSERT_NE(child->T, nullptr);
  r.Obtain();
  EXPECT_EQ(child->T, nullptr);
  EXPECT_EQ(child->TSym, '*');
  EXPECT_EQ(r.root(0)->TSym, 'a');
  EXPECT_EQ(r.target(0, 1), std::vector<float>{-1});
  EXPECT_EQ(ReadFile(r.dir / "clusters.dat"), "0.500000  a\n");
}

// A loop's clusterings keep the set's roots in their ClusterReuse and, once the other nodes
// have lost their targets, visit the roots alone: round after round (the roots' outputs
// moved between them, the list reordered once) they leave the targets, symbols and table
// of clusterings without it.
TEST(ClusterTargets, ClusteringsThatKeepTheRootsMatchFreshOnes) {
  // Two-node graphs whose child carries a target from the file.
  std::string text = "Dimension 1\nOutputs 1\n";
  for (int i = 0; i < 5; i++)
    text += "graph g" + std::to_string(i) + " (2,1)\n0 * " + std::to_string(0.2 * i - 0.5) + " 1\n1 0.5 0.3 -\n";
  ClusterRun kept(kCopy1, text, 2, 1), fresh(kCopy1, text, 2, 1);
  ClusterReuse reuse;
  const float moved[][5] = {{-0.9f, 0.8f, 0.1f, 0.7f, -0.2f}, {0.3f, -0.6f, 0.9f, -0.8f, 0.0f},
                            {0.5f, 0.4f, -0.3f, 0.2f, -0.9f}, {-0.1f, 0.6f, -0.7f, 0.9f, 0.8f}};
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    if (round == 3)  // a new list: the last graph first
      for (ClusterRun *r : {&kept, &fresh}) {
        doag *last = r->graph(4);
        r->graph(3)->next = nullptr;
        last->next = r->graphs;
        r->graphs = last;
      }
    for (ClusterRun *r : {&kept, &fresh})
      for (int i = 0; i < 5; i++) r->graph(i)->root->L[0] = moved[round][i];
    _KMEAN_DeleteClusters(kept.clusters, 2);
    kept.clusters = ObtainClusters(kept.net, kept.graphs, &reuse);
    ASSERT_NE(kept.clusters, nullptr);
    const std::string report = ReadFile("clusters.dat");  // both write where the last run went
    fresh.Obtain();
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(kept.root(i)->TSym, fresh.root(i)->TSym);
      EXPECT_EQ(kept.target(i, 1), fresh.target(i, 1));
      EXPECT_EQ(kept.graph(i)->node[1].T, nullptr);
      EXPECT_EQ(kept.graph(i)->TSymbols, kept.graphs->TSymbols);
    }
    EXPECT_EQ(kept.symbols(), fresh.symbols());
    EXPECT_EQ(kept.row(0, 1), fresh.row(0, 1));
    EXPECT_EQ(kept.row(1, 1), fresh.row(1, 1));
    EXPECT_EQ(report, ReadFile("clusters.dat"));
  }
  // Released while the mode is set (the first run to end clears it).
  _KMEAN_DeleteClusters(kept.clusters, 2);
  kept.clusters = nullptr;
}

TEST(ClusterTargets, AnEmptyClusterLeavesAZeroSlotAtTheEnd) {
  ClusterRun r(kCopy2, RootGraphs({{-0.9f, 0}, {0.8f, 0}, {-0.9f, 0}}), 3, 1);
  r.Obtain();
  EXPECT_EQ(r.clusters[2].nMembers, 0);
  EXPECT_EQ(r.graphs->nTSymbols, 3);
  EXPECT_EQ(r.symbols(), std::string("ab\0", 3));
  EXPECT_EQ(r.row(2, 2), (std::vector<float>{0, 0}));
  // The empty cluster is reported all the same, where the start put it.
  EXPECT_EQ(ReadFile(r.dir / "clusters.dat"),
            "-0.900000 0.000000  a\n0.800000 0.000000  b\n-0.900000 0.000000  c\n");
}

TEST(ClusterTargets, AFirstRootInClusterTwoTakesSlotZero) {
  // The first root starts cluster 0 but ends in cluster 2 once the centres have moved.
  ClusterRun r(kCopy2, RootGraphs({{0, 0}, {-6, 4}, {5, 5}, {6, 2}, {0, -3}, {-6, -4}, {-2, -3}}), 3, 0);
  r.Obtain();
  EXPECT_EQ(r.root(0)->TSym, 'c');
  EXPECT_EQ(r.symbols(), "cba");
  EXPECT_EQ(r.row(0, 2), (std::vector<float>{-1, 1}));  // class 2
  EXPECT_EQ(r.row(1, 2), (std::vector<float>{1, -1}));  // class 1
  EXPECT_EQ(r.row(2, 2), (std::vector<float>{-1, -1}));  // class 0
  EXPECT_EQ(ReadFile(r.dir / "clusters.dat"),
            "5.500000 3.500000  a\n-6.000000 4.000000  b\n-2.000000 -2.500000  c\n");
}

TEST(ClusterTargets, RegenerateReportsIndicesAndKeepsTheTable) {
  ClusterRun r(kCopy1, RootGraphs({{-0.9f}, {0.8f}}), 2, 1);
  r.Obtain();
  unsigned char *table = r.graphs->TSymbols;
  RegenerateClusters(r.net, r.graphs, r.clusters);
  EXPECT_EQ(r.graphs->TSymbols, table);
  EXPECT_EQ(ReadFile(r.dir / "clusters.dat"), "-0.900000   0\n0.800000   1\n");
  EXPECT_EQ(r.target(1, 1), std::vector<float>{0.8f});
  EXPECT_EQ(r.root(1)->TSym, 'b');
}

TEST(ClusterTargets, AReportThatCannotBeWrittenIsReportedAndClusteringGoesOn) {
  ClusterRun r(kCopy1, RootGraphs({{-0.9f}, {0.8f}}), 2, 0);
  ASSERT_EQ(mkdir((r.dir / "clusters.dat").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  r.Obtain();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: cannot write the cluster report clusters.dat"), std::string::npos) << err;
  EXPECT_NE(err.find("training goes on"), std::string::npos) << err;
  EXPECT_EQ(_TRAIN_Failed, 1);
  EXPECT_EQ(r.root(1)->TSym, 'b');
}

TEST(ClusterTargets, NoRootToClusterGivesNullWithAMessage) {
  ClusterRun r(kCopy1, RootGraphs({{0.5f}}), 1, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ObtainClusters(r.net, nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nError: the training graphs have no root whose outputs could be clustered\n");
}

TEST(ClusterTargets, MoreSymbolsThanSlotsEndTheProgramWithStatus1) {
  ClusterRun r(kCopy1, RootGraphs({{-0.9f}, {0.8f}}), 2, 0);
  r.Obtain();
  EXPECT_EXIT(AddTargetTable(r.graphs, 1, 1), testing::ExitedWithCode(1),
              "^\nInternal assertion error in AddTargetTable\\(\\.\\)\n$");
}

}  // namespace
