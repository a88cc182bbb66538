// The driver's shell-command runner and the collection of an update's
// checksum lines into a fixed file in /tmp.
#pragma once

#include <string>

#include "util/unique.h"

// Runs the line through the shell. 0, or -1 for a null line, a shell that could
// not be run, or a command that failed (non-zero status or a signal); logged.
int UPDTExecute(const char* command);

// Collects lines of the update directory's "checksum.kavo" into a fixed name
// in /tmp, as "/bin/grep -i <pattern> checksum.kavo >> <path>" would, but with
// grep run without a shell and its output appended through a descriptor of
// our own: whatever is planted at the name is never followed or opened.
class UPDTChecksumCollector {
  public:
    explicit UPDTChecksumCollector(const char* path) : path_(path) {}

    // Forgets the lines of an earlier collection: the file is created afresh by
    // the next Collect().
    void Restart();
    // Appends the lines that match pattern (a grep pattern, never an option).
    // grep's exit status; -1 when the file or grep could not be had.
    int Collect(const char* pattern);
    // The command line Collect(pattern) stands for, for the logs.
    std::string CommandText(const char* pattern) const;

  private:
    bool Open();

    const char* path_;
    kavo::UniqueFd fd_;
};
