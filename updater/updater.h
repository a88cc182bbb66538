// The program entry: options, mode selection and the update run.
#pragma once

// Runs the updater with its command line; the result is the exit status.
int UPDTMain(int argc, char** argv);
