/*
 * Tries system-call failures on an update one at a time and judges what each leaves behind.
 * TraceCleanRun comes first: it runs the update untouched on a fresh appliance and keeps the
 * snapshots, the trace and the result of a second run as the yardstick. TryFaultPoint then builds
 * another appliance, fails one call, compares the outcome with that yardstick or with its own
 * starting state, and judges a run without the fault on what is left. TryFaultPoints spreads the
 * points over forked workers that send their verdicts back as text lines through pipes.
 * CleanRunText and ParseCleanRunText turn the yardstick into text and back, using the same
 * escaping as the trial lines.
 */
#include "fault_sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>

#include "host.h"

namespace sim {

namespace {

// A fresh appliance that counts the install flag's references.
std::unique_ptr<Appliance> BuildAppliance(const SweepTarget& target, std::string* why) {
    // The clean run and every trial get their appliance here, so their snapshots start from the
    // same build. A null result means the build failed, with the reason left to target.build to
    // put in why.
    std::unique_ptr<Appliance> appliance = target.build(why);
    if (appliance) {
        appliance->RecordInstallFlag();
    }
    return appliance;
}

// Used for the traced run, the faulted run and the re-run alike, so that they differ only in
// failures and trace. With both left at their defaults it is a plain update.
RunResult RunUpdate(Appliance& appliance, const SweepTarget& target,
                    std::vector<CallFailure> failures = {}, bool trace = false) {
    RunOptions options;
    options.argv = target.argv;
    options.failCalls = std::move(failures);
    options.traceCalls = trace;
    options.timeoutSeconds = target.timeoutSeconds;
    return appliance.Run(options);
}

void Add(std::vector<std::string>* findings, const std::string& what,
         const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        findings->push_back(what + line);
    }
}

// A run that went through: R:0 last, nothing of it still running, and the
// appliance as a clean run leaves it. The findings that say otherwise.
std::vector<std::string> SuccessFindings(const RunResult& run, const Snapshot& after,
                                         const CleanRun& clean) {
    std::vector<std::string> findings;
    // An empty record list has to be tested first, because back() on an empty vector is undefined.
    if (run.progress.empty() || !(run.progress.back() == ProgressRecord{'R', 0})) {
        findings.push_back("the last progress record is not R:0");
    }
    Add(&findings, "survivor: ", run.survivors);
    // The yardstick is the state after the clean run, not the state before this one. The same
    // comparison therefore serves a first run and a repeated one, which must end in the same place
    // apart from the allowed differences.
    Add(&findings, "", Unexplained(clean.after, after, RepeatedRunAllowances()));
    return findings;
}

// A run that failed: its code under a negative record, the failure line in
// the update log, nothing of it still running, and the old system exact.
std::vector<std::string> FailureFindings(const RunResult& run, const Snapshot& before,
                                         const Snapshot& after) {
    std::vector<std::string> findings;
    // An exit status of 5, for example, needs a last record with the value -5. The stage letter is
    // not checked here, and a run without any record counts as a finding too.
    if (run.progress.empty() || run.progress.back().value != -run.exitStatus) {
        findings.push_back("the last progress record is not the negated exit code");
    }
    const std::string line =
        "Failed to accomplish the update! (errno = " + std::to_string(run.exitStatus) + ")";
    if (run.updateLog.find(line) == std::string::npos) {
        findings.push_back("the update log does not say: " + line);
    }
    Add(&findings, "survivor: ", run.survivors);
    // Measured against this appliance's own snapshot from before the run, since a failed update
    // has to leave the old system, not the new one.
    Add(&findings, "", Unexplained(before, after, FailedUpdateAllowances()));
    return findings;
}

// The run with the call failed, judged; the trial's verdict so far.
Verdict JudgeFailedCall(const RunResult& run, const Snapshot& before, const Snapshot& after,
                        const CleanRun& clean, PointTrial* trial) {
    // Needs a run started with at least one failure in failCalls. TryFaultPoint passes exactly
    // one, so the front entry is the one under test.
    const CallFailureOutcome& outcome = run.callFailures.front();
    // Checked before the outcome of the fault, so a run that timed out is a hang whether or not
    // the call was failed, and its exit status is not interpreted.
    if (run.timedOut) {
        return Verdict::kHang;
    }
    // Exactly one failed call is required. A failure aimed at a child process can hit several
    // processes, and the result could then not be put down to a single call.
    if (!outcome.fired || outcome.times != 1) {
        trial->findings.push_back(outcome.fired ? "the call failed " +
                                                      std::to_string(outcome.times) + " times"
                                                : "the call never failed: " + outcome.why);
        return Verdict::kNotReached;
    }
    // The exit status picks the yardstick: 0 claims the new system and is held against the clean
    // run's end state, anything else claims the old one and is held against before. One finding is
    // enough to turn the claim into a false success or a dirty failure.
    if (run.exitStatus == 0) {
        trial->findings = SuccessFindings(run, after, clean);
        return trial->findings.empty() ? Verdict::kTrueSuccess : Verdict::kFalseSuccess;
    }
    trial->findings = FailureFindings(run, before, after);
    return trial->findings.empty() ? Verdict::kCleanFailure : Verdict::kDirtyFailure;
}

// The update run once more without a fault on the appliance as a run left
// it, judged as a clean run is: the findings (none when it went through).
std::vector<std::string> RunAgain(Appliance& appliance, const SweepTarget& target,
                                  const CleanRun& clean, int* exitStatus) {
    // No failures are passed, so this is the plain update on whatever state the appliance is in.
    // The exit status is handed back even when the run hung or failed.
    const RunResult rerun = RunUpdate(appliance, target);
    *exitStatus = rerun.exitStatus;
    std::vector<std::string> findings;
    if (rerun.timedOut) {
        findings.push_back("the run without the fault hung");
    } else if (rerun.exitStatus != 0) {
        findings.push_back("the run without the fault exited " + std::to_string(rerun.exitStatus));
    } else {
        // The snapshot is taken only after a run that exited 0. A failed re-run already has its
        // finding, and comparing its state would add nothing to the verdict.
        Add(&findings, "after the run without the fault: ",
            SuccessFindings(rerun, TakeSnapshot(appliance), clean));
    }
    return findings;
}

// Findings of the re-run replace the verdict whatever it was, while the findings of the faulted
// run stay in front of them. Without findings the earlier verdict stands.
void AddRerunFindings(const std::vector<std::string>& findings, PointTrial* trial) {
    if (!findings.empty()) {
        trial->verdict = Verdict::kRerunNotClean;
        trial->findings.insert(trial->findings.end(), findings.begin(), findings.end());
    }
}

// What the appliance keeps between runs besides the snapshot: the records in
// /run and the files in /tmp (the progress capture's own file aside).
std::map<std::string, std::string> RunRecords(const Appliance& appliance) {
    std::map<std::string, std::string> records;
    for (const char* dir : {"/run", "/tmp"}) {
        for (const auto& [name, description] : appliance.DescribeDirectory(dir)) {
            // The directory is part of the key, so a name present in both /run and /tmp gives two
            // records instead of one overwriting the other.
            records[std::string(dir) + "/" + name] = description;
        }
    }
    // This file belongs to the capture and would make the records differ after a run that changed
    // nothing else, forcing a re-run that JudgeRerun could have skipped.
    records.erase("/tmp/update.progress");
    return records;
}

// The same update without the fault, on what the failed run left. Two
// re-runs would repeat a run already made and are not made again: after a
// true success the appliance is the one the clean run left, so the re-run is
// the clean run's own second run; after a failure that left everything as it
// was, the re-run is the clean run itself.
void JudgeRerun(Appliance& appliance, const SweepTarget& target, const CleanRun& clean,
                bool leftAsItWas, PointTrial* trial) {
    if (trial->verdict == Verdict::kTrueSuccess) {
        // Every true success shares this one result, so a finding in the clean run's second run
        // turns all of them into re-run not clean.
        trial->rerunExitStatus = clean.secondRunExitStatus;
        AddRerunFindings(clean.secondRunFindings, trial);
    } else if (trial->verdict == Verdict::kCleanFailure && leftAsItWas) {
        // 0 is known without running: TraceCleanRun accepts a clean run only with exit status 0.
        // The condition needs leftAsItWas because a clean failure may still contain allowed
        // differences, and those could affect the next run.
        trial->rerunExitStatus = 0;
    } else {
        // Reached for false successes, dirty failures, hangs and clean failures that left some
        // change. The appliance is used as it stands, with nothing reset in between.
        AddRerunFindings(RunAgain(appliance, target, clean, &trial->rerunExitStatus), trial);
    }
}

// Snapshot lines: key, tab, description, with "\\", tab and newline escaped.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // The backslash is escaped as well, since otherwise a text holding a backslash followed by
        // t would come back as a tab. Afterwards a raw tab can only be a separator and a raw
        // newline only the end of a line.
        out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : std::string(1, c);
    }
    return out;
}

// Undoes Escaped by taking each backslash together with the character after it, from left to
// right. Two backslashes and a t thus become one backslash and a t, not a backslash and a tab. A
// lone backslash at the very end is kept.
std::string Unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

// The entry count in the header tells ReadSnapshot where the section ends, so no end marker is
// needed and no key can be mistaken for one.
void AppendSnapshot(std::string* text, const char* section, const Snapshot& snapshot) {
    *text += std::string("[") + section + "] " + std::to_string(snapshot.entries.size()) + "\n";
    for (const auto& [key, description] : snapshot.entries) {
        *text += Escaped(key) + "\t" + Escaped(description) + "\n";
    }
}

bool ReadSnapshot(std::istream& in, const char* section, Snapshot* snapshot) {
    std::string header;
    size_t count = 0;
    if (!std::getline(in, header) || header.rfind(std::string("[") + section + "] ", 0) != 0) {
        return false;
    }
    // The first space ends the bracketed name, which works because the names used here, before and
    // after, contain none.
    count = std::stoul(header.substr(header.find(' ') + 1));
    for (size_t i = 0; i < count; ++i) {
        std::string line;
        if (!std::getline(in, line) || line.find('\t') == std::string::npos) {
            return false;
        }
        // The first raw tab is the separator, because tabs inside the key were escaped. The line
        // has to be split before it is unescaped, or a tab in the key would move the split.
        const size_t tab = line.find('\t');
        snapshot->entries[Unescaped(line.substr(0, tab))] = Unescaped(line.substr(tab + 1));
    }
    return true;
}

bool ReadSecondRun(std::istream& in, CleanRun* clean) {
    std::string header;
    const std::string start = "[second run] ";
    if (!std::getline(in, header) || header.rfind(start, 0) != 0) {
        return false;
    }
    size_t count = 0;
    // Reads from behind the whole prefix, because this section's name has a space in it. A header
    // ending in 0, tab, 2 means exit status 0 and two finding lines to follow.
    if (std::sscanf(header.c_str() + start.size(), "%d\t%zu", &clean->secondRunExitStatus,
                    &count) != 2) {
        return false;
    }
    clean->secondRunFindings.clear();
    // The count is tested before getline, so the loop stops without swallowing the [trace] line
    // that comes next. If the text ends early, the final comparison reports it.
    for (std::string line; clean->secondRunFindings.size() < count && std::getline(in, line);) {
        clean->secondRunFindings.push_back(Unescaped(line));
    }
    return clean->secondRunFindings.size() == count;
}

// A trial as one line: index, verdict, exit status, last record, the
// re-run's exit status and the findings, tab-separated and escaped.
std::string TrialLine(size_t index, const PointTrial& trial) {
    // Six fields are fixed, as the last record takes two: stage and value, or a dash and 0 when
    // there was none. Point 7 with exit status 5, last record R:-5 and a good re-run ends its
    // fixed part in 5, R, -5, 0. Findings follow in any number.
    std::string line =
        std::to_string(index) + "\t" + std::to_string(static_cast<int>(trial.verdict)) + "\t" +
        std::to_string(trial.exitStatus) + "\t" +
        (trial.last ? std::string(1, trial.last->stage) + "\t" + std::to_string(trial.last->value)
                    : std::string("-\t0")) +
        "\t" + std::to_string(trial.rerunExitStatus);
    for (const std::string& finding : trial.findings) {
        line += '\t';
        line += Escaped(finding);
    }
    return line + "\n";
}

// Splits at raw tabs first and unescapes each field afterwards, so tabs inside a finding do not
// add fields. Fewer than six fields means a broken line, and index and trial are then left
// untouched.
bool ParseTrialLine(const std::string& line, size_t* index, PointTrial* trial) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) {
        fields.push_back(Unescaped(field));
    }
    if (fields.size() < 6) {
        return false;
    }
    *index = std::stoul(fields[0]);
    // The verdict travels as the enum's number, which is enough here because the writer is a
    // forked copy of the reading program.
    trial->verdict = static_cast<Verdict>(std::stoi(fields[1]));
    trial->exitStatus = std::stoi(fields[2]);
    if (fields[3] != "-") {
        trial->last = ProgressRecord{fields[3][0], std::stoi(fields[4])};
    }
    trial->rerunExitStatus = std::stoi(fields[5]);
    trial->findings.assign(fields.begin() + 6, fields.end());
    return true;
}

// A worker: the points i with i % jobs == worker, each trial written as a
// line to out.
[[noreturn]] void RunWorker(const SweepTarget& target, const CleanRun& clean,
                            const std::vector<FaultPoint>& points, int jobs, int worker, int out) {
    // With three jobs, worker 1 takes points 1, 4, 7 and so on. The workers need no coordination
    // and no point is tried twice.
    for (size_t i = static_cast<size_t>(worker); i < points.size();
         i += static_cast<size_t>(jobs)) {
        const std::string line = TrialLine(i, TryFaultPoint(target, clean, points[i]));
        // A write to a pipe may take only part of a long line, so the rest is sent until all is
        // out. Each worker has a pipe of its own, so lines of different workers cannot mix.
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = write(out, line.data() + done, line.size() - done);
            if (n <= 0) {
                _exit(1);
            }
            done += static_cast<size_t>(n);
        }
    }
    // Ends the child without running the exit handlers or flushing the stdio buffers it inherited
    // from the parent.
    _exit(0);
}

// The parent's side of one worker: its process, the read end of its pipe, and the bytes received
// that do not yet form a whole line.
struct Worker {
    pid_t pid = -1;
    host::UniqueFd out;
    std::string pending;
};

}  // namespace

std::vector<PointTrial> TryFaultPoints(
    const SweepTarget& target, const CleanRun& clean, const std::vector<FaultPoint>& points,
    int jobs, const std::function<void(size_t index, const PointTrial& trial)>& onTrial) {
    std::vector<PointTrial> trials(points.size());
    for (PointTrial& trial : trials) {
        // Stays in place for any point whose line never arrives, so a worker that dies shows up as
        // untried points instead of as empty results.
        trial.findings = {"never tried: its worker ended first"};
    }
    // Never more workers than points, and at least one: 8 jobs for 3 points become 3, and an empty
    // list still starts one worker, which exits at once.
    jobs = std::max(1, std::min<int>(jobs, static_cast<int>(points.size())));
    std::vector<Worker> workers(static_cast<size_t>(jobs));
    for (int k = 0; k < jobs; ++k) {
        int fds[2];
        // Close-on-exec keeps the pipe out of programs executed later. One that held the write end
        // would keep the parent from seeing end of file after the worker had gone.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            break;
        }
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            RunWorker(target, clean, points, jobs, k, fds[1]);
        }
        // Closed before the next fork, so that later workers do not inherit this write end. The
        // worker's exit then closes the last copy, and read returns 0.
        close(fds[1]);
        workers[static_cast<size_t>(k)].pid = pid;
        workers[static_cast<size_t>(k)].out.reset(fds[0]);
    }
    for (size_t open = workers.size(); open > 0;) {
        std::vector<pollfd> fds;
        for (const Worker& worker : workers) {
            // Finished workers keep their slot, so entry k belongs to workers[k]. The fresh
            // entries start with revents at 0, so an interrupted poll leads to no read.
            fds.push_back({worker.out.get(), POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        for (size_t k = 0; k < workers.size(); ++k) {
            Worker& worker = workers[k];
            if (!worker.out || fds[k].revents == 0) {
                continue;
            }
            char buffer[4096];
            // One read for each ready pipe and round, so the parent does not block on one worker
            // while others wait. End of file and a read error both retire the worker, and an
            // unfinished line is dropped.
            const ssize_t n = read(worker.out.get(), buffer, sizeof buffer);
            if (n <= 0) {
                worker.out.reset();
                --open;
                continue;
            }
            worker.pending.append(buffer, static_cast<size_t>(n));
            // One read can bring several lines or just a piece of one. Whole lines are taken off
            // the front and the remainder waits for the next read.
            for (size_t end; (end = worker.pending.find('\n')) != std::string::npos;) {
                size_t index = 0;
                PointTrial trial;
                if (ParseTrialLine(worker.pending.substr(0, end), &index, &trial) &&
                    index < trials.size()) {
                    trials[index] = trial;
                    // Called in the parent, in the order the results arrive, which need not be the
                    // order of the points. The returned vector is in point order.
                    onTrial(index, trial);
                }
                worker.pending.erase(0, end + 1);
            }
        }
    }
    for (const Worker& worker : workers) {
        if (worker.pid > 0) {
            // Collects the exited children so that no zombies remain. The status is ignored, since
            // missing results already show in the trials.
            waitpid(worker.pid, nullptr, 0);
        }
    }
    return trials;
}

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::kTrueSuccess:
            return "true success";
        case Verdict::kCleanFailure:
            return "clean failure";
        case Verdict::kFalseSuccess:
            return "false success";
        case Verdict::kDirtyFailure:
            return "dirty failure";
        case Verdict::kHang:
            return "hang";
        case Verdict::kNotReached:
            return "not reached";
        case Verdict::kRerunNotClean:
            return "re-run not clean";
    }
    // Reached only for a number outside the enum, which the cast in ParseTrialLine would let
    // through.
    return "?";
}

bool TraceCleanRun(const SweepTarget& target, CleanRun* clean, std::string* why) {
    const std::unique_ptr<Appliance> appliance = BuildAppliance(target, why);
    if (!appliance) {
        return false;
    }
    // Has to be taken before the run, which changes the appliance in place.
    clean->before = TakeSnapshot(*appliance);
    const RunResult run = RunUpdate(*appliance, target, {}, true);
    clean->after = TakeSnapshot(*appliance);
    clean->trace = run.callTrace;
    // An empty trace is refused as well as a failed update, because the fault points are read from
    // the trace.
    if (run.exitStatus != 0 || clean->trace.empty()) {
        *why = "the update does not go through untouched: exit status " +
               std::to_string(run.exitStatus) + (clean->trace.empty() ? ", no trace" : "");
        return false;
    }
    // Comes after clean->after is filled in, since RunAgain compares with it. The second run may
    // have findings without making this function fail; they are kept for JudgeRerun.
    clean->secondRunFindings = RunAgain(*appliance, target, *clean, &clean->secondRunExitStatus);
    return true;
}

PointTrial TryFaultPoint(const SweepTarget& target, const CleanRun& clean,
                         const FaultPoint& point) {
    PointTrial trial;
    std::string why;
    const std::unique_ptr<Appliance> appliance = BuildAppliance(target, &why);
    if (!appliance) {
        trial.findings.push_back("no appliance: " + why);
        return trial;
    }
    const Snapshot before = TakeSnapshot(*appliance);
    // Records are taken on both sides of the run because the snapshots do not cover them, and a
    // leftover file in /run or /tmp could change how the next run goes.
    const std::map<std::string, std::string> recordsBefore = RunRecords(*appliance);
    const RunResult run = RunUpdate(*appliance, target, {point.failure});
    trial.exitStatus = run.exitStatus;
    if (!run.progress.empty()) {
        trial.last = run.progress.back();
    }
    const Snapshot after = TakeSnapshot(*appliance);
    trial.verdict = JudgeFailedCall(run, before, after, clean, &trial);
    // When the fault did not strike exactly once, the trial says nothing about the point, so no
    // time is spent on a re-run.
    if (trial.verdict != Verdict::kNotReached) {
        const bool leftAsItWas =
            Compare(before, after).empty() && RunRecords(*appliance) == recordsBefore;
        JudgeRerun(*appliance, target, clean, leftAsItWas, &trial);
    }
    return trial;
}

std::string CleanRunText(const CleanRun& clean) {
    std::string text;
    AppendSnapshot(&text, "before", clean.before);
    AppendSnapshot(&text, "after", clean.after);
    text += "[second run] " + std::to_string(clean.secondRunExitStatus) + "\t" +
            std::to_string(clean.secondRunFindings.size()) + "\n";
    for (const std::string& finding : clean.secondRunFindings) {
        text += Escaped(finding) + "\n";
    }
    // The trace goes last and unescaped: the reader takes everything after the marker line as it
    // is, so its own newlines need no protection.
    return text + "[trace]\n" + clean.trace;
}

bool ParseCleanRunText(const std::string& text, CleanRun* clean) {
    std::istringstream in(text);
    std::string header;
    // The sections are read in the order CleanRunText writes them, each starting where the
    // previous one stopped. On false, clean may already be partly filled and should not be used.
    if (!ReadSnapshot(in, "before", &clean->before) || !ReadSnapshot(in, "after", &clean->after) ||
        !ReadSecondRun(in, clean) || !std::getline(in, header) || header != "[trace]") {
        return false;
    }
    std::ostringstream rest;
    rest << in.rdbuf();
    clean->trace = rest.str();
    return true;
}

}  // namespace sim
