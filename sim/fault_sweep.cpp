#include "fault_sweep.h"

#include <sstream>

namespace sim {

namespace {

// A fresh appliance that counts the install flag's references.
std::unique_ptr<Appliance> BuildAppliance(const SweepTarget& target, std::string* why) {
    std::unique_ptr<Appliance> appliance = target.build(why);
    if (appliance) {
        appliance->RecordInstallFlag();
    }
    return appliance;
}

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
    if (run.progress.empty() || !(run.progress.back() == ProgressRecord{'R', 0})) {
        findings.push_back("the last progress record is not R:0");
    }
    Add(&findings, "survivor: ", run.survivors);
    Add(&findings, "", Unexplained(clean.after, after, RepeatedRunAllowances()));
    return findings;
}

// A run that failed: its code under a negative record, the failure line in
// the update log, nothing of it still running, and the old system exact.
std::vector<std::string> FailureFindings(const RunResult& run, const Snapshot& before,
                                         const Snapshot& after) {
    std::vector<std::string> findings;
    if (run.progress.empty() || run.progress.back().value != -run.exitStatus) {
        findings.push_back("the last progress record is not the negated exit code");
    }
    const std::string line =
        "Failed to accomplish the update! (errno = " + std::to_string(run.exitStatus) + ")";
    if (run.updateLog.find(line) == std::string::npos) {
        findings.push_back("the update log does not say: " + line);
    }
    Add(&findings, "survivor: ", run.survivors);
    Add(&findings, "", Unexplained(before, after, FailedUpdateAllowances()));
    return findings;
}

// The run with the call failed, judged; the trial's verdict so far.
Verdict JudgeFailedCall(const RunResult& run, const Snapshot& before, const Snapshot& after,
                        const CleanRun& clean, PointTrial* trial) {
    const CallFailureOutcome& outcome = run.callFailures.front();
    if (run.timedOut) {
        return Verdict::kHang;
    }
    if (!outcome.fired || outcome.times != 1) {
        trial->findings.push_back(outcome.fired ? "the call failed " +
                                                      std::to_string(outcome.times) + " times"
                                                : "the call never failed: " + outcome.why);
        return Verdict::kNotReached;
    }
    if (run.exitStatus == 0) {
        trial->findings = SuccessFindings(run, after, clean);
        return trial->findings.empty() ? Verdict::kTrueSuccess : Verdict::kFalseSuccess;
    }
    trial->findings = FailureFindings(run, before, after);
    return trial->findings.empty() ? Verdict::kCleanFailure : Verdict::kDirtyFailure;
}

// The same update without the fault, on what the failed run left.
void JudgeRerun(Appliance& appliance, const SweepTarget& target, const CleanRun& clean,
                PointTrial* trial) {
    const RunResult rerun = RunUpdate(appliance, target);
    trial->rerunExitStatus = rerun.exitStatus;
    std::vector<std::string> findings;
    if (rerun.timedOut) {
        findings.push_back("the run without the fault hung");
    } else if (rerun.exitStatus != 0) {
        findings.push_back("the run without the fault exited " + std::to_string(rerun.exitStatus));
    } else {
        Add(&findings, "after the run without the fault: ",
            SuccessFindings(rerun, TakeSnapshot(appliance), clean));
    }
    if (!findings.empty()) {
        trial->verdict = Verdict::kRerunNotClean;
        trial->findings.insert(trial->findings.end(), findings.begin(), findings.end());
    }
}

// Snapshot lines: key, tab, description, with "\\", tab and newline escaped.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : std::string(1, c);
    }
    return out;
}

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
    count = std::stoul(header.substr(header.find(' ') + 1));
    for (size_t i = 0; i < count; ++i) {
        std::string line;
        if (!std::getline(in, line) || line.find('\t') == std::string::npos) {
            return false;
        }
        const size_t tab = line.find('\t');
        snapshot->entries[Unescaped(line.substr(0, tab))] = Unescaped(line.substr(tab + 1));
    }
    return true;
}

}  // namespace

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
    return "?";
}

bool TraceCleanRun(const SweepTarget& target, CleanRun* clean, std::string* why) {
    const std::unique_ptr<Appliance> appliance = BuildAppliance(target, why);
    if (!appliance) {
        return false;
    }
    clean->before = TakeSnapshot(*appliance);
    const RunResult run = RunUpdate(*appliance, target, {}, true);
    clean->after = TakeSnapshot(*appliance);
    clean->trace = run.callTrace;
    if (run.exitStatus != 0 || clean->trace.empty()) {
        *why = "the update does not go through untouched: exit status " +
               std::to_string(run.exitStatus) + (clean->trace.empty() ? ", no trace" : "");
        return false;
    }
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
    const RunResult run = RunUpdate(*appliance, target, {point.failure});
    trial.exitStatus = run.exitStatus;
    if (!run.progress.empty()) {
        trial.last = run.progress.back();
    }
    trial.verdict = JudgeFailedCall(run, before, TakeSnapshot(*appliance), clean, &trial);
    if (trial.verdict != Verdict::kNotReached) {
        JudgeRerun(*appliance, target, clean, &trial);
    }
    return trial;
}

std::string CleanRunText(const CleanRun& clean) {
    std::string text;
    AppendSnapshot(&text, "before", clean.before);
    AppendSnapshot(&text, "after", clean.after);
    return text + "[trace]\n" + clean.trace;
}

bool ParseCleanRunText(const std::string& text, CleanRun* clean) {
    std::istringstream in(text);
    std::string header;
    if (!ReadSnapshot(in, "before", &clean->before) || !ReadSnapshot(in, "after", &clean->after) ||
        !std::getline(in, header) || header != "[trace]") {
        return false;
    }
    std::ostringstream rest;
    rest << in.rdbuf();
    clean->trace = rest.str();
    return true;
}

}  // namespace sim
