// Running lc1100 as a program on a temporary data directory of its own, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ri1100::testing {

struct LcResult {
    int status;
    std::string output;  // stdout and stderr together
};

inline std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The files in a directory whose names end with `ending`.
inline std::vector<std::string> FilesEndingWith(const std::string& directory, const std::string& ending) {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        const std::string path = entry.path().string();
        if (path.size() >= ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0) {
            files.push_back(path);
        }
    }
    return files;
}

class LcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "lc1100-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    // lc1100 with the arguments (shell words), on this test's data directory.
    LcResult Run(const std::string& arguments) const {
        const std::string command = "LC1100_HOME='" + home_ + "' " LC1100_PATH " " + arguments + " 2>&1";
        LcResult result{-1, {}};
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return result;
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // lc1100 started as a process of its own, its output going to a file, so that it can be sent signals. With
    // errorsClosed its standard error is a pipe whose reader is gone before it starts.
    pid_t Start(const std::vector<std::string>& arguments, const std::string& output, bool errorsClosed = false) const {
        std::vector<std::string> all{LC1100_PATH};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment{"LC1100_HOME=" + home_};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("LC1100_HOME=", 0) != 0) environment.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int closedPipe[2] = {-1, -1};
        if (errorsClosed) {
            if (::pipe2(closedPipe, O_CLOEXEC) != 0) return -1;
            ::close(closedPipe[0]);
            posix_spawn_file_actions_adddup2(&files, closedPipe[1], STDERR_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
        }
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, LC1100_PATH, &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        if (errorsClosed) ::close(closedPipe[1]);
        return spawned == 0 ? pid : -1;
    }

    // Waits (real time: another process making progress, at most a minute) until the file holds `part`.
    static bool WaitFor(const std::string& path, const std::string& part) {
        for (int attempt = 0; attempt < 3000; ++attempt) {
            if (ReadTextFile(path).find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static int ExitStatus(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
    }

    std::string home_;
};

}  // namespace ri1100::testing
