#include "support/md5crypt.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/port.h"

extern char** environ;

namespace velk {
namespace {

// Runs argv with input on its standard input; returns its standard output.
// Empty when it cannot run or fails.
std::string run_with_input(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return "";
    }
    for (size_t off = 0; off < input.size();) {
        ssize_t n = write(in[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(in[1]);
    std::string result;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) result.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return result;
}

// Hashes of every password under salt, as `openssl passwd -1` makes them.
std::vector<std::string> openssl_md5(const std::string& salt, const std::vector<std::string>& passwords) {
    std::string input;
    for (const auto& p : passwords) input += p + "\n";
    std::istringstream lines(run_with_input({"openssl", "passwd", "-1", "-salt", salt, "-stdin"}, input));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(lines, line);) hashes.push_back(line);
    return hashes;
}

// Lengths around the 16-byte digest size exercise the repeated-digest loop;
// the bit loop sees both odd and even lengths.
const std::vector<std::string> passwords = {
    "",
    "a",
    "secret",
    "0123456789abcde",
    "0123456789abcdef",
    "0123456789abcdefg",
    "correct horse battery staple, forty chars",
    "p\xc3\xa4ssw\xc3\xb6rd with spaces\ttab",
};

TEST(Md5Crypt, MatchesOpensslForSaltsUpToEightCharacters) {
    for (const char* salt : {"", "a", "./", "ab", "Zz9", "abcd", "12345", "xy.z/Q", "s3cr3tA", "abcdefgh"}) {
        std::vector<std::string> expected = openssl_md5(salt, passwords);
        ASSERT_EQ(expected.size(), passwords.size()) << "openssl passwd failed for salt \"" << salt << '"';
        std::string setting = std::string("$1$") + salt + "$";
        for (size_t i = 0; i < passwords.size(); i++) {
            const char* hash = md5_crypt(passwords[i].c_str(), setting.c_str());
            ASSERT_NE(hash, nullptr) << setting;
            EXPECT_EQ(hash, expected[i]) << "salt \"" << salt << "\" password \"" << passwords[i] << '"';
            // The stored hash itself serves as the salt when checking.
            EXPECT_EQ(md5_crypt(passwords[i].c_str(), expected[i].c_str()), expected[i]);
            // So does the salt without the magic.
            EXPECT_EQ(md5_crypt(passwords[i].c_str(), (std::string(salt) + "$").c_str()), expected[i]);
        }
    }
}

// openssl cuts a longer salt to 8 characters; ours insists on the '$' within 9.
TEST(Md5Crypt, SaltWithoutDollarWithinNineCharactersGivesNull) {
    std::vector<std::string> cut = openssl_md5("abcdefghi", {"secret"});
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].rfind("$1$abcdefgh$", 0), 0u) << cut[0];
    EXPECT_EQ(md5_crypt("secret", cut[0].c_str()), cut[0]);

    const struct {
        const char* salt;
    } refused[] = {
        {"$1$abcdefghi$"},            // nine characters before the '$'
        {"$1$abcdefghijklmnop$xyz"},  // far too long
        {"$1$ab"},                    // no '$' before the end
        {"$1$"},                      // nothing at all
        {"abcdefghi$"},               // without the magic, same rule
        {"ab"},
    };
    for (const auto& r : refused) EXPECT_EQ(md5_crypt("secret", r.salt), nullptr) << r.salt;
    // Through xcrypt the refusal is a failed check, never a match.
    EXPECT_EQ(xcrypt("secret", "$1$abcdefghi$"), nullptr);
}

TEST(Md5Crypt, XcryptRoutesOnlyMd5SaltsHere) {
    const struct {
        const char* salt;
        int md5;
    } rows[] = {
        {"$1$ab$", 1}, {"$1$", 1},    {"$1", 0}, {"$11$ab$", 0},
        {"1$ab$", 0},  {"$5$ab$", 0}, {"", 0},   {"x$1$ab$", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(is_md5_salt(r.salt), r.md5) << r.salt;

    std::string ours = md5_crypt("secret", "$1$ab$");
    const char* routed = xcrypt("secret", "$1$ab$");
    ASSERT_NE(routed, nullptr);
    EXPECT_EQ(routed, ours);
}

// The result lives in one static buffer: the next call replaces it.
TEST(Md5Crypt, ResultIsOverwrittenByTheNextCall) {
    char* first = md5_crypt("one", "$1$ab$");
    std::string first_copy = first;
    char* second = md5_crypt("two", "$1$ab$");
    EXPECT_EQ(first, second);
    EXPECT_NE(first_copy, second);
}

}  // namespace
}  // namespace velk
