/*
 * Holds the help texts as one table, built on the first call and shared by reference from then on.
 * main refuses a command that FindCommand does not find here, so a new command needs an entry as
 * well as its branch in main; ibmi-client, handled before the lookup, has none. The table parses
 * nothing: main matches the option names itself, and the two must agree.
 */
#include "tools/fsrestore/Usage.h"

const fsrhelp::Program& FsRestoreProgram()
{
    // Fields go by position: a command's entry has its name, arguments, text, options, then
    // further notes. The stop statuses are 128 plus the signal number: 130 for SIGINT (2), 143 for
    // SIGTERM (15).
    static const fsrhelp::Program program{
        "fsrestore",
        "Runs a restore job from a job file: the session on one side, the controlling peer on the other.",
        {
            {"run", "JOB.json",
             "Runs the whole job: the session in a process of its own, the controlling side in this one.\n"
             "Shows progress (a bar on a terminal, lines otherwise) and a summary at the end.",
             {},
             {}},
            {"host", "[JOB.json]",
             "Runs the session's side of one job, for a `fsrestore control` of the same user.",
             {{"--socket PATH", "the Unix socket to wait on (its directory is made 0700 when missing)"}},
             {"With JOB.json the host serves only that job (the same id and store)."}},
            {"control", "JOB.json",
             "Runs the controlling side of a job against a `fsrestore host`, and reports it.",
             {{"--socket PATH", "the host's Unix socket"}},
             {}},
            {"password", "< PASSWORD",
             "Prints the stored form of a password read on standard input (echo off on a terminal).\n"
             "The stored form is the task option 0x646e91de of a job that restores as another user.",
             {},
             {}},
            {"help", "[COMMAND]", "Describes the program, or one command and its options.", {}, {}},
        },
        "exit status: 0 every item restored or skipped by rule; 1 the job failed (nothing restored because of\n"
        "a failure, a destination that is not a directory, a full destination, a session that did not end\n"
        "normally); 2 bad usage, a bad job file, a missing store or archive, no selected path in its\n"
        "archive, or a job the host refused; 3 some items failed or never came, or a selected path is not\n"
        "in its archive; 130, 143 stopped by SIGINT or SIGTERM.\n"
        "The settings file is $FSRESTORE_SETTINGS, else /etc/fsrestore/settings.ini.\n",
        2};
    return program;
}
