/*
 * Builds JUnit XML from a package check, a fault sweep or a simulated run. Each of the three
 * public functions fills a Suite with test cases, and Xml turns that into text, escaping names and
 * messages and counting the failures. An empty failure string is the only sign that a case passed,
 * so whatever builds a failing case has to give it some text.
 */
#include "report_junit.h"

#include <cstdio>
#include <vector>

#include "progress_view.h"
#include "report_faults.h"

namespace sim {

namespace {

struct TestCase {
    std::string classname;
    std::string name;
    double seconds = 0;
    std::string failure;  // "" when it passed
};

struct Suite {
    std::string name;
    std::string timestamp;
    double seconds = 0;
    std::vector<TestCase> cases;
};

// Works byte by byte and leaves UTF-8 sequences intact: their bytes are 0x80 or above, and the
// cast to unsigned char keeps them from comparing as negative numbers below 0x20.
std::string Escape(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                // XML 1.0 has no other control characters than tab and newline.
                escaped +=
                    (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') ? ' ' : c;
        }
    }
    return escaped;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::string Xml(const Suite& suite) {
    size_t failures = 0;
    // The cases are built before the suite's opening tag because that tag carries the failure
    // count.
    std::string cases;
    for (const TestCase& test : suite.cases) {
        cases += "    <testcase classname=\"" + Escape(test.classname) + "\" name=\"" +
                 Escape(test.name) + "\" time=\"" + Seconds(test.seconds) + "\"";
        if (test.failure.empty()) {
            cases += "/>\n";
            continue;
        }
        ++failures;
        cases += ">\n      <failure message=\"" + Escape(test.failure) + "\">" +
                 Escape(test.failure) + "</failure>\n    </testcase>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"" +
           Escape(suite.name) + "\" tests=\"" + std::to_string(suite.cases.size()) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" +
           Seconds(suite.seconds) + "\" timestamp=\"" + Escape(suite.timestamp) + "\">\n" + cases +
           "  </testsuite>\n</testsuites>\n";
}

// The stages one run went through: each passes unless its last record is a
// failure (a negative value); a run that exits non-zero otherwise fails at
// its end.
void AddRunCases(const RunReport& run, std::vector<TestCase>* cases) {
    const std::string classname = "kavosim.run." + run.label;
    std::vector<TestCase> stages;
    int64_t previousMs = 0;
    for (const TimedRecord& timed : run.progress) {
        const std::string name =
            std::string(1, timed.record.stage) + " " + StageName(timed.record.stage);
        // Only a change of name opens a new case, so neighbouring records of one stage share a
        // case, and a stage that comes back later gets another.
        if (stages.empty() || stages.back().name != name) {
            stages.push_back({classname, name, 0, ""});
        }
        // The time since the previous record goes to the stage of the current one: records at 100
        // ms and 250 ms add 0.1 s and 0.15 s.
        stages.back().seconds += static_cast<double>(timed.milliseconds - previousMs) / 1000;
        previousMs = timed.milliseconds;
        // Each record overwrites this, so the last one of the stage decides: a value of -5 gives
        // "exit 5", and a later value of 0 clears it again.
        stages.back().failure =
            timed.record.value < 0
                ? "exit " + std::to_string(-timed.record.value) + " (" + timed.record.stage +
                      "): " + ExitMeaning(-timed.record.value, timed.record.stage, false)
                : "";
    }
    const char stage = FinalStage(run.result);
    const bool failedStage = !stages.empty() && !stages.back().failure.empty();
    TestCase end{classname, "exit status", 0, ""};
    // A non-zero exit counts here only when neither a kill nor a failure in the last stage
    // accounts for it, so that one failure is not counted twice.
    if (run.result.exitStatus != 0 && !run.killed && !failedStage) {
        end.failure = "exit " + std::to_string(run.result.exitStatus) + ": " +
                      ExitMeaning(run.result.exitStatus, stage, false);
    }
    cases->insert(cases->end(), stages.begin(), stages.end());
    // Added even when there were no progress records, so a run yields at least one case.
    cases->push_back(end);
}

}  // namespace

std::string CheckJUnit(const CheckOutcome& outcome, const std::string& profile,
                       const std::string& timestamp, double seconds) {
    Suite suite{"kavosim check (" + profile + ")", timestamp, seconds, {}};
    for (const Finding& finding : outcome.findings) {
        std::string failure;
        if (!finding.ok) {
            // A stage of 0 means that the finding has no stage letter; its detail then stands
            // alone, without an exit code.
            failure = finding.stage != 0 ? "exit " + std::to_string(finding.code) + " (" +
                                               finding.stage + "): " + finding.detail
                                         : finding.detail;
        }
        suite.cases.push_back({"kavosim.check", finding.check, 0, failure});
    }
    for (const ListedFile& file : outcome.list.files) {
        suite.cases.push_back({"kavosim.check.file", file.name, 0, file.problem});
    }
    return Xml(suite);
}

std::string FaultsJUnit(const FaultsReport& report) {
    Suite suite{"kavosim faults (" + report.profile.name + ")",
                report.startedAt,
                static_cast<double>(report.milliseconds) / 1000,
                {}};
    for (size_t i = 0; i < report.points.size(); ++i) {
        // Trials are matched to points by index, so the report must hold a trial for each point,
        // in the same order.
        const PointTrial& trial = report.trials[i];
        std::string failure;
        if (!Passes(trial.verdict)) {
            failure = VerdictName(trial.verdict);
            for (const std::string& finding : trial.findings) {
                failure += "\n" + finding;
            }
        }
        suite.cases.push_back({"kavosim.faults", Describe(report.points[i].failure), 0, failure});
    }
    return Xml(suite);
}

std::string RunJUnit(const Report& report) {
    Suite suite{"kavosim run (" + report.profile.name + ")",
                report.startedAt,
                static_cast<double>(report.milliseconds) / 1000,
                {}};
    for (const FaultOutcome& fault : report.faults) {
        // The detail is used only for a fault that did not fire.
        suite.cases.push_back(
            {"kavosim.fault", fault.option, 0, fault.fired ? "" : "did not happen: " + fault.detail});
    }
    for (const RunReport& run : report.runs) {
        AddRunCases(run, &suite.cases);
    }
    return Xml(suite);
}

}  // namespace sim
