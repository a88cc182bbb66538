// Runs the kavosim binary as a release engineer would: a separate program
// with its own standard output and error (a pipe, not a terminal), in a
// scratch directory of the test that is removed afterwards.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

namespace kavosim_test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads both pipes until the program closes them, then reaps it.
inline Outcome Collect(pid_t pid, int outFd, int errFd) {
    Outcome outcome;
    pollfd fds[] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[] = {&outcome.out, &outcome.err};
    for (int open = 2; open > 0;) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Runs argv in cwd; before its exec, the child calls prepare (if any).
inline Outcome RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::function<void()>& prepare = nullptr) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        if (prepare) {
            prepare();
        }
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return Collect(pid, out[0], err[0]);
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every file under dir with its content, to see that nothing changed.
inline std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = std::filesystem::relative(entry.path(), dir).string();
        files[name] = entry.is_regular_file() ? ReadText(entry.path().string()) : "<dir>";
    }
    return files;
}

// A parsed JSON document, released with the test.
class Json {
  public:
    explicit Json(const std::string& text) : root_(json_tokener_parse(text.c_str())) {}
    ~Json() { json_object_put(root_); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    json_object* get() const { return root_; }

  private:
    json_object* root_;
};

inline json_object* Field(json_object* object, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

inline std::string Str(json_object* object, const char* key) {
    json_object* value = Field(object, key);
    return value != nullptr && json_object_is_type(value, json_type_string)
               ? json_object_get_string(value)
               : "<missing " + std::string(key) + ">";
}

inline int64_t Int(json_object* object, const char* key) {
    json_object* value = Field(object, key);
    return value != nullptr && json_object_is_type(value, json_type_int)
               ? json_object_get_int64(value)
               : INT64_MIN;
}

// Every JSON document kavosim wrote against the schema of its reports
// (python3-jsonschema); the validator's complaints, "" when it is valid.
inline std::string SchemaErrors(const std::string& path) {
    const Outcome checked =
        RunProgram({PYTHON3, KAVOSIM_VALIDATE, "json", KAVOSIM_SCHEMA, path}, "/");
    return checked.status == 0 ? "" : "invalid " + path + ": " + checked.err + checked.out;
}

// A JUnit file as a JUnit parser (python3-junitparser) reads it.
struct JUnitCase {
    std::string classname;
    std::string name;
    std::string outcome;  // "pass" or the failure's message
};

inline std::vector<JUnitCase> ReadJUnit(const std::string& path) {
    const Outcome read = RunProgram({PYTHON3, KAVOSIM_VALIDATE, "junit", path}, "/");
    EXPECT_EQ(read.status, 0) << read.err;
    std::vector<JUnitCase> cases;
    std::istringstream lines(read.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find('|');
        const size_t second = line.find('|', first + 1);
        cases.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                         line.substr(second + 1)});
    }
    return cases;
}

class KavosimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << "kavosim needs root";
            }
            GTEST_SKIP() << "kavosim needs root";
        }
        char dir[] = "/tmp/kavosim-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    Outcome Kavosim(std::vector<std::string> args,
                    const std::function<void()>& prepare = nullptr) const {
        args.insert(args.begin(), KAVOSIM_BINARY);
        return RunProgram(args, dir_, prepare);
    }

    // A JSON document kavosim wrote, checked against the schema of its reports.
    std::string ValidJson(const std::string& path) const {
        EXPECT_EQ(SchemaErrors(path), "");
        return ReadText(path);
    }
    std::string ValidJsonText(const std::string& text) const {
        const std::string path = dir_ + "/output.json";
        WriteText(path, text);
        return ValidJson(path);
    }

    // The sample package, written by kavosim itself, at dir_/name.
    std::string DemoPackage(const std::string& name = "package") const {
        const std::string path = dir_ + "/" + name;
        const Outcome made = Kavosim({"demo-package", path});
        EXPECT_EQ(made.status, 0) << made.err;
        return path;
    }

    std::string dir_;
};

}  // namespace kavosim_test
