// The interrupt menu of the training loops: on standard input and output, it shows the
// training state and lets the user continue, save the network, change the settings or stop.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "handler.h"
#include "network.h"
#include "support.h"
#include "train.h"

// A setting as the menu shows it; a threshold of -inf tests nothing: "none".
static std::string Shown(float v) {
  if (std::isinf(v) && v < 0) return "none";
  char text[64];
  snprintf(text, sizeof text, "%Lg", (long double)v);
  return text;
}

void WriteIntMenu(void) {
  printf("Epoch : %ld  Cost : %Lg\n", (long)_TRAIN_EpochNo, (long double)_TRAIN_Cost);
  printf("Learning rate : %Lg\n", (long double)_TRAIN_LrnRate);
  printf("Cost bonus    : %Lg\n", (long double)_TRAIN_CostBonus);
  printf("Increase rate : %Lg\n", (long double)_TRAIN_IncAdapt);
  printf("Decay rate    : %Lg\n", (long double)_TRAIN_DecAdapt);
  printf("Minimum cost  : %s\n", Shown(_TRAIN_MinCost).c_str());
  if (!std::isinf(_TRAIN_MinMeanCost)) printf("Minimum mean  : %s per graph\n", Shown(_TRAIN_MinMeanCost).c_str());
  printf("Max epochs    : %ld\n", (long)_TRAIN_MaxEpochs);
  printf("\nOptions : \n");
  printf("1 - Continue\n");
  printf("2 - Save Current Net\n");
  printf("3 - Change Parameters\n");
  printf("4 - Exit\n");
  printf("\nOption : ");
  fflush(stdout);
}

namespace {
enum LineResult { kEndOfInput, kLine, kStopped };
}  // namespace

// Answers longer than this are cut; the rest of their line is skipped.
static const size_t kMaxAnswer = 4095;

// Reads one line of standard input without its line end.
static LineResult ReadAnswer(std::string &line) {
  line.clear();
  for (;;) {
    errno = 0;
    int c = getc(stdin);
    if (c == EOF) {
      if (ferror(stdin) && errno == EINTR) {
        clearerr(stdin);
        if (StopRequested()) return kStopped;
        continue;  // another interrupt only renews the request
      }
      return line.empty() ? kEndOfInput : kLine;
    }
    if (c == '\n') return kLine;
    if (line.size() < kMaxAnswer) line += (char)c;
  }
}

// Stops training from inside the menu; the loop then saves "SigExit.net".
static void StopFromMenu(LineResult why) {
  if (why == kEndOfInput) fprintf(stderr, "\nEnd of input in the interrupt menu: stopping training.\n");
  ExitLoop();
}

// The first word of a line (blanks, tabs and line ends separate words).
static std::string FirstWord(const std::string &line) {
  size_t b = line.find_first_not_of(" \t\n\r");
  if (b == std::string::npos) return std::string();
  size_t e = line.find_first_of(" \t\n\r", b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

static LineResult SaveDialogue(void) {
  printf("\nSave network to [temp.net]: ");
  fflush(stdout);
  std::string line;
  LineResult r = ReadAnswer(line);
  if (r != kLine) return r;
  std::string word = FirstWord(line);
  if (word.empty()) word = "temp.net";
  // The report names the word as typed; the file gets ".net" unless it ends with it.
  std::vector<char> file(word.size() + sizeof ".net");
  AddNameExtension(file.data(), word.c_str(), ".net");
  const char *shown = word.c_str();
  if (_TRAIN_Net != nullptr && SaveNet(TrainPath(file.data()).c_str(), _TRAIN_Net))
    printf("Network written to %s\n\n", shown);
  else
    printf("Cannot write to %s\n\n", shown);
  return kLine;
}

// The answer read as a double and rounded to single precision; false for an empty or
// invalid answer or one that is not finite.
static bool ReadSetting(const std::string &line, double *exact, float *rounded) {
  if (sscanf(line.c_str(), "%lf", exact) != 1) return false;
  *rounded = (float)*exact;
  return std::isfinite(*rounded);
}

static bool ReadLong(const std::string &line, long *value) {
  const char *s = line.c_str();
  char *end;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (end == s || errno == ERANGE) return false;
  *value = v;
  return true;
}

static bool Positive(double v) { return v > 0; }
static bool NotNegative(double v) { return v >= 0; }

// Asks for one setting, showing its value; stores the answer when valid.
static LineResult AskFloat(const char *prompt, float *setting, bool (*valid)(double)) {
  printf(prompt, Shown(*setting).c_str());
  fflush(stdout);
  std::string line;
  LineResult r = ReadAnswer(line);
  double v;
  float f;
  // Valid both as read and as stored: a rate that rounds to 0 is no rate.
  if (r != kLine) return r;
  if (ReadSetting(line, &v, &f) && valid(v) && valid(f))
    *setting = f;
  else if (line.find_first_not_of(" \t\r") != std::string::npos)  // an empty answer keeps it quietly
    fprintf(stderr, "Value '%s' refused: the setting stays %s\n", line.c_str(), Shown(*setting).c_str());
  return r;
}

static LineResult ChangeDialogue(void) {
  struct {
    const char *prompt;
    float *setting;
    bool (*valid)(double);
  } const asks[] = {
      {"\nLearning rate [%s] : ", &_TRAIN_LrnRate, Positive},
      {"Increase rate [%s] : ", &_TRAIN_IncAdapt, IncreaseFactorValid},
      {"Decay rate    [%s] : ", &_TRAIN_DecAdapt, DecreaseFactorValid},
      {"Minimum cost  [%s] : ", &_TRAIN_MinCost, NotNegative},
      {"Minimum mean  [%s] : ", &_TRAIN_MinMeanCost, NotNegative},  // asked only when set
      {"Cost bonus    [%s] : ", &_TRAIN_CostBonus, NotNegative},
  };
  for (const auto &a : asks) {
    if (a.setting == &_TRAIN_MinMeanCost && std::isinf(_TRAIN_MinMeanCost)) continue;
    LineResult r = AskFloat(a.prompt, a.setting, a.valid);
    if (r != kLine) return r;
  }
  printf("Max epochs    [%ld] : ", (long)_TRAIN_MaxEpochs);
  fflush(stdout);
  std::string line;
  LineResult r = ReadAnswer(line);
  if (r != kLine) return r;
  long v;
  if (ReadLong(line, &v) && v > 0 && v > _TRAIN_EpochNo && v <= INT_MAX)
    _TRAIN_MaxEpochs = (int)v;
  else if (line.find_first_not_of(" \t\r") != std::string::npos)
    fprintf(stderr, "Value '%s' refused: the setting stays %ld\n", line.c_str(), (long)_TRAIN_MaxEpochs);
  printf("\n");
  return kLine;
}

void IntMenu(void) {
  // While the menu waits for an answer a termination request is seen at once.
  InterruptibleReads during;
  printf("\nVELK interrupt request.\n");
  std::string line;
  for (;;) {
    WriteIntMenu();
    char option = 0;
    while (option == 0) {
      LineResult r = ReadAnswer(line);
      if (r != kLine) return StopFromMenu(r);
      char c = line.empty() ? 0 : line[0];
      if (c == '1' || c == '2' || c == '3' || c == '4' || c == 'e') option = c;
    }
    LineResult r = kLine;
    switch (option) {
      case '1':
        printf("\nGoing back to work!\n");
        fflush(stdout);
        EndRequest();
        return;
      case '2':
        r = SaveDialogue();
        break;
      case '3':
        r = ChangeDialogue();
        break;
      default:  // '4' or 'e': the request stays set and the loop stops
        ExitLoop();
        return;
    }
    if (r != kLine) return StopFromMenu(r);
    if (StopRequested()) return ExitLoop();
  }
}
