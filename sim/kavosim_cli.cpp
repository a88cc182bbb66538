/*
 * Turns argv into a checked Args and builds the help text, both driven by two static tables with a
 * row per command and a row per option. Parse looks each word up in the tables, gathers the
 * options on the side and files them in Args once a command is known; CheckOptions and
 * CheckOperands then judge the whole against the command's row. A usage error comes back as one
 * line in *why, and nothing is printed here. Args::command points into the command table, so it
 * stays valid for the life of the process.
 */
#include "kavosim_cli.h"

#include <algorithm>

namespace sim::cli {

namespace {

// The commands that build appliances for a package.
constexpr unsigned kOnAppliances = kRun | kCheck | kFaults;

// The help's text around the two tables.
constexpr const char* kHelpHead =
    "usage: kavosim COMMAND [OPTIONS]\n"
    "\n"
    "Simulated storage appliances for trying update packages before they ship.\n"
    "run, check and demo need root (private namespaces, loop devices) and leave\n"
    "nothing behind.\n";

// The exit statuses are spelled out by hand, so they have to be kept in step with
// kavosim_status.h; only the text between the head and this tail follows the tables.
constexpr const char* kHelpTail =
    "--profile takes a built-in name (kavosim profiles) or a profile file: lines\n"
    "key=\"value\" with the keys base, name, description, model, version, build,\n"
    "system (disk|raid), boot (disk|emmc), install (installed|network),\n"
    "ha (none|active|passive), dual-head (yes|no), vm-cluster (none|running),\n"
    "volumes (/volume1=4G,/volume2=1G), system-partition, boot-partition.\n"
    "\n"
    "Exit status: run exits with the updater's status and check with the code the\n"
    "updater would give, unless kavosim itself fails: 64 usage error, 65 bad\n"
    "package or profile file (check, info: a file does not match its checksum\n"
    "line), 66 missing or unreadable input, 69 a requested fault did not happen,\n"
    "70 the simulation failed, 73 an output file cannot be written, 77 not root.\n"
    "\n"
    "  -h, --help     this text\n"
    "  --version      the version\n";

// Lays a row out in two columns, with the help starting at column 26. "  --jobs N" plus two blanks
// is 12 characters and is padded to 26. HelpText passes commands through here as well, so only
// name, value and help may matter.
std::string OptionLine(const OptionSpec& option) {
    std::string head = std::string("  ") + option.name;
    if (*option.value != '\0') {
        head += std::string(" ") + option.value;
    }
    head += "  ";
    // The max makes this pad but never cut. "  --volume-size /volumeN=SIZE" with its two blanks is
    // 31 characters, so its first help line starts further right and still keeps a gap.
    head.resize(std::max<size_t>(head.size(), 26), ' ');
    std::string text;
    std::string_view help = option.help;
    // Continuation lines of the help are indented under its first one.
    for (size_t start = 0; start <= help.size();) {
        // The last line has no newline, so find's npos is clamped to the size. For "ab\ncd" the
        // pieces are 0-2 and 3-5, then start is 6 and the loop ends. An empty help still gives one
        // line with the head.
        const size_t end = std::min(help.find('\n', start), help.size());
        text += (start == 0 ? head : std::string(26, ' ')) +
                std::string(help.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    return text;
}

// Lists the names in table order, whatever the order of the bits: kOnAppliances | kInfo gives
// "run, check, info, faults". Used for the help and for the error about a misplaced option.
std::string CommandNames(unsigned commands) {
    std::string names;
    for (const CommandSpec& command : Commands()) {
        if ((commands & command.command) != 0) {
            names += (names.empty() ? "" : ", ") + std::string(command.name);
        }
    }
    return names;
}

// Matches the whole name with its dashes; abbreviations are not accepted. --help, -h and --version
// have no row, so Parse takes them for unknown options and they have to be dealt with before it is
// called.
const OptionSpec* FindOption(const std::string& name) {
    for (const OptionSpec& option : Options()) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

const CommandSpec* FindCommand(const std::string& name) {
    for (const CommandSpec& command : Commands()) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// The options given to the command must be its own, each single one once.
bool CheckOptions(const Args& args, std::string* why) {
    for (const auto& [name, values] : args.options) {
        // The dereference relies on Parse, which files an option only after FindOption has found
        // its name. Since the map is sorted, the first error reported is the first by name, not by
        // place on the command line.
        const OptionSpec& option = *FindOption(name);
        if ((option.commands & args.command->command) == 0) {
            *why = std::string(args.command->name) + " does not take " + name + " (an option of " +
                   CommandNames(option.commands) + ")";
            return false;
        }
        // A flag repeated is refused too, because Parse stores an empty value for each time it is
        // given.
        if (option.arity != Arity::kRepeated && values.size() > 1) {
            *why = name + " given twice";
            return false;
        }
    }
    return true;
}

// For a command with maxOperands 0 a failure means at least one operand was given, so front()
// exists: "check foo" gives "check takes no operand (foo)". "pack" alone gives "usage: kavosim
// pack DIR".
bool CheckOperands(const Args& args, std::string* why) {
    const CommandSpec& command = *args.command;
    const size_t count = args.operands.size();
    if (count >= command.minOperands && count <= command.maxOperands) {
        return true;
    }
    *why = command.maxOperands == 0
               ? std::string(command.name) + " takes no operand (" + args.operands.front() + ")"
               : std::string("usage: kavosim ") + command.name + " " + command.operands;
    return false;
}

}  // namespace

// Built on the first call and not changed afterwards, which keeps the pointers handed out by
// FindCommand valid. Newlines in a summary are the help's line breaks; OptionLine indents what
// follows them.
const std::vector<CommandSpec>& Commands() {
    static const std::vector<CommandSpec> commands = {
        {"run", kRun, "", 0, 0,
         "run the updater on the unpacked package (--package) in an appliance of\n"
         "the profile (--profile); exits with the updater's exit status"},
        {"check", kCheck, "", 0, 0,
         "check the package without applying it: the updater's version readers,\n"
         "model and upgrade-path gate, space checks, boot images against\n"
         "checksum.kavo, every file against its checksum line, hda1.tgz as an xz\n"
         "stream; exits with the code the updater would give (0: the analysis and\n"
         "flash stage would go through), 65 when only a checksum line fails"},
        {"info", kInfo, "PACKAGE", 1, 1,
         "show the package: model, version, each file with its size, listed and\n"
         "actual checksum, whether it is required, flashed or staged"},
        {"pack", kPack, "DIR", 1, 1,
         "write DIR's checksum.kavo: one line per file of DIR (re-sums an edited one)"},
        {"profiles", kProfiles, "", 0, 0, "list the built-in appliance profiles"},
        {"demo-package", kDemoPackage, "DIR", 1, 1, "write the sample update package to DIR"},
        {"demo", kDemo, "[UPDATER]", 0, 1, "run the sample package on a single-disk appliance"},
        {"faults", kFaults, "", 0, 0,
         "fail each state-changing system call of the package's update once, in\n"
         "turn (the calls a traced run makes), then run the update again without\n"
         "the fault; print each point's exit code, last progress record and\n"
         "verdict; exits 0 when every point is a clean failure with the old system\n"
         "exact or a true success, 69 when a call never failed, else 65"},
    };
    return commands;
}

// The value column must be "" for a flag, since OptionLine prints whatever stands there. The last
// mask decides both what CheckOptions accepts and which commands the help names.
const std::vector<OptionSpec>& Options() {
    static const std::vector<OptionSpec> options = {
        {"--package", Arity::kOnce, "DIR", kOnAppliances, "the unpacked update package"},
        {"--profile", Arity::kOnce, "NAME", kOnAppliances,
         "a built-in profile (kavosim profiles) or a profile file"},
        {"--volume-size", Arity::kRepeated, "/volumeN=SIZE", kOnAppliances,
         "size of a data volume (K, M, G suffixes); adds the volume\n"
         "when the profile has none of that name; may be repeated"},
        {"--json", Arity::kFlag, "", kOnAppliances | kInfo,
         "print the outcome as JSON on standard output (run: the\n"
         "report; progress then goes to standard error); errors too"},
        {"--junit", Arity::kOnce, "FILE", kOnAppliances,
         "write a JUnit XML file: a test case per checked file,\n"
         "finding, fault, run stage and fault point"},
        {"--updater", Arity::kOnce, "PATH", kRun | kFaults | kDemo | kDemoPackage,
         "the updater to run (default: the package's own \"updater\",\n"
         "else the one installed with kavosim)"},
        {"--report", Arity::kOnce, "FILE", kRun | kFaults,
         "write the JSON report of the run(s) to FILE (\"-\": standard\n"
         "output; progress then goes to standard error)"},
        {"--keep", Arity::kFlag, "", kRun,
         "copy the appliance's partitions, volumes, /tmp and /var/log\n"
         "to ./kavosim-appliance.XXXXXX afterwards"},
        {"--kill-at", Arity::kOnce, "STAGE:VALUE", kRun,
         "kill the updater (SIGKILL) after it wrote that progress\n"
         "record (e.g. P:40), as it goes to write the next one"},
        {"--then", Arity::kOnce, "rerun|restart", kRun,
         "after --kill-at, run the updater again on the same\n"
         "appliance, or after a simulated restart"},
        {"--tool-exit", Arity::kRepeated, "PATH=N", kRun,
         "the appliance's tool at PATH answers exit status N\n"
         "(e.g. /usr/bin/cksum=1); may be repeated"},
        {"--fail-call", Arity::kRepeated, "FAULT", kRun,
         "fail one system call once: CALL:PATH[:N[:ERRNO[:PROGRAM[#K]]]],\n"
         "the Nth CALL (strace's name) that touches PATH or a file\n"
         "below it in the one process, the K-th running PROGRAM\n"
         "(updater, cp, mv, rm, xz, mount, umount, sync; default the\n"
         "updater), fails with ERRNO (name or number; default EIO);\n"
         "an empty PATH counts every such call; may be repeated"},
        {"--jobs", Arity::kOnce, "N", kFaults,
         "fault points tried side by side (default: 12 per core)"},
    };
    return options;
}

// front() is sound because Parse creates an entry only by adding a value to it. A flag, or
// "--report=", also yields "", so Has is the way to tell given from absent.
std::string Args::Value(const std::string& name) const {
    const auto found = options.find(name);
    return found == options.end() ? std::string() : found->second.front();
}

std::vector<std::string> Args::Values(const std::string& name) const {
    const auto found = options.find(name);
    return found == options.end() ? std::vector<std::string>() : found->second;
}

// Expects a fresh Args: with command already set, the first plain word would be taken for an
// operand. Options may stand before or after the command. After a false return args may be partly
// filled.
bool Parse(int argc, char** argv, Args* args, std::string* why) {
    std::vector<std::pair<std::string, std::string>> given;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        const size_t equals = arg.find('=');
        // Only words beginning with "--" are split, and at the first '=':
        // "--volume-size=/volume1=4G" becomes the name "--volume-size" and the value
        // "/volume1=4G", while a plain operand keeps its '='.
        const bool inlineValue = arg.rfind("--", 0) == 0 && equals != std::string::npos;
        if (inlineValue) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        }
        const OptionSpec* option = FindOption(arg);
        // A lone "-" passes as a plain word. "--" does not: it is reported as unknown, so there is
        // no marker that ends the options.
        if (option == nullptr && arg.size() > 1 && arg[0] == '-') {
            *why = "unknown option " + arg + " (see kavosim --help)";
            return false;
        }
        if (option == nullptr) {
            if (args->command != nullptr) {
                args->operands.push_back(arg);
            } else if ((args->command = FindCommand(arg)) == nullptr) {
                *why = "unknown command " + arg + " (see kavosim --help)";
                return false;
            }
            continue;
        }
        // Even "--json=" is refused, as the '=' counts and not the text behind it.
        if (option->arity == Arity::kFlag && inlineValue) {
            *why = arg + " takes no value";
            return false;
        }
        // The next word is taken as the value whatever it looks like, which lets "--report -"
        // work; it also means "--package --json" makes "--json" the directory.
        if (option->arity != Arity::kFlag && !inlineValue) {
            if (i + 1 >= argc) {
                *why = arg + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        // A flag is recorded with an empty value so that Has finds it.
        given.emplace_back(arg, value);
    }
    if (args->command == nullptr) {
        *why = "no command (see kavosim --help)";
        return false;
    }
    // Values are appended in command-line order, which Values then returns for repeated options.
    for (auto& [name, value] : given) {
        args->options[name].push_back(std::move(value));
    }
    // Both checks need the command, which may come after its options, so they wait until all words
    // are read. An option error hides an operand error.
    return CheckOptions(*args, why) && CheckOperands(*args, why);
}

std::string HelpText() {
    std::string text = std::string(kHelpHead) + "\nCommands:\n";
    for (const CommandSpec& command : Commands()) {
        // A command is dressed as an option so that one function lays out both tables; OptionLine
        // reads neither the arity nor the mask given here.
        OptionSpec shown{command.name, Arity::kOnce, command.operands, 0, command.summary};
        text += OptionLine(shown);
    }
    text += "\nOptions (and the commands that take them):\n";
    for (const OptionSpec& option : Options()) {
        text += OptionLine(option);
        text += std::string(26, ' ') + "(" + CommandNames(option.commands) + ")\n";
    }
    return text + "\n" + kHelpTail;
}

}  // namespace sim::cli
