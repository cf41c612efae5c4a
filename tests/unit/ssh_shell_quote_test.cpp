/*
 * Checks shell quoting in two ways. Some tests compare the quoted text with the expected
 * characters; the others hand quoted values to a real shell and judge by what it prints or leaves
 * on disk. The shell runs go through one helper that folds a failed run into the returned text, so
 * a caller comparing that text sees the failure as a mismatch.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ssh/shell_quote.hpp"

namespace quillora {
namespace {

// Runs a command line the way sshd does (the shell's -c) and answers what it printed.
std::string run_shell(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "<popen failed>";
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = ::pclose(pipe);
    // The number is the raw wait status, not the exit code: on Linux an exit code of 1 reads as
    // <exit 256>.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<exit " + std::to_string(status) + ">";
    return out;
}

TEST(ShellQuote, WritesEachQuoteAsQuoteBackslashQuoteQuote) {
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    // Four characters, two outer quotes, and three more because the inner quote grows from one
    // character to four.
    EXPECT_EQ(shell_quote("it's").size(), 9u);
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("  a  "), "'  a  '");
    std::vector<std::string> items{"a b", "c"};
    EXPECT_EQ(shell_quote_paths(items), "'a b' 'c'");
    EXPECT_EQ(shell_quote_paths(std::vector<std::string>{}), "");
}

// Every awkward name reaches the program as exactly one argument, byte for byte.
TEST(ShellQuote, NamesSurviveARealShellUnchanged) {
    std::vector<std::string> names{
        "plain",
        "it's",
        "''",
        "with space",
        "  lead and trail  ",
        "-rf",
        "--",
        "$(id)",
        "`id`",
        "${HOME}",
        "a\nb",
        "back\\slash",
        "\\'",
        "",
        "*",
        "semi;colon",
        "a|b&c",
        "\"double\"",
        "tab\there",
        "ünïcödé ✓",
        "!bang",
        "~",
        "#hash",
        "new\n\nlines\n",
        "a'b'c''d",
    };
    // printf reuses its format for each argument, and no argument can hold a NUL, so names with
    // newlines in them still split correctly.
    std::string command = "printf '%s\\0' " + shell_quote_paths(names);
    std::string out = run_shell(command);
    std::vector<std::string> got;
    std::size_t start = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\0') {
            got.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    }
    // An exit note added by run_shell would follow the last NUL and show up here.
    EXPECT_EQ(start, out.size()) << "trailing output: " << out.substr(start);
    EXPECT_EQ(got, names);
}

TEST(ShellQuote, CommandSubstitutionInsideAValueNeverRuns) {
    auto dir = std::filesystem::temp_directory_path() / ("quote-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto marker = dir / "ran";
    // Holds two ways to run: the substitution, and a quote that would close a plain '...' early.
    // Either one would create the marker.
    std::string evil = "$(touch " + marker.string() + ")';touch " + marker.string() + ";'";
    run_shell("printf '%s' " + shell_quote(evil) + " >/dev/null");
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillora
