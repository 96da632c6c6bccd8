// The network module: the record, its creation and release, and the ".net" file.
#include "network.h"

#include <cstdlib>

#include "compute.h"

NETWORK *NewNetwork(int nNeurons, int nParameters, int nOutputs, int nChannelSlots) {
  NETWORK *net = (NETWORK *)MyCalloc(sizeof(NETWORK));
  if (net == nullptr) return nullptr;
  net->nNeurons = nNeurons;
  net->nParameters = nParameters;
  net->nOutputs = nOutputs;
  size_t np = (size_t)nParameters;
  bool ok = (net->Neuron = (NEURON *)MyMalloc(VelkSize(nNeurons, sizeof(NEURON)))) != nullptr &&
            (net->parameter = (float *)MyMalloc(VelkSize(np, sizeof(float)))) != nullptr &&
            (net->channel = (int *)MyMalloc(VelkSize(np, sizeof(int)))) != nullptr &&
            (net->sender = (int *)MyMalloc(VelkSize(np, sizeof(int)))) != nullptr &&
            (net->OldParameter = (float *)MyMalloc(VelkSize(np, sizeof(float)))) != nullptr &&
            (net->G = (float *)MyMalloc(VelkSize(np, sizeof(float)))) != nullptr &&
            (net->OldG = (float *)MyMalloc(VelkSize(np, sizeof(float)))) != nullptr &&
            (net->OutMap = (int *)MyMalloc(VelkSize(nOutputs, sizeof(int)))) != nullptr &&
            (net->x0 = (float *)MyMalloc(VelkSize(nNeurons, sizeof(float)))) != nullptr &&
            (net->xCh = (float **)MyMalloc(VelkSize(nChannelSlots, sizeof(float *)))) != nullptr &&
            (net->yCh = (float **)MyMalloc(VelkSize(nChannelSlots, sizeof(float *)))) != nullptr;
  if (ok && (_VELK_Train_Method == 1 || _VELK_Train_Method == 3))
    ok = (net->LastStep = (float *)MyCalloc(VelkSize(np, sizeof(float)))) != nullptr;
  if (!ok) {
    DeleteNetwork(net);
    return nullptr;
  }
  return net;
}

void DeleteNetwork(NETWORK *net) {
  if (net == nullptr) return;
  free(net->Neuron);
  free(net->parameter);
  free(net->channel);
  free(net->sender);
  free(net->OldParameter);
  free(net->LastStep);
  free(net->G);
  free(net->OldG);
  free(net->StateMap);
  free(net->OutMap);
  free(net->x0);
  free(net->xCh);
  free(net->yCh);
  free(net->XRows);
  free(net);
}
