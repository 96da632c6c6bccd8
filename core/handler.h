// Signals. The handlers only record a request; the training loops poll the flags once per
// pass and run the requested action (the interrupt menu of train.h, or the stop) in the
// main flow.
#ifndef VELK_HANDLER_H
#define VELK_HANDLER_H

#include <csignal>

// Nonzero: a request is pending; the loop calls _SIGHANDLER_Action.
extern volatile sig_atomic_t _SIGHANDLER_Req;
// Nonzero: the loop stops and saves "SigExit.net".
extern volatile sig_atomic_t _SIGHANDLER_Exit;

// Runs the pending request: the interrupt menu after the interrupt signal, ExitLoop after
// the termination signal (which a later interrupt does not override), and ExitLoop too
// while no menu is set.
void _SIGHANDLER_Action(void);
// The menu of the interrupt signal (the training loops set IntMenu, train.h).
void SetInterruptMenu(void (*menu)(void));

// Clears both flags and installs the handlers for the interrupt and termination signals;
// the hang-up signal stops training as the termination signal does (unless it was ignored
// when the program started, as under nohup: it stays ignored).
void InstallHandlers(void);
void _SIGHANDLER_SIGINT(int signo);   // requests the menu
void _SIGHANDLER_SIGTERM(int signo);  // requests the stop (termination and hang-up)

// Sets _SIGHANDLER_Exit.
void ExitLoop(void);

// For the menu: whether a termination request is pending; ending the request after
// "Continue" (a termination request that arrived meanwhile wins: ExitLoop); and, while an
// InterruptibleReads lives, signals that interrupt a blocking read instead of restarting
// it, so that a menu waiting for an answer sees a termination request at once.
bool StopRequested(void);
void EndRequest(void);
struct InterruptibleReads {
  InterruptibleReads();
  ~InterruptibleReads();
  InterruptibleReads(const InterruptibleReads &) = delete;
  InterruptibleReads &operator=(const InterruptibleReads &) = delete;
};

// The handlers of the time before training (loading and linking), installed by the
// trainer at start until a training loop installs the ones above: the interrupt or the
// termination signal ends the program at once with a message and status 1. Nothing has
// been trained or saved by then; atStop (null for none) runs first, in the handler, and
// must be safe there (it removes the trainer's lock file).
void InstallStartupHandlers(void (*atStop)(void));

// How a command run for the training loop ended.
enum CommandResult { kCommandOk, kCommandInterrupted, kCommandStopped, kCommandFailed };

// Runs the command through "/bin/sh -c" as system() does, but with the trainer's handlers
// in place, so that a signal sent to the trainer alone is not lost. A command that died of
// the interrupt, the termination or the hang-up signal, or whose shell says so with the
// status 128 plus that signal, records the interrupt or stop request as if the trainer had received it.
CommandResult RunCommand(const char *command);

#endif
