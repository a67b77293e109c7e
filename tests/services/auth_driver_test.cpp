// The three account commands through the real dispatcher in `ostrilo-core-driver`, against the
// stand-in backend started as a program of its own.

#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace ostrilo::testing;

namespace {

// A started program; the test's own pipes to it are closed and the program waited for at the end.
struct Program {
    pid_t pid = -1;
    int input = -1;    // its standard input
    int output = -1;   // its standard output and standard error
    int answers = -1;  // its file descriptor 3
    std::string pending;

    ~Program()
    {
        for (int fd : {input, output, answers})
            if (fd >= 0) ::close(fd);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Waits for the program to end by itself after its input was closed; answers its exit status.
    int finish()
    {
        ::close(input);
        input = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

std::pair<int, int> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    return {fds[0], fds[1]};
}

Program start(const std::vector<std::string>& argv, bool with_answers)
{
    auto [in_read, in_write] = make_pipe();
    auto [out_read, out_write] = make_pipe();
    std::pair<int, int> answer_pipe{-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write, 1);
    posix_spawn_file_actions_adddup2(&actions, out_write, 2);
    if (with_answers) {
        answer_pipe = make_pipe();
        posix_spawn_file_actions_adddup2(&actions, answer_pipe.second, 3);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Program program;
    if (::posix_spawn(&program.pid, args[0], &actions, nullptr, args.data(), environ) != 0) program.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_read);
    ::close(out_write);
    if (with_answers) ::close(answer_pipe.second);
    program.input = in_write;
    program.output = out_read;
    program.answers = answer_pipe.first;
    return program;
}

// One line from the descriptor; empty when it ends or nothing comes for a long while (a hang guard,
// not a timing).
std::string read_line(int fd, std::string& pending)
{
    for (;;) {
        if (auto newline = pending.find('\n'); newline != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return line;
        }
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 60000) <= 0) return {};
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return {};
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// An answer line with any access token replaced, fit to be shown when a check fails.
std::string shown(const std::string& line)
{
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("ok") && value["ok"].is_object() && value["ok"].contains("access_token"))
        value["ok"]["access_token"] = "<token>";
    return value.is_discarded() ? "<not JSON>" : value.dump();
}

} // namespace

TEST(AuthThroughTheDriver, RegisterLogInAndLogOutAgainstTheStandInProgram)
{
    const std::string bin = OSTRILO_BIN_DIR;
    const std::string key = "sb_publishable_driver_test";
    TempDir data;
    Program backend = start({bin + "/ostrilo-devbackend", "--port", "0", "--data", data.path().string(), "--publishable-key", key,
                             "--password-iterations", "1000"},
                            false);
    ASSERT_GT(backend.pid, 0);
    std::string first = read_line(backend.output, backend.pending);
    ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
    std::string url = "http://" + first.substr(std::string("listening on ").size());

    Program driver = start({bin + "/ostrilo-core-driver", "--backend-url", url, "--api-key", key}, true);
    ASSERT_GT(driver.pid, 0);
    auto call = [&](const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(::write(driver.input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return read_line(driver.answers, driver.pending);
    };

    std::string registered = call(R"({"id":1,"cmd":"register","args":{"email":"Driver@Example.com","password":"correct horse"}})");
    auto reg = nlohmann::json::parse(registered, nullptr, false);
    ASSERT_TRUE(reg.is_object() && reg.contains("ok")) << shown(registered);
    EXPECT_EQ(reg["id"], 1);
    EXPECT_EQ(reg["ok"]["email"], "driver@example.com");
    EXPECT_FALSE(reg["ok"]["user_id"].get<std::string>().empty());

    std::string logged_in = call(R"({"id":2,"cmd":"login","args":{"email":"driver@example.com","password":"correct horse"}})");
    auto login = nlohmann::json::parse(logged_in, nullptr, false);
    ASSERT_TRUE(login.is_object() && login.contains("ok")) << shown(logged_in);
    EXPECT_EQ(login["ok"]["user_id"], reg["ok"]["user_id"]);
    std::vector<std::string> keys;
    for (auto it = login["ok"].begin(); it != login["ok"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 3u);
    // The session is written with its keys in order, whatever order a reader sorts them in.
    EXPECT_NE(logged_in.find(R"({"user_id":")"), std::string::npos) << shown(logged_in);
    EXPECT_LT(logged_in.find(R"("email":)"), logged_in.find(R"("access_token":)"));

    EXPECT_EQ(call(R"({"id":3,"cmd":"login","args":{"email":"driver@example.com","password":"wrong horse"}})"),
              R"({"id":3,"err":"Password or email is incorrect"})");
    EXPECT_EQ(call(R"({"id":4,"cmd":"logout","args":{"anything":1}})"), R"({"id":4,"ok":null})");
    EXPECT_TRUE(call(R"({"id":5,"cmd":"register","args":{"email":"driver@example.com","password":"correct horse"}})")
                    .starts_with(R"({"id":5,"err":"Supabase signup failed: {)"));

    int status = driver.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The account commands write nothing to the console.
    EXPECT_EQ(read_all(driver.output), "");
}
