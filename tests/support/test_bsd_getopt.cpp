/*
 * Runs BSDgetopt over small argument vectors and compares the returned options, arguments, final
 * index and messages with tables. The parser keeps its position and settings in global variables,
 * so a parse of a new vector has to begin with restart_parser. ArgVector builds the argv,
 * parse_all calls the parser until it returns -1, and expect_steps compares the collected results.
 * Tests that change BSDopterr set it back to 1 at their end, because the variable outlives the
 * test.
 */
#include "support/bsd_getopt.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

namespace velk {
namespace {

// One parse result: the option returned and its argument ("" for none).
struct Step {
    // Holds the option character, '?' or ':' for an error, or -1 at the end.
    int opt;
    const char* arg;
};

struct ParseCase {
    const char* name;
    std::vector<const char*> args;  // argv without the program name
    const char* optstring;
    std::vector<Step> steps;  // up to and including the final -1
    // Index into argv, where the program name is 0: for -a -b val file it is 4, the place of
    // "file".
    int final_optind;
};

// Owns a writable argv ended by a null entry.
class ArgVector {
public:
    explicit ArgVector(const std::vector<const char*>& args) {
        words_.push_back("prog");
        for (const char* a : args) words_.push_back(a);
        // Pointers are taken once words_ is complete, since a growing vector moves its strings and
        // short strings keep their text inside the object. For the same reason a copied ArgVector
        // would still point into the original.
        for (std::string& w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const {
        // The closing null entry is not counted.
        return static_cast<int>(ptrs_.size()) - 1;
    }
    char* const* argv() const {
        return ptrs_.data();
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// Index 1 skips the program name. The reset flag makes the parser drop a position left inside a
// group such as -xyz, which the index alone does not describe.
void restart_parser() {
    BSDoptind = 1;
    BSDoptreset = 1;
}

std::vector<Step> parse_all(const ArgVector& av, const char* optstring) {
    std::vector<Step> steps;
    // The bound stops a parser that never returns -1. The surplus steps then fail the size check
    // in expect_steps.
    for (int i = 0; i < 50; i++) {
        int opt = BSDgetopt(av.argc(), av.argv(), optstring);
        // A step stores the pointer and not a copy, so the ArgVector has to outlive the steps. A
        // null argument becomes "" to compare as text.
        steps.push_back({opt, (opt != -1 && BSDoptarg != nullptr) ? BSDoptarg : ""});
        if (opt == -1) break;
    }
    return steps;
}

void expect_steps(const std::vector<Step>& got, const std::vector<Step>& want, const char* name) {
    // Guards the indexing below. A failed ASSERT leaves just this function, so the caller goes on
    // with its next check.
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].opt, want[i].opt) << name << " step " << i;
        EXPECT_STREQ(got[i].arg, want[i].arg) << name << " step " << i;
    }
}

// The final index tells the ways of stopping apart: "--" is consumed, so -a -- -b ends at 3, while
// "-" or an operand stays unread at 1. An option that needs an argument takes the next word
// whatever it looks like.
const ParseCase parse_cases[] = {
    {"separate words", {"-a", "-b", "val", "file"}, "ab:", {{'a', ""}, {'b', "val"}, {-1, ""}}, 4},
    {"grouped with attached argument", {"-abval", "file"}, "ab:", {{'a', ""}, {'b', "val"}, {-1, ""}}, 2},
    {"grouped then next word", {"-ab", "val"}, "ab:", {{'a', ""}, {'b', "val"}, {-1, ""}}, 3},
    {"argument that looks like an option", {"-b", "-a"}, "ab:", {{'b', "-a"}, {-1, ""}}, 3},
    {"double dash is skipped", {"-a", "--", "-b"}, "ab", {{'a', ""}, {-1, ""}}, 3},
    {"single dash stops", {"-", "-a"}, "a", {{-1, ""}}, 1},
    {"operand stops", {"x", "-a"}, "a", {{-1, ""}}, 1},
    {"no arguments", {}, "a", {{-1, ""}}, 1},
    {"unknown option", {"-z", "-a"}, "a", {{'?', ""}, {'a', ""}, {-1, ""}}, 3},
    {"unknown inside a group", {"-azc"}, "ac", {{'a', ""}, {'?', ""}, {'c', ""}, {-1, ""}}, 2},
    {"colon is never an option", {"-:"}, "a:", {{'?', ""}, {-1, ""}}, 2},
    {"dash inside a group is unknown", {"--x"}, "x", {{'?', ""}, {'x', ""}, {-1, ""}}, 2},
    {"missing argument", {"-b"}, "b:", {{'?', ""}, {-1, ""}}, 2},
    {"missing argument, colon string", {"-b"}, ":b:", {{':', ""}, {-1, ""}}, 2},
    {"unknown, colon string", {"-z"}, ":b:", {{'?', ""}, {-1, ""}}, 2},
};

TEST(BSDgetopt, ParsesTable) {
    BSDopterr = 0;
    for (const ParseCase& c : parse_cases) {
        ArgVector av(c.args);
        restart_parser();
        expect_steps(parse_all(av, c.optstring), c.steps, c.name);
        EXPECT_EQ(BSDoptind, c.final_optind) << c.name;
    }
    BSDopterr = 1;
}

TEST(BSDgetopt, OptoptNamesTheOffendingCharacter) {
    BSDopterr = 0;
    ArgVector unknown({"-q"});
    restart_parser();
    EXPECT_EQ(BSDgetopt(unknown.argc(), unknown.argv(), "a"), '?');
    EXPECT_EQ(BSDoptopt, 'q');
    ArgVector missing({"-f"});
    restart_parser();
    EXPECT_EQ(BSDgetopt(missing.argc(), missing.argv(), "f:"), '?');
    EXPECT_EQ(BSDoptopt, 'f');
    BSDopterr = 1;
}

// Stopping in the middle of a group and starting on another vector must not
// carry the old position over.
TEST(BSDgetopt, ResetRestartsOnANewVector) {
    BSDopterr = 0;
    ArgVector first({"-xyz", "-w"});
    restart_parser();
    // Leaves y and z of the group unread, which is the state the next parse must not inherit.
    ASSERT_EQ(BSDgetopt(first.argc(), first.argv(), "wxyz"), 'x');
    ASSERT_EQ(BSDoptreset, 0);  // cleared by the call

    ArgVector second({"-d", "3", "-f", "AUTH", "-e"});
    restart_parser();
    expect_steps(parse_all(second, "d:f:l:u:cehR"), {{'d', "3"}, {'f', "AUTH"}, {'e', ""}, {-1, ""}},
                 "second vector");
    // Equals argc: five words and the program name, with no operand left.
    EXPECT_EQ(BSDoptind, 6);

    // The first vector again, from the start, after it was abandoned.
    restart_parser();
    expect_steps(parse_all(first, "wxyz"), {{'x', ""}, {'y', ""}, {'z', ""}, {'w', ""}, {-1, ""}},
                 "first vector again");
    BSDopterr = 1;
}

struct MessageCase {
    std::vector<const char*> args;
    const char* optstring;
    int opterr;
    std::string message;  // after "<program>: "; empty for none
};

TEST(BSDgetopt, PrintsMessagesOnlyWhenAsked) {
    const std::string prog = program_invocation_short_name;
    // A colon at the start of the option string silences the messages even when BSDopterr is 1.
    const MessageCase cases[] = {
        {{"-z"}, "a", 1, "illegal option -- z\n"},
        {{"-:"}, "a", 1, "illegal option -- :\n"},
        {{"-b"}, "b:", 1, "option requires an argument -- b\n"},
        {{"-z"}, "a", 0, ""},
        {{"-b"}, "b:", 0, ""},
        {{"-z"}, ":a", 1, ""},
        {{"-b"}, ":b:", 1, ""},
    };
    for (const MessageCase& c : cases) {
        ArgVector av(c.args);
        restart_parser();
        BSDopterr = c.opterr;
        testing::internal::CaptureStderr();
        BSDgetopt(av.argc(), av.argv(), c.optstring);
        std::string out = testing::internal::GetCapturedStderr();
        // Without a message the output must be completely empty, so the program name is not
        // expected either.
        EXPECT_EQ(out, c.message.empty() ? "" : prog + ": " + c.message) << c.optstring << " " << c.args[0];
    }
    BSDopterr = 1;
}

}  // namespace
}  // namespace velk
