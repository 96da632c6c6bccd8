// The handler module: the signal handlers, which only record a request that the training
// loops poll, the handlers of the time before training, and the commands run beside them.
#include "handler.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

extern char **environ;

volatile sig_atomic_t _SIGHANDLER_Req = 0;
volatile sig_atomic_t _SIGHANDLER_Exit = 0;

// What the pending request asks for. A termination request is never replaced by a later
// interrupt: once asked to stop, training stops.
enum { kNoRequest, kMenuRequest, kStopRequest };
static volatile sig_atomic_t Request = kNoRequest;

// The hang-up signal (a closed terminal, a lost connection, a batch system's stop) asks
// for the stop as the termination signal does, unless the program was started with it
// ignored (nohup): then it stays ignored, as the user asked.
static const int kStopSignals[] = {SIGTERM, SIGHUP};

static bool Ignored(int signo) {
  static int hangUpIgnored = -1;  // read once, before any handler of ours is in place
  if (signo != SIGHUP) return false;
  if (hangUpIgnored < 0) {
    struct sigaction old;
    hangUpIgnored = sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
  }
  return hangUpIgnored == 1;
}

// The handlers block the other signals while they run, so they never interleave.
static void SetHandlers(int flags) {
  struct sigaction sa;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = flags;
  sa.sa_handler = _SIGHANDLER_SIGINT;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = _SIGHANDLER_SIGTERM;
  for (int s : kStopSignals)
    if (!Ignored(s)) sigaction(s, &sa, nullptr);
}

void InstallHandlers(void) {
  _SIGHANDLER_Exit = 0;
  _SIGHANDLER_Req = 0;
  Request = kNoRequest;
  SetHandlers(SA_RESTART);
}

// Installed with sigaction, the handlers stay in place after each signal.
void _SIGHANDLER_SIGINT(int) {
  if (Request != kStopRequest) Request = kMenuRequest;
  _SIGHANDLER_Req = 1;
}

void _SIGHANDLER_SIGTERM(int) {
  Request = kStopRequest;
  _SIGHANDLER_Req = 1;
}

void ExitLoop(void) { _SIGHANDLER_Exit = 1; }

static void (*AtStopBeforeTraining)(void) = nullptr;

static void StopBeforeTraining(int) {
  static const char text[] = "\nStop request before training: the trainer ends without training.\n";
  ssize_t n = write(2, text, sizeof text - 1);
  (void)n;
  if (AtStopBeforeTraining != nullptr) AtStopBeforeTraining();
  _exit(1);
}

void InstallStartupHandlers(void (*atStop)(void)) {
  AtStopBeforeTraining = atStop;
  struct sigaction sa;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sa.sa_handler = StopBeforeTraining;
  sigaction(SIGINT, &sa, nullptr);
  for (int s : kStopSignals)
    if (!Ignored(s)) sigaction(s, &sa, nullptr);
}

CommandResult RunCommand(const char *command) {
  // The new program starts with the caught signals back at their defaults.
  char sh[] = "sh", c[] = "-c";
  char *argv[] = {sh, c, const_cast<char *>(command), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return kCommandFailed;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return kCommandFailed;
  int sig = WIFSIGNALED(status) ? WTERMSIG(status)
            : WIFEXITED(status) && WEXITSTATUS(status) > 128 ? WEXITSTATUS(status) - 128
                                                              : 0;
  if (sig == SIGINT) {
    _SIGHANDLER_SIGINT(SIGINT);
    return kCommandInterrupted;
  }
  if (sig == SIGTERM || sig == SIGHUP) {
    _SIGHANDLER_SIGTERM(sig);
    return kCommandStopped;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kCommandOk : kCommandFailed;
}

// The menu of the interrupt signal, set by the training module.
static void (*Menu)(void) = nullptr;

void SetInterruptMenu(void (*menu)(void)) { Menu = menu; }

void _SIGHANDLER_Action(void) {
  if (Request == kStopRequest || Menu == nullptr)
    ExitLoop();
  else
    Menu();
}

bool StopRequested(void) { return Request == kStopRequest; }

void EndRequest(void) {
  sigset_t both, old;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  for (int s : kStopSignals) sigaddset(&both, s);
  sigprocmask(SIG_BLOCK, &both, &old);
  bool stop = Request == kStopRequest;
  if (!stop) {
    Request = kNoRequest;
    _SIGHANDLER_Req = 0;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (stop) ExitLoop();
}

InterruptibleReads::InterruptibleReads() { SetHandlers(0); }
InterruptibleReads::~InterruptibleReads() { SetHandlers(SA_RESTART); }
