// Signals and the interrupt menu. The handlers only record a request; the training loops
// poll the flags once per pass and run the requested action in the main flow.
#ifndef VELK_HANDLER_H
#define VELK_HANDLER_H

#include <csignal>

// Nonzero: a request is pending; the loop calls _SIGHANDLER_Action.
extern volatile sig_atomic_t _SIGHANDLER_Req;
// Nonzero: the loop stops and saves "SigExit.net".
extern volatile sig_atomic_t _SIGHANDLER_Exit;

// Runs the pending request: the interrupt menu after the interrupt signal, ExitLoop after
// the termination signal (which a later interrupt does not override).
void _SIGHANDLER_Action(void);

// Clears both flags and installs the handlers for the interrupt and termination signals.
void InstallHandlers(void);
void _SIGHANDLER_SIGINT(int signo);   // requests the menu
void _SIGHANDLER_SIGTERM(int signo);  // requests the stop

// Sets _SIGHANDLER_Exit.
void ExitLoop(void);
// The menu on standard input and output: continue, save the network, change the
// settings, or stop. End of input, or a termination signal while the menu waits, stops
// training as option 4 does.
void IntMenu(void);
// Prints the training state and the menu.
void WriteIntMenu(void);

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
// the interrupt or the termination signal, or whose shell says so with the status 128 plus
// that signal, records the interrupt or stop request as if the trainer had received it.
CommandResult RunCommand(const char *command);

#endif
