// kavosim's command line: a table of commands and a table of options with the
// commands each one applies to. An option given to a command it does not
// concern is a usage error, and a new option or command is one more row.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sim::cli {

enum Command : unsigned {
    kRun = 1u << 0,
    kCheck = 1u << 1,
    kInfo = 1u << 2,
    kPack = 1u << 3,
    kProfiles = 1u << 4,
    kDemoPackage = 1u << 5,
    kDemo = 1u << 6,
    kFaults = 1u << 7,
};

struct CommandSpec {
    const char* name;
    Command command;
    const char* operands;  // as the help shows them: "", "DIR", "[UPDATER]"
    size_t minOperands;
    size_t maxOperands;
    const char* summary;  // the help's lines for it
};

enum class Arity { kFlag, kOnce, kRepeated };

struct OptionSpec {
    const char* name;  // "--kill-at"
    Arity arity;
    const char* value;  // "STAGE:VALUE"; "" for a flag
    unsigned commands;  // the Command bits that take it
    const char* help;
};

const std::vector<CommandSpec>& Commands();
const std::vector<OptionSpec>& Options();

struct Args {
    const CommandSpec* command = nullptr;
    std::map<std::string, std::vector<std::string>> options;  // name -> values in order
    std::vector<std::string> operands;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    // The option's value; "" when it was not given.
    std::string Value(const std::string& name) const;
    std::vector<std::string> Values(const std::string& name) const;
};

// Parses argv[1..]; false with a usage error's reason.
bool Parse(int argc, char** argv, Args* args, std::string* why);

// Made from the two tables.
std::string HelpText();

}  // namespace sim::cli
